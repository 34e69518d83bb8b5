#pragma once
// The session loop of an authenticated link: reads the controller's frames and hands the
// link's own Bridge frames to the session dispatch, until the session is revoked or
// removed, or reading fails. Log target "ov_host".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "host/direct/socket_address.h"
#include "host/state/host_state.h"
#include "link/outbound.h"
#include "link/read_half.h"

namespace ov::host {

/// Serves session `session_id` on `read_half` (which must outlive the call):
/// - the revoke signal fires or its sender is dropped (removal, replacement, credential
///   reload): info "会话 {} 被服务端撤销（{}），关闭连接", success;
/// - a read error or the end of the stream: the error "直连读帧失败: {}";
/// - a Bridge frame for this session: dispatch_session_message with `outbound`; its error is
///   logged "处理直连 Bridge 帧失败：{}" and the loop goes on;
/// - a Bridge frame naming another session: warning "会话 {} 的链路收到会话 {} 的 Bridge 帧，
///   丢弃" (a link never acts for another session);
/// - any other frame: warning "直连会话收到未处理的帧类型 {}，忽略".
/// The signal and a frame ready together have no priority over each other. `peer` is only
/// shown in log lines.
asio::awaitable<Result<void>> direct_session_loop(SocketAddress peer,
                                                  std::shared_ptr<HostState> state,
                                                  link::OutboundSender outbound,
                                                  link::ReadHalf& read_half, RevokeReceiver revoke,
                                                  std::uint32_t session_id);

}  // namespace ov::host

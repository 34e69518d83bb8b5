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

/// The texts a session loop says, which name the path the link came by. Each is a format
/// string: `revoked` takes the session id and the peer, `read_failed` the read's error,
/// `unhandled_frame` the frame type, `other_session` this session's id and the one the
/// frame names, `dispatch_failed` the dispatch error; a text may leave out trailing values.
struct SessionLoopTexts {
  const char* revoked;
  const char* read_failed;
  const char* unhandled_frame;
  const char* other_session;
  const char* dispatch_failed;
};

/// A link that came straight from the controller (direct listener, gateway bridge).
inline constexpr SessionLoopTexts kDirectLoopTexts{
    "会话 {} 被服务端撤销（{}），关闭连接", "直连读帧失败: {}",
    "直连会话收到未处理的帧类型 {}，忽略", "会话 {} 的链路收到会话 {} 的 Bridge 帧，丢弃",
    "处理直连 Bridge 帧失败：{}"};

/// A legacy bridge link (keyed through ConnectRelay, no handshake on the link).
inline constexpr SessionLoopTexts kLegacyBridgeLoopTexts{
    "会话 {} 被服务端撤销，关闭桥接连接", "桥连接读帧失败: {}",
    "桥接连接收到未处理的帧类型 {}，忽略", "会话 {} 的桥接连接收到会话 {} 的 Bridge 帧，丢弃",
    "处理桥接 Bridge 帧失败: {}"};

/// Serves session `session_id` on `read_half` (which must outlive the awaitable), saying
/// `texts` (the lines below are those of kDirectLoopTexts):
/// - the revoke signal fires or its sender is dropped (removal, replacement, credential
///   reload): info "会话 {} 被服务端撤销（{}），关闭连接", success;
/// - a read error or the end of the stream: the error "直连读帧失败: {}";
/// - the outbound channel closes (the link's writer ended, or the peer stopped reading and
///   its replies overflowed the channel): the error link::writer_closed_error() or
///   link::outbound_overflow_error();
/// - a Bridge frame for this session: dispatch_session_message with `outbound`, the link's
///   PeerWarnings and its StreamLines; its error is logged "处理直连 Bridge 帧失败：{}" and the
///   loop goes on;
/// - a Bridge frame naming another session: warning "会话 {} 的链路收到会话 {} 的 Bridge 帧，
///   丢弃" (a link never acts for another session);
/// - any other frame: warning "直连会话收到未处理的帧类型 {}，忽略".
/// The signal and a frame ready together have no priority over each other. `peer` is only
/// shown in log lines. The warnings go through one PeerWarnings for the link: each kind is
/// logged the first few times only.
asio::awaitable<Result<void>> direct_session_loop(SocketAddress peer,
                                                  std::shared_ptr<HostState> state,
                                                  link::OutboundSender outbound,
                                                  link::ReadHalf* read_half, RevokeReceiver revoke,
                                                  std::uint32_t session_id,
                                                  SessionLoopTexts texts = kDirectLoopTexts);

}  // namespace ov::host

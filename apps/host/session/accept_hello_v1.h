#pragma once
// The host's side of the older version-1 handshake: the controller sends its credential
// key itself together with an ephemeral X25519 key; the session key comes from the X25519
// agreement alone. Log target "ov_host".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "host/direct/socket_address.h"
#include "host/run/host_config.h"
#include "host/state/host_state.h"
#include "link/read_half.h"
#include "link/write_half.h"

namespace ov::host {

/// Runs the v1 handshake on a link whose first frame was DirectHello (`first_payload`, 68
/// bytes), then serves the session until it ends. Arguments as accept_hello_v2.
/// `target_id` must be `device_id`; the presented key must be the host's current long-term
/// credential (its SHA-256 equals HostState's long-term digest, so a changed code works at
/// once and the old one no longer does), the active temporary code, or a live session token.
/// A refusal is the 6-byte DirectHelloAck status 1 (the reason is only logged, through the
/// run's StrangerWarnings). On success:
/// writer started, session registered, DirectHelloAck status 0 with the host's ephemeral key
/// queued, and after an access code (a used one-shot temporary code is rotated first) a
/// sealed SessionGrant; then the session loop, ended as in accept_hello_v2.
/// Errors: Truncated("raw") / "DirectHello 载荷有多余字节" (nothing sent), "直连 v1 握手被拒绝
/// （{peer}）", the refusal's write error, "writer 任务已退出", "直连读帧失败: {}".
asio::awaitable<Result<void>> accept_hello_v1(SocketAddress peer,
                                              std::unique_ptr<link::WriteHalf> write_half,
                                              std::shared_ptr<const HostConfig> config,
                                              std::shared_ptr<HostState> state,
                                              std::string_view label,
                                              std::unique_ptr<link::ReadHalf> read_half,
                                              Bytes first_payload, std::uint32_t session_id);

}  // namespace ov::host

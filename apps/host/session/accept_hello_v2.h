#pragma once
// The host's side of the version-2 handshake (X25519 agreement, a challenge, and a proof
// that the controller holds one of the host's credentials, which never crosses the wire),
// followed by the session it opens. Log target "ov_host".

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

/// Runs the v2 handshake on a link whose first frame was DirectHelloV2 (`first_payload`),
/// then serves the session until it ends.
/// - `peer`: the controller's address (the gateway's on a bridge link), for texts only;
/// - `label`: the path's key-derivation label (crypto/labels.h; must outlive the call);
/// - `session_id`: the id the session is registered under (chosen by the caller).
/// Checks version 2, `target_id` = `device_id`, and a claimed fingerprint = `mac_short`
/// (byte for byte; skipped when either is absent); a failed check is answered with a
/// HelloV2Ack status 1 carrying the reason. Then HelloV2Ack with the host's ephemeral key and
/// nonce, one AuthProof within `config.timing.handshake`, and the proof tried against
/// HostState's candidate digests. A credential that matches nothing gets HelloV2Done status 1.
/// The warnings of these refusals, the peer having proved nothing, go through the run's
/// StrangerWarnings.
/// On success: writer started, session registered, HelloV2Done status 0 queued, and after an
/// access code (a used one-shot temporary code is rotated first) a sealed SessionGrant with a
/// new session token; then the session loop. When the loop ends the registration is removed
/// and the writer sends what is already queued (at most `timing.writer_drain`).
/// Result: success when the session ended by revocation or removal; otherwise the error:
/// decoding errors, "直连 v2 拒绝（{peer}）：版本不支持" / "：target_id 不符" / "：指纹不符" /
/// "：凭据无效", "deadline has elapsed", transport errors, "直连 v2（{peer}）：期望 AuthProof，
/// 收到 {}", "writer 任务已退出", "直连读帧失败: {}".
asio::awaitable<Result<void>> accept_hello_v2(SocketAddress peer,
                                              std::unique_ptr<link::WriteHalf> write_half,
                                              std::shared_ptr<const HostConfig> config,
                                              std::shared_ptr<HostState> state,
                                              std::string_view label,
                                              std::unique_ptr<link::ReadHalf> read_half,
                                              Bytes first_payload, std::uint32_t session_id);

}  // namespace ov::host

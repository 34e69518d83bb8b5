#include "gateway/server/bridge/bridge_attach.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "admission/source_address.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "gateway/server/bridge/bridge_pump.h"
#include "gateway/server/control/principal.h"
#include "log/log.h"
#include "protocol/gateway_payloads.h"
#include "runtime/timeout.h"
#include "transport/frame_io.h"
#include "transport/keep_alive.h"

namespace ov::gateway {

namespace {

/// Answers `status`, closes, and ends with `error`.
asio::awaitable<Result<void>> refuse_attach(asio::ip::tcp::socket socket, std::uint8_t status,
                                            const char* error) {
  co_await write_attach_ack(&socket, status);
  std::error_code ignored;
  socket.close(ignored);
  co_return std::unexpected(Error(error, Fault::Peer));
}

/// Which pending bridge an attach belongs to.
struct AttachClaim {
  std::uint8_t role = 0;
  /// Controller: the user id of the presented token's principal.
  std::int64_t user_id = 0;
  /// Host: SHA-256 of the presented key.
  Bytes32 key_digest{};

  bool belongs_to(const PendingBridge& bridge) const {
    if (role == protocol::kBridgeRoleController) return bridge.requester.user_id == user_id;
    return crypto::ct_equal(key_digest, bridge.host_key_digest);
  }
};

/// The source the attaching peer is counted under; its own text when its address cannot be
/// read (the peer is gone).
std::string source_of_peer(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? ec.message() : admission::source_of(peer.address());
}

void refused_token(GatewayState& state, const std::string& source, std::uint32_t session_id,
                   std::uint8_t role) {
  state.peer_warnings.warn(
      "桥接附着 token 不匹配", source,
      fmt::format("会话 {} 桥接附着 token 不匹配（role={}）", session_id, role));
}

}  // namespace

asio::awaitable<void> write_attach_ack(asio::ip::tcp::socket* socket, std::uint8_t status) {
  const protocol::Frame ack = protocol::make_frame(protocol::BridgeAttachAck{status});
  (void)co_await transport::write_frame(socket, ack);
  std::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<Result<void>> serve_bridge_connection(asio::ip::tcp::socket socket, Bytes payload,
                                                      std::shared_ptr<GatewayState> state,
                                                      admission::LedgerPlace place) {
  const auto log = log::get("ov_gateway");
  // Anyone can send these: their lines are bounded per source and in total.
  const std::string source = source_of_peer(socket);
  auto attach = protocol::BridgeAttach::decode(payload);
  crypto::wipe(payload);
  if (!attach) {
    state->peer_warnings.warn(
        "BridgeAttach 载荷解析失败", source,
        fmt::format("BridgeAttach 载荷解析失败: {}", attach.error().display()));
    co_return co_await refuse_attach(std::move(socket), 1, "BridgeAttach 解析失败");
  }
  const std::uint32_t session_id = attach->session_id;
  const std::uint8_t role = attach->role;

  AttachClaim claim{role};
  bool weak_host_key = false;
  bool known = false;
  if (role == protocol::kBridgeRoleHost) {
    claim.key_digest = crypto::sha256(ByteView(attach->token));
    weak_host_key = !crypto::ct_equal(attach->token, state->shared_digest.bytes());
    known = true;
  } else if (role == protocol::kBridgeRoleController) {
    auto principal = co_await resolve_principal(state, attach->token);
    if (!principal) {
      // No refusal of the token: the gateway cannot tell now, as for a request it answers BUSY.
      crypto::wipe(attach->token);
      state->peer_warnings.warn("桥接附着存储无法读取", source,
                                fmt::format("会话 {} 桥接附着的 token 无法从存储读取: {}",
                                            session_id, principal.error().display()));
      co_return co_await refuse_attach(std::move(socket), 3, "存储无法读取");
    }
    if (*principal) {
      claim.user_id = (*principal)->user_id;
      known = true;
    }
  }
  crypto::wipe(attach->token);
  if (!known) {
    refused_token(*state, source, session_id, role);
    co_return co_await refuse_attach(std::move(socket), 1, "附着被拒");
  }

  // The relay reads with no deadline (a session may be silent for hours): without it a side
  // whose machine went away would hold its bridge for ever. A failure leaves the socket
  // working, only without the check.
  (void)transport::apply_keep_alive(socket.native_handle(), state->timing.keep_alive);
  auto signal = rt::oneshot<void>();
  const std::uint64_t attach_id = state->next_attach_id.fetch_add(1);
  auto belongs = [&claim](const PendingBridge& bridge) { return claim.belongs_to(bridge); };
  // Whoever holds the socket from here (the slot, the relay) holds its place in the ledger,
  // proved once the attach is matched with its session (until then, and while a refusal is
  // written, it may be displaced like any stranger); a refused attach gets both back.
  AttachResult result = state->pending.attach(
      session_id, role,
      BridgeSide{std::move(socket), std::move(signal.sender), attach_id, std::move(place)},
      belongs);
  switch (result.outcome) {
    case AttachOutcome::NoSession:
      state->peer_warnings.info("桥接附着会话不存在", source,
                                fmt::format("会话 {} 不存在，拒绝附着", session_id));
      co_return co_await refuse_attach(std::move(result.own->socket), 2, "会话不存在");
    case AttachOutcome::Refused:
      refused_token(*state, source, session_id, role);
      co_return co_await refuse_attach(std::move(result.own->socket), 1, "附着被拒");
    case AttachOutcome::Duplicate:
      log->info("会话 {} 角色 {} 重复附着，拒绝", session_id, role);
      co_return co_await refuse_attach(std::move(result.own->socket), 3, "重复附着");
    case AttachOutcome::NoRoom:
      state->peer_warnings.info("桥接附着无余量", source,
                                fmt::format("会话 {} 桥接附着被拒：网关已无余量", session_id));
      co_return co_await refuse_attach(std::move(result.own->socket), 3, "网关已无余量");
    case AttachOutcome::Paired:
    case AttachOutcome::Waiting: break;
  }
  if (weak_host_key) {
    log->warn(
        "会话 {} host 附着 token 与共享口令不符（弱信号，放行；设备级校验由 host v2 握手承担）",
        session_id);
  }
  if (result.outcome == AttachOutcome::Paired) {
    result.released.reset();
    spawn_bridge_pump(co_await asio::this_coro::executor, std::move(*result.pair), state);
    co_return Result<void>{};
  }

  // The first side waits for its partner: the relay fires the signal, a release of the
  // pending bridge drops it (and closes this socket with the slot).
  auto waited = co_await rt::with_timeout(state->timing.attach_wait, signal.receiver.recv());
  if (waited) co_return Result<void>{};
  // The session waits one more attach wait for a new attach, then ends (session_deadline).
  const Clock::time_point attach_by = Clock::now() + state->timing.attach_wait;
  if (auto side = state->pending.take_side(session_id, role, attach_id, attach_by)) {
    log->info("会话 {} 桥接附着超时（对端未到）", session_id);
    co_await write_attach_ack(&side->socket, 2);
    std::error_code ignored;
    side->socket.close(ignored);
  }
  co_return Result<void>{};
}

}  // namespace ov::gateway

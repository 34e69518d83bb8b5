#include "gateway/server/control/connect_request.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/peer_text.h"
#include "crypto/secret.h"
#include "gateway/server/control/principal.h"
#include "gateway/server/control/request_budget.h"
#include "gateway/server/control/session_bounds.h"
#include "gateway/server/control/session_deadline.h"
#include "gateway/server/failure_audit_rows.h"
#include "gateway/server/session_history.h"
#include "gateway/server/store_call.h"
#include "log/log.h"
#include "protocol/gateway_payloads.h"

namespace ov::gateway {

namespace {

/// The acknowledgement statuses the gateway answers with itself.
constexpr std::uint8_t kStatusPermDenied = 1;
constexpr std::uint8_t kStatusOffline = 2;
constexpr std::uint8_t kStatusBusy = 3;

/// The kind of the warnings of requests the store could not read, and why their rows say
/// they were refused.
constexpr std::string_view kConnectUnreadable = "ConnectReq 存储无法读取";
constexpr std::string_view kStoreUnreadable = "存储无法读取";

/// The gateway's own answer: session id, status, no key.
void send_connect_ack(const ControlSender& own, std::uint32_t session_id, std::uint8_t status) {
  (void)own.send(protocol::make_frame(protocol::ConnectAck{session_id, status, std::nullopt}));
}

/// The text of a session's "conn_req" row.
std::string conn_req_detail(std::uint32_t session_id, std::uint32_t device_id) {
  return fmt::format("session {} → device {}", session_id, device_id);
}

/// Refuses a request of `actor` (a user's name as rows show it) for `device_id` with
/// ConnectAck 0/3 (BUSY), then returns once its "conn_deny" row, saying `why`, is written or
/// folded into the user's summary (audit_principal: a flood adds a row a period and one
/// summary). The answer does not wait for the store: a refusal is what a store that is slow
/// or failing must not delay. Its line is the caller's, and so is dropping what the request
/// held before the row's wait.
asio::awaitable<void> refuse_busy(std::shared_ptr<GatewayState> state, ControlSender own,
                                  std::string actor, std::uint32_t device_id,
                                  std::string_view why) {
  send_connect_ack(own, 0, kStatusBusy);
  (void)co_await audit_principal(std::move(state), std::move(actor), "conn_deny",
                                 fmt::format("device {}: BUSY（{}）", device_id, why));
}

/// Whether a store user may take full control of `device_id`: level 2 or more on the
/// device's store group (group 1 when the store does not know the device), and that group.
/// Errors: the store's, when either cannot be read.
asio::awaitable<Result<std::pair<bool, std::int64_t>>> has_full_control(
    std::shared_ptr<GatewayState> state, std::int64_t user_id, std::uint32_t device_id) {
  auto check = [user_id, device_id](const Store& store) -> Result<std::pair<bool, std::int64_t>> {
    const Result<DeviceRight> right = store.device_right(user_id, device_id);
    if (!right) return std::unexpected(right.error());
    return std::pair{right->level.value_or(0) >= 2, right->group_id};
  };
  co_return co_await on_store(state, std::move(check));
}

}  // namespace

asio::awaitable<std::optional<std::int64_t>> serve_connect_req(Bytes payload,
                                                               std::shared_ptr<GatewayState> state,
                                                               ControlSender own,
                                                               std::string source,
                                                               ChargeUser charge) {
  const auto log = log::get("ov_gateway");
  auto request = protocol::ConnectReq::decode(payload);
  crypto::wipe(payload);
  if (!request) {
    log->warn("ConnectReq 载荷解析失败: {}", request.error().display());
    co_return std::nullopt;
  }
  const std::uint32_t device_id = request->device_id;
  // A connection that proved its user is refused past the rate before its token is looked up
  // (its row too names the user as the connection knows it: no store read for a refusal).
  std::shared_ptr<UserAccount> account = own.account();
  if (account && !admit_request(*state, *account, "ConnectReq")) {
    crypto::wipe(request->token);
    co_await refuse_busy(state, own, account->name(), device_id, kRequestRateRefusal);
    co_return account->user_id();
  }
  auto resolved = co_await resolve_principal(state, request->token);
  crypto::wipe(request->token);
  if (!resolved) {
    // Anyone can present a token: its lines are bounded per source. Its row is the user's
    // the connection counts for, if any, as for a refusal past the rate.
    state->peer_warnings.warn(kConnectUnreadable, source,
                              fmt::format("ConnectReq 的 token 无法从存储读取，以 BUSY 拒绝: {}",
                                          resolved.error().display()));
    if (!account) {
      send_connect_ack(own, 0, kStatusBusy);
      co_return std::nullopt;
    }
    co_await refuse_busy(state, own, account->name(), device_id, kStoreUnreadable);
    co_return account->user_id();
  }
  std::optional<Principal>& principal = *resolved;
  if (!principal) {
    // Anyone can send these: a flood from one address is folded into summary rows.
    (void)co_await audit_failure(state, source, "anonymous", "conn_deny",
                                 fmt::format("bad token → device {}", device_id));
    send_connect_ack(own, 0, kStatusPermDenied);
    co_return std::nullopt;
  }
  if (!charge(principal->user_id)) co_return std::nullopt;
  if (!account) {
    account = bind_account(*state, own, principal->user_id, principal->name);
    if (!admit_request(*state, *account, "ConnectReq")) {
      co_await refuse_busy(state, own, principal->name, device_id, kRequestRateRefusal);
      co_return account->user_id();
    }
  }
  const std::string shown = printable_peer_text(principal->name);

  if (!principal->is_admin && state->store) {
    auto checked = co_await has_full_control(state, principal->user_id, device_id);
    if (!checked) {
      warn_user_line(*state, *account, kConnectUnreadable,
                     fmt::format("用户 id {} 对设备 {} 的权限无法从存储读取，以 BUSY 拒绝: {}",
                                 principal->user_id, device_id, checked.error().display()));
      co_await refuse_busy(state, own, principal->name, device_id, kStoreUnreadable);
      co_return account->user_id();
    }
    auto [allowed, group_id] = *checked;
    if (!allowed) {
      if (co_await audit_principal(
              state, principal->name, "conn_deny",
              fmt::format("device {} (group {}): 无完全控制权限", device_id, group_id))) {
        log->warn("用户 {} 对设备 {} 无完全控制权限，拒绝", shown, device_id);
      }
      send_connect_ack(own, 0, kStatusPermDenied);
      co_return account->user_id();
    }
  }

  std::optional<DeviceRoute> route = state->devices.route(device_id);
  if (!route) {
    log_user_line(*state, *account, "ConnectReq 目标不在线",
                  fmt::format("ConnectReq 目标 {} 不在线", device_id));
    send_connect_ack(own, 0, kStatusOffline);
    co_return account->user_id();
  }
  constexpr std::string_view kOpenRequestsFull = "进行中的连接请求已达上限";
  std::optional<OpenRequest> open = account->open_request();
  if (!open) {
    warn_user_line(*state, *account, kOpenRequestsFull,
                   fmt::format("用户 id {} 进行中的连接请求已达上限 {}，拒绝", account->user_id(),
                               state->limits.user.open_requests));
    co_await refuse_busy(state, own, principal->name, device_id, kOpenRequestsFull);
    co_return account->user_id();
  }
  std::expected<LiveSession, std::string_view> live = admit_session(*state, *account, device_id);
  if (!live) {
    open.reset();
    co_await refuse_busy(state, own, principal->name, device_id, live.error());
    co_return account->user_id();
  }

  // The record first, its "conn_req" row with it: whatever ends the session once it is
  // pending finds its row. A session the store cannot record is not served: it would relay
  // with no trace.
  std::uint32_t session_id = take_session_id(*state);
  std::optional<PrincipalRow> row =
      principal_row(*state, principal->name, "conn_req", conn_req_detail(session_id, device_id));
  if (state->store) {
    auto start = [session_id, user_id = principal->user_id, device_id](const StoreWrites& writes) {
      return writes.start_session_from(session_id, user_id, device_id, "bridged");
    };
    // Its row names the id the record took.
    auto name_used = [device_id](AuditEntry& entry, std::uint32_t used) {
      entry.detail = conn_req_detail(used, device_id);
    };
    auto started = co_await write_with_row(state, row, std::move(start), std::move(name_used));
    if (!started) {
      log->warn("会话 {} 的记录无法写入存储，以 BUSY 拒绝: {}", session_id,
                started.error().display());
      // No session was opened: the user's session grant goes back (the request rate still
      // bounds the writes a user makes fail; all users' rate stays charged, bounding the
      // gateway's), and its places go before the refusal's row is waited for.
      account->give_back_session();
      open.reset();
      *live = LiveSession{};
      co_await refuse_busy(state, own, principal->name, device_id, "会话记录无法写入存储");
      co_return account->user_id();
    }
    session_id_used(*state, session_id, *started);
    session_id = *started;
  }
  PendingBridge bridge;
  bridge.ctrl_sender = own;
  bridge.host_sender = route->sender;
  bridge.device_id = device_id;
  bridge.requester = Requester{principal->user_id};
  bridge.host_key_digest = route->key_digest;
  bridge.expires = Clock::now() + state->timing.host_answer_wait;
  bridge.open_request = std::move(*open);
  bridge.live = std::move(*live);
  // A bridge still stored under a wrapped-around id is released here, outside the lock.
  (void)state->pending.insert(session_id, std::move(bridge));
  spawn_session_deadline(co_await asio::this_coro::executor, state, session_id);
  // A line and a row a period a user, the rest in its summary (the session's record has each).
  if (row)
    log->info("会话 {} 创建：{}（用户 {}）→ 设备 {}", session_id, session_id, shown, device_id);

  const protocol::Frame relay =
      protocol::make_frame(protocol::ConnectRelay{session_id, request->pubkey});
  if (!route->sender.send(relay)) {
    // The device's connection is gone or closing: it leaves the registry (unless a newer
    // connection of the device has registered meanwhile).
    (void)state->pending.take(session_id);
    (void)state->devices.remove_owned(device_id, route->sender);
    send_connect_ack(own, session_id, kStatusOffline);
    co_await end_session_record(state, session_id, kAbortedEndReason);
  }
  co_return account->user_id();
}

asio::awaitable<void> serve_host_connect_ack(Bytes payload, std::shared_ptr<GatewayState> state,
                                             ControlSender own, std::string source) {
  const auto log = log::get("ov_gateway");
  auto ack = protocol::ConnectAck::decode(payload);
  if (!ack) {
    log->warn("ConnectAck 载荷解析失败: {}", ack.error().display());
    co_return;
  }
  std::optional<HostAnswer> answer = state->pending.answer(
      ack->session_id, own, ack->status, Clock::now() + state->timing.attach_wait);
  if (!answer) {
    state->peer_warnings.warn("ConnectAck 对应会话不存在", source,
                              fmt::format("ConnectAck 对应会话 {} 不存在", ack->session_id));
    co_return;
  }
  // Forwarded byte for byte; a requester whose writer has ended simply misses it.
  (void)answer->ctrl_sender.send(
      protocol::Frame{protocol::FrameType::ConnectAck, std::move(payload)});
  if (ack->status == 0) {
    log->info("会话 {} 建立，开始桥接", ack->session_id);
  } else {
    answer->released.reset();
    log->info("会话 {} 被被控端拒绝（status={}），已移除", ack->session_id, ack->status);
    co_await end_session_record(state, ack->session_id, kRefusedEndReason);
  }
  co_return;
}

}  // namespace ov::gateway

#include "gateway/server/control/sign_in.h"

#include <fmt/format.h>

#include "base/peer_text.h"
#include "gateway/server/store_call.h"
#include "log/log.h"
#include "protocol/gateway_payloads.h"

namespace ov::gateway {

namespace {

void send_login_ack(const ControlSender& own, protocol::LoginAck ack) {
  (void)own.send(protocol::make_frame(ack));
  if (ack.token) crypto::wipe(*ack.token);
}

protocol::LoginAck refused_login(std::uint8_t status) { return {status, 0, std::nullopt}; }

}  // namespace

asio::awaitable<bool> serve_login(Bytes payload, std::shared_ptr<GatewayState> state,
                                  ControlSender own, std::string observed_addr) {
  const auto log = log::get("ov_gateway");
  auto login = protocol::LoginReq::decode(payload);
  crypto::wipe(payload);
  if (!login) {
    log->warn("LoginReq 载荷解析失败: {}", login.error().display());
    co_return false;
  }
  if (!state->store) {
    send_login_ack(own, refused_login(4));
    co_return false;
  }

  Result<std::optional<UserAuth>> verdict = std::optional<UserAuth>();
  {
    // Argon2id takes about 19 MiB and tens of milliseconds: only so many run at once, and
    // never on a worker of the runtime.
    AsyncGate::Pass pass = co_await state->password_checks.enter();
    auto check = [user = login->user,
                  password = std::move(login->password)](const Store& store) mutable {
      auto outcome = store.verify_login(user, password);
      crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(password.data()), password.size()));
      return outcome;
    };
    verdict = co_await on_store(state, std::move(check));
  }
  const std::string shown = printable_peer_text(login->user);
  if (!verdict) {
    log->warn("登录校验异常: {}", verdict.error().display());
    send_login_ack(own, refused_login(4));
    co_return false;
  }
  if (!*verdict) {
    co_await audit(state, login->user, "login_fail", fmt::format("from {}", observed_addr));
    log->warn("用户 {} 登录失败（口令错误或账号禁用，{}）", shown, observed_addr);
    send_login_ack(own, refused_login(1));
    co_return false;
  }

  const std::int64_t user_id = (**verdict).user_id;
  auto issue = [user_id](const Store& store) { return store.issue_token(user_id); };
  auto token = co_await on_store(state, std::move(issue));
  if (!token) {
    log->warn("签发 token 失败: {}", token.error().display());
    send_login_ack(own, refused_login(4));
    co_return false;
  }
  co_await audit(state, login->user, "login", fmt::format("ok from {}", observed_addr));
  log->info("用户 {}({}) 登录成功（{}）", shown, user_id, observed_addr);
  protocol::LoginAck ack{0, static_cast<std::uint32_t>(user_id), Bytes32{}};
  std::ranges::copy(token->bytes(), ack.token->begin());
  send_login_ack(own, std::move(ack));
  co_return true;
}

}  // namespace ov::gateway

#include "gateway/server/control/sign_in.h"

#include <fmt/format.h>

#include "base/peer_text.h"
#include "gateway/server/control/request_budget.h"
#include "gateway/server/failure_audit_rows.h"
#include "gateway/server/store_call.h"
#include "log/log.h"
#include "protocol/gateway_payloads.h"
#include "runtime/sleep.h"

namespace ov::gateway {

namespace {

void send_login_ack(const ControlSender& own, protocol::LoginAck ack) {
  (void)own.send(protocol::make_frame(ack));
  if (ack.token) crypto::wipe(*ack.token);
}

protocol::LoginAck refused_login(std::uint8_t status) { return {status, 0, std::nullopt}; }

/// A correct sign-in past its user's rate of requests.
constexpr std::uint8_t kStatusBusy = 3;

void wipe_text(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

/// A place in the state's password gate and the state that holds the gate, which the pass
/// must not outlive (the pass goes first).
struct GatePlace {
  std::shared_ptr<GatewayState> state;
  AsyncGate::Pass pass;
};

/// Who tried, from where: the name as logs and the audit show it (escaped and cut, however
/// long the peer made it), the observed address and its source address.
struct Attempt {
  std::string shown;
  std::string observed;
  std::string source;
};

/// A failed sign-in: its audit row "login_fail" and its warning unless the failure audit
/// counts it into its source's summary, then the usual refusal once `answer_at` has come.
/// `checked` tells a wrong password from a try refused unchecked by the throttle.
asio::awaitable<void> refuse_sign_in(std::shared_ptr<GatewayState> state, ControlSender own,
                                     Attempt attempt, bool checked, Clock::time_point answer_at) {
  const auto log = log::get("ov_gateway");
  const std::string detail = checked ? fmt::format("from {}", attempt.observed)
                                     : fmt::format("from {}（尝试过频，未校验）", attempt.observed);
  if (co_await audit_failure(state, attempt.source, attempt.shown, "login_fail", detail)) {
    if (checked) {
      log->warn("用户 {} 登录失败（口令错误或账号禁用，{}）", attempt.shown, attempt.observed);
    } else {
      log->warn("用户 {} 登录尝试过频（{}），未校验即拒绝", attempt.shown, attempt.observed);
    }
  }
  if (const auto wait = answer_at - Clock::now(); wait > Clock::duration::zero()) {
    co_await rt::sleep_for(wait);
  }
  send_login_ack(own, refused_login(1));
}

}  // namespace

asio::awaitable<std::optional<std::int64_t>> serve_login(Bytes payload,
                                                         std::shared_ptr<GatewayState> state,
                                                         ControlSender own,
                                                         std::string observed_addr,
                                                         std::string source, std::string site,
                                                         std::string network, ChargeUser charge) {
  const auto log = log::get("ov_gateway");
  auto login = protocol::LoginReq::decode(payload);
  crypto::wipe(payload);
  if (!login) {
    log->warn("LoginReq 载荷解析失败: {}", login.error().display());
    co_return std::nullopt;
  }
  if (!state->store) {
    wipe_text(login->password);
    send_login_ack(own, refused_login(4));
    co_return std::nullopt;
  }

  Attempt attempt{printable_peer_text(login->user), observed_addr, std::move(source)};
  SignInThrottle::Ticket ticket = state->sign_ins.admit(attempt.source, login->user, Clock::now());
  if (!ticket.check()) {
    wipe_text(login->password);
    co_await refuse_sign_in(state, own, std::move(attempt), false, ticket.answer_at());
    co_return std::nullopt;
  }

  // Argon2id takes about 19 MiB and tens of milliseconds: only so many run at once, and
  // never on a worker of the runtime. Users signing in again from a source or a site they
  // signed in from lately take turns by user ahead of strangers (but for the strangers' share),
  // each user's own source before the rest of its site, so that guesses under its name from
  // its site do not hold it back, nor one user's checks another's; strangers' networks take
  // turns, then their sites, then their sources, so a flood from one source, from many of one
  // site or from many sites of one network waits behind the others rather than in front of
  // them, and one of networks never seen waits its turn with those served lately. The pass
  // goes with the check, not with this task: a connection displaced while its check runs
  // leaves the check holding its place in the gate until it is done (the state, which holds
  // the gate, with it).
  AsyncGate::Pass pass;
  AsyncGate& gate = state->password_checks;
  switch (state->known_sign_ins.known(login->user, attempt.source, site, Clock::now())) {
    case KnownSignIns::Known::Source:
      pass = co_await gate.enter_known_source(login->user, attempt.source);
      break;
    case KnownSignIns::Known::Site: pass = co_await gate.enter_known_site(login->user, site); break;
    case KnownSignIns::Known::None:
      pass = co_await gate.enter(network, site, attempt.source);
      break;
  }
  GatePlace place{state, std::move(pass)};
  auto check = [place = std::move(place), user = login->user,
                password = std::move(login->password)](const Store& store) mutable {
    auto outcome = place.state->check_password(store, user, password);
    wipe_text(password);
    place.pass = AsyncGate::Pass();
    return outcome;
  };
  Result<std::optional<UserAuth>> verdict = co_await on_store(state, std::move(check));
  if (!verdict) {
    log->warn("登录校验异常: {}", verdict.error().display());
    send_login_ack(own, refused_login(4));
    co_return std::nullopt;
  }
  if (!*verdict) {
    const Clock::time_point answer_at = ticket.failed(Clock::now());
    co_await refuse_sign_in(state, own, std::move(attempt), true, answer_at);
    co_return std::nullopt;
  }
  ticket.succeeded();

  const std::int64_t user_id = (**verdict).user_id;
  // Charged before anything is issued: a connection displaced while its check ran, or one
  // past its user's connections, gets nothing and ends.
  if (!charge(user_id)) co_return std::nullopt;
  (void)bind_account(*state, own, user_id, login->user);
  // Each issues a token: the user's sign-ins have a rate, whichever connections they come on.
  // Past it the password was right all the same: the pair is known.
  if (!admit_sign_in(*state, *state->users.of(user_id))) {
    state->known_sign_ins.remember(login->user, attempt.source, site, Clock::now());
    send_login_ack(own, refused_login(kStatusBusy));
    co_return user_id;
  }
  // Its row goes with the token: one commit for both.
  std::optional<PrincipalRow> row =
      principal_row(*state, attempt.shown, "login", fmt::format("ok from {}", observed_addr));
  auto issue = [user_id, keep = state->limits.tokens_per_user](const StoreWrites& writes) {
    return writes.issue_token(user_id, keep);
  };
  auto token = co_await write_with_row(state, row, std::move(issue));
  if (!token) {
    log->warn("签发 token 失败: {}", token.error().display());
    send_login_ack(own, refused_login(4));
    co_return std::nullopt;
  }
  if (row) log->info("用户 {}({}) 登录成功（{}）", attempt.shown, user_id, observed_addr);
  protocol::LoginAck ack{0, static_cast<std::uint32_t>(user_id), Bytes32{}};
  std::ranges::copy(token->bytes(), ack.token->begin());
  state->known_sign_ins.remember(login->user, attempt.source, site, Clock::now());
  send_login_ack(own, std::move(ack));
  co_return user_id;
}

}  // namespace ov::gateway

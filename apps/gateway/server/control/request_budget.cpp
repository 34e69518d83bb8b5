/*
 * Charges a user's control-connection requests, sign-ins and warning lines to a shared
 * UserAccount. bind_account fixes which account a connection counts for. The admit functions take
 * one grant from the account and warn on refusal. wait_request_turn reserves a turn and sleeps
 * until it comes. Every line goes through the state's peer warnings, keyed per user id.
 */
#include "gateway/server/control/request_budget.h"

#include <fmt/format.h>

#include "runtime/sleep.h"

namespace ov::gateway {

namespace {

/// Who the peer warnings count a user's lines under.
std::string user_key(const UserAccount& account) {
  return fmt::format("用户 id {}", account.user_id());
}

}  // namespace

std::shared_ptr<UserAccount> bind_account(GatewayState& state, const ControlSender& own,
                                          std::int64_t user_id, std::string_view name) {
  // The first binding wins: a connection already charged to an account keeps it, so a later call
  // with another user_id or name changes neither the binding nor the name.
  if (auto bound = own.account()) return bound;
  auto account = state.users.of(user_id);
  account->set_name(name);
  own.charge_to(account);
  return account;
}

bool admit_request(GatewayState& state, UserAccount& account, std::string_view what) {
  if (account.take_request(Clock::now())) return true;
  warn_user_line(state, account, kRequestRateRefusal,
                 fmt::format("用户 id {} 的请求过于频繁（{}），拒绝", account.user_id(), what));
  return false;
}

asio::awaitable<bool> wait_request_turn(std::shared_ptr<GatewayState> state,
                                        std::shared_ptr<UserAccount> account, std::string what) {
  const Clock::time_point now = Clock::now();
  // No turn means the reservation failed and the connection is to be closed. Otherwise the task
  // sleeps only for the gap; a turn 200 ms ahead sleeps 200 ms, and a turn at or before now does
  // not sleep.
  const auto turn = account->reserve_request(now, state->limits.user.list_wait);
  if (!turn) {
    warn_user_line(
        *state, *account, kRequestRateRefusal,
        fmt::format("用户 id {} 的请求过于频繁（{}），关闭连接", account->user_id(), what));
    co_return false;
  }
  if (*turn > now) co_await rt::sleep_for(*turn - now);
  co_return true;
}

bool admit_sign_in(GatewayState& state, UserAccount& account) {
  if (account.take_sign_in(Clock::now())) return true;
  warn_user_line(state, account, "用户登录过于频繁",
                 fmt::format("用户 id {} 登录过于频繁，拒绝", account.user_id()));
  return false;
}

void log_user_line(GatewayState& state, const UserAccount& account, std::string_view kind,
                   const std::string& line) {
  state.peer_warnings.info(kind, user_key(account), line);
}

void warn_user_line(GatewayState& state, const UserAccount& account, std::string_view kind,
                    const std::string& line) {
  state.peer_warnings.warn(kind, user_key(account), line);
}

}  // namespace ov::gateway

#include "gateway/server/control/request_budget.h"

#include <fmt/format.h>

#include "log/log.h"

namespace ov::gateway {

namespace {

/// " (… held back)" after a line some of whose kind were held back, else nothing.
std::string held_back_note(std::size_t held_back) {
  return held_back == 0 ? std::string() : fmt::format("（上一条以来另有 {} 条同类）", held_back);
}

}  // namespace

std::shared_ptr<UserAccount> bind_account(GatewayState& state, const ControlSender& own,
                                          std::int64_t user_id) {
  if (auto bound = own.account()) return bound;
  auto account = state.users.of(user_id);
  own.charge_to(account);
  return account;
}

bool admit_request(UserAccount& account, std::string_view what) {
  if (account.take_request(Clock::now())) return true;
  warn_refusal(account,
               fmt::format("用户 id {} 的请求过于频繁（{}），拒绝", account.user_id(), what));
  return false;
}

void warn_refusal(UserAccount& account, const std::string& line) {
  if (auto held_back = account.refusal_lines.admit()) {
    log::get("ov_gateway")->warn("{}{}", line, held_back_note(*held_back));
  }
}

void log_user_line(log::BurstThrottle& lines, const std::string& line) {
  if (auto held_back = lines.admit()) {
    log::get("ov_gateway")->info("{}{}", line, held_back_note(*held_back));
  }
}

}  // namespace ov::gateway

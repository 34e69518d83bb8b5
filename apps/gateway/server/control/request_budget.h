#pragma once
// What a signed-in user's requests on a control connection may cost: each request counts
// for the user the connection proved first (its queued bytes too, from then on), and past the
// user's rate it is refused. Log target "ov_gateway".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// The account the requests of `own`'s connection count for: the one it was bound to, else
/// that of `user_id`, to which the connection is bound from now on.
std::shared_ptr<UserAccount> bind_account(GatewayState& state, const ControlSender& own,
                                          std::int64_t user_id);

/// Whether `account` may have one more request of kind `what` served now. A refusal is
/// logged as WARN "用户 id {} 的请求过于频繁（{}），拒绝", a few a second per user at most,
/// the line after held-back ones saying how many.
bool admit_request(UserAccount& account, std::string_view what);

/// Logs `line` about a refused request of `account` through its refusal lines: a few a
/// second per user at most, the line after held-back ones saying how many (WARN).
void warn_refusal(UserAccount& account, const std::string& line);

/// Logs `line` about `account`'s requests through `lines`: a few a second at most, the line
/// after held-back ones saying how many (INFO).
void log_user_line(log::BurstThrottle& lines, const std::string& line);

}  // namespace ov::gateway

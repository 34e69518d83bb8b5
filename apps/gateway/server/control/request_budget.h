#pragma once
// What a signed-in user's requests on a control connection may cost: each request counts
// for the user the connection proved first (its queued bytes too, from then on), and past the
// user's rate it is refused, or a list waits a little for its turn. The lines its requests
// cause go through the state's peer warnings keyed by the user: a line a period of each kind
// a user, so many a period of each kind from all users together. Log target "ov_gateway".

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// The account the requests of `own`'s connection count for: the one it was bound to, else
/// that of `user_id`, named `name` (UserAccount::name), to which the connection is bound from
/// now on.
std::shared_ptr<UserAccount> bind_account(GatewayState& state, const ControlSender& own,
                                          std::int64_t user_id, std::string_view name);

/// Why admit_request refuses a request.
inline constexpr std::string_view kRequestRateRefusal = "用户的请求过于频繁";

/// Whether `account` may have one more request of kind `what` served now. A refusal is
/// logged as WARN "用户 id {} 的请求过于频繁（{}），拒绝" (warn_user_line, of the kind
/// kRequestRateRefusal).
bool admit_request(GatewayState& state, UserAccount& account, std::string_view what);

/// Waits for `account`'s next request turn for one more request of kind `what` whose answer
/// cannot say it was refused (a device list): at once within the user's rate, else until the
/// turn reserved for it, when that comes within `policy.list_wait`. False when it does not,
/// logged as WARN "用户 id {} 的请求过于频繁（{}），关闭连接" (of the kind kRequestRateRefusal):
/// the caller ends the connection.
asio::awaitable<bool> wait_request_turn(std::shared_ptr<GatewayState> state,
                                        std::shared_ptr<UserAccount> account, std::string what);

/// Whether `account`'s user may have one more correct sign-in served now (its own rate, as
/// the requests'). A refusal is logged as WARN "用户 id {} 登录过于频繁，拒绝".
bool admit_sign_in(GatewayState& state, UserAccount& account);

/// Logs `line`, a line of kind `kind` that `account`'s user caused, at INFO: the first of a
/// period of that kind and user, with how many were held back before it, and within the
/// kind's lines from all users (PeerWarnings).
void log_user_line(GatewayState& state, const UserAccount& account, std::string_view kind,
                   const std::string& line);
/// The same at WARN.
void warn_user_line(GatewayState& state, const UserAccount& account, std::string_view kind,
                    const std::string& line);

}  // namespace ov::gateway

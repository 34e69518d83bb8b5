/*
 * Decides whether a new session may open, checking in order the user's live-session places, the
 * device's places, the gateway's descriptor room, then the user's and the gateway's opening rates.
 * Places taken go back inside LiveSession. Each refusal is warned through the account and returned
 * as its kind.
 */
#include "gateway/server/control/session_bounds.h"

#include <fmt/format.h>

#include <string>

#include "gateway/server/control/request_budget.h"
#include "gateway/server/gateway_state.h"

namespace ov::gateway {

namespace {

/// A refusal of kind `kind`: its line through the account's refusal lines.
std::unexpected<std::string_view> refuse(GatewayState& state, const UserAccount& account,
                                         std::string_view kind, const std::string& line) {
  warn_user_line(state, account, kind, line);
  return std::unexpected(kind);
}

}  // namespace

std::expected<LiveSession, std::string_view> admit_session(GatewayState& state,
                                                           UserAccount& account,
                                                           std::uint32_t device_id) {
  const std::int64_t user = account.user_id();
  LiveSession live;
  // Places are keyed by the decimal id. An early return drops live, so a user place already taken
  // goes back when the device place or a later check fails.
  live.of_user = state.sessions_by_user->take(std::to_string(user));
  if (!live.of_user) {
    return refuse(state, account, "进行中的会话已达上限",
                  fmt::format("用户 id {} 进行中的会话已达上限 {}，拒绝", user,
                              state.sessions_by_user->per_key()));
  }
  live.of_device = state.sessions_by_device->take(std::to_string(device_id));
  if (!live.of_device) {
    return refuse(state, account, "设备进行中的会话已达上限",
                  fmt::format("设备 {} 进行中的会话已达上限 {}，拒绝用户 id {} 的请求", device_id,
                              state.sessions_by_device->per_key(), user));
  }
  if (!state.connections->can_keep(kBridgeDescriptors)) {
    return refuse(state, account, "网关已无余量容纳新的桥接",
                  fmt::format("网关已无余量容纳新的桥接，拒绝用户 id {} 的请求", user));
  }
  const Clock::time_point now = Clock::now();
  // Read before take_session charges the account, so quiet reflects the user's state before this
  // request.
  const bool quiet = account.quiet(now);
  if (!account.take_session(now)) {
    return refuse(state, account, "开启会话过于频繁",
                  fmt::format("用户 id {} 开启会话过于频繁，拒绝", user));
  }
  // A quiet user passes even when the gateway-wide rate refuses. Otherwise the user's grant just
  // taken is given back, so this refusal costs the user nothing.
  if (!state.sessions_opened.take(now) && !quiet) {
    account.give_back_session();
    return refuse(state, account, "网关开启会话总数过于频繁",
                  fmt::format("网关开启会话总数过于频繁，拒绝用户 id {} 的请求", user));
  }
  return live;
}

}  // namespace ov::gateway

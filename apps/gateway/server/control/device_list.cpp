#include "gateway/server/control/device_list.h"

#include <fmt/format.h>

#include "base/peer_text.h"
#include "gateway/server/control/principal.h"
#include "gateway/server/control/request_budget.h"
#include "gateway/server/store_call.h"
#include "log/log.h"

namespace ov::gateway {

namespace {

/// The store group of each device (in order; absent where the store has no row) and the
/// names of the groups, read under one holding of the store's lock. Errors: the store's.
Result<DeviceGroups> read_store_groups(const Store& store,
                                       const std::vector<ListedDevice>& devices) {
  std::vector<std::uint32_t> ids;
  ids.reserve(devices.size());
  for (const ListedDevice& device : devices) ids.push_back(device.device_id);
  return store.device_groups(ids);
}

/// The groups `principal` may list. Errors: the store's, when the user's rights cannot be
/// read (no rights would hide every device).
asio::awaitable<Result<AllowedGroups>> allowed_groups(std::shared_ptr<GatewayState> state,
                                                      Principal principal) {
  if (principal.is_admin) co_return std::nullopt;
  std::set<std::int64_t> groups;
  if (state->store) {
    auto read = [user_id = principal.user_id](const Store& store) {
      return store.user_groups(user_id);
    };
    auto rights = co_await on_store(state, std::move(read));
    if (!rights) co_return std::unexpected(std::move(rights.error()));
    for (const GroupRight& right : *rights) groups.insert(right.group_id);
  }
  co_return groups;
}

/// The kind of the warnings of lists the store could not read.
constexpr std::string_view kListUnreadable = "ListDevices 存储无法读取";

/// The list `principal` may see for `filter`. Errors: the store's, when the user's rights or
/// the devices' groups cannot be read.
asio::awaitable<Result<std::vector<protocol::DeviceListEntry>>> list_for(
    std::shared_ptr<GatewayState> state, Principal principal, std::optional<std::string> filter) {
  auto allowed = co_await allowed_groups(state, std::move(principal));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return co_await build_device_list(std::move(state), std::move(filter), std::move(*allowed));
}

}  // namespace

std::optional<protocol::DeviceListEntry> device_list_filter(
    const ListedDevice& device, const std::optional<std::string>& filter,
    const AllowedGroups& allowed, const StoreGroup& group) {
  if (filter && *filter != device.group) return std::nullopt;
  if (allowed && !allowed->contains(group.id)) return std::nullopt;
  return protocol::DeviceListEntry{device.device_id, device.name, group.name.value_or(device.group),
                                   true, device.observed_addr};
}

asio::awaitable<Result<std::vector<protocol::DeviceListEntry>>> build_device_list(
    std::shared_ptr<GatewayState> state, std::optional<std::string> filter, AllowedGroups allowed) {
  std::vector<ListedDevice> devices = state->devices.list();
  DeviceGroups groups;
  if (state->store && !devices.empty()) {
    auto read = [devices](const Store& store) { return read_store_groups(store, devices); };
    auto read_groups = co_await on_store(state, std::move(read));
    if (!read_groups) co_return std::unexpected(std::move(read_groups.error()));
    groups = std::move(*read_groups);
  }
  std::vector<protocol::DeviceListEntry> entries;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    StoreGroup group;
    if (i < groups.group_of.size()) group.id = groups.group_of[i].value_or(1);
    if (auto name = groups.names.find(group.id); name != groups.names.end()) {
      group.name = name->second;
    }
    if (auto entry = device_list_filter(devices[i], filter, allowed, group)) {
      entries.push_back(std::move(*entry));
    }
  }
  co_return entries;
}

std::size_t fit_device_list(std::vector<protocol::DeviceListEntry>& entries,
                            std::size_t max_payload) {
  constexpr std::size_t kMostEntries = 0xFFFF;
  // Each entry measured by the encoder itself: the count's two bytes, then the entry.
  std::size_t size = protocol::DeviceList{}.encode().size();
  std::size_t kept = 0;
  protocol::DeviceList one;
  for (; kept < entries.size() && kept < kMostEntries; ++kept) {
    one.entries.clear();
    one.entries.push_back(std::move(entries[kept]));
    const std::size_t entry = one.encode().size() - 2;
    entries[kept] = std::move(one.entries.front());
    if (size + entry > max_payload) break;
    size += entry;
  }
  const std::size_t dropped = entries.size() - kept;
  entries.resize(kept);
  return dropped;
}

asio::awaitable<Result<std::optional<std::int64_t>>> serve_list_devices(
    Bytes payload, std::shared_ptr<GatewayState> state, ControlSender own, std::string source,
    ChargeUser charge) {
  const auto log = log::get("ov_gateway");
  auto request = protocol::ListDevices::decode(payload);
  if (!request) {
    log->warn("ListDevices 载荷解析失败: {}", request.error().display());
    co_return std::nullopt;
  }
  // Past its user's rate a list waits for its turn, or ends the connection: an empty list
  // would say the user has no devices. A connection that proved its user waits before its
  // token is looked up.
  std::shared_ptr<UserAccount> account = own.account();
  if (account && !co_await wait_request_turn(state, account, "ListDevices")) {
    crypto::wipe(request->token);
    co_return std::unexpected(Error(std::string(kRequestRateRefusal), Fault::Peer));
  }
  auto resolved = co_await resolve_principal(state, request->token);
  crypto::wipe(request->token);
  if (!resolved) {
    // Anyone can present a token: its lines are bounded per source.
    state->peer_warnings.warn(kListUnreadable, source,
                              fmt::format("ListDevices 的 token 无法从存储读取，关闭连接: {}",
                                          resolved.error().display()));
    co_return std::unexpected(std::move(resolved.error()));
  }
  std::optional<Principal>& principal = *resolved;
  if (!principal) {
    state->peer_warnings.warn("ListDevices 认证失败", source, "ListDevices 认证失败");
    (void)own.send(protocol::make_frame(protocol::DeviceList{}));
    co_return std::nullopt;
  }
  if (!charge(principal->user_id)) co_return std::nullopt;
  if (!account) {
    account = bind_account(*state, own, principal->user_id, principal->name);
    if (!co_await wait_request_turn(state, account, "ListDevices")) {
      co_return std::unexpected(Error(std::string(kRequestRateRefusal), Fault::Peer));
    }
  }
  auto entries = co_await list_for(state, *principal, std::move(request->group));
  if (!entries) {
    warn_user_line(*state, *account, kListUnreadable,
                   fmt::format("用户 id {} 的设备列表无法从存储读取，关闭连接: {}",
                               principal->user_id, entries.error().display()));
    co_return std::unexpected(std::move(entries.error()));
  }
  protocol::DeviceList list;
  list.entries = std::move(*entries);
  const std::string shown = printable_peer_text(principal->name);
  // A list the frame cannot carry would end the connection; the caller gets what fits.
  const std::size_t total = list.entries.size();
  if (fit_device_list(list.entries, state->limits.device_list_payload) > 0 &&
      state->list_cut_warnings.admit()) {
    log->warn("设备列表超出单帧上限 {} 字节，只返回前 {} 台（共 {} 台，用户 {}）",
              state->limits.device_list_payload, list.entries.size(), total, shown);
  }
  log->debug("ListDevices 返回 {} 台设备（用户 {}）", list.entries.size(), shown);
  (void)own.send(protocol::make_frame(list));
  co_return account->user_id();
}

}  // namespace ov::gateway

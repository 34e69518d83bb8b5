/*
 * Builds the JSON the page shows for lists of machines and serves the peers commands. The two
 * peer_device_json overloads map local-network finds and gateway entries onto one device shape
 * through peer_device, and json_array applies them to whole lists. Discovery and the gateway list
 * are awaited directly. The sessions-file commands run list_sessions_at and forget_session_at on
 * the blocking pool, each holding sessions_file_lock around its file access.
 */
#include "desktop/peers/peer_lists.h"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.h"
#include "controller/connect/gateway_requests.h"
#include "controller/store/session_store.h"
#include "crypto/credential.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command_args.h"
#include "desktop/app/dispatcher.h"
#include "desktop/peers/gateway_addr.h"
#include "discovery/endpoint.h"
#include "identity/access_code.h"
#include "runtime/blocking.h"

namespace ov::desktop {

namespace {

// An absent value becomes JSON null, not an empty string.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json peer_device(std::uint32_t device_id, std::string name, std::string addr,
                 std::string_view source, bool online, std::string group) {
  Json device = Json::object();
  device["device_id"] = device_id;
  device["name"] = std::move(name);
  device["addr"] = std::move(addr);
  device["source"] = source;
  device["online"] = online;
  device["group"] = std::move(group);
  return device;
}

// Works for either element type because the matching peer_device_json overload is chosen, so every
// list answer has the same device shape.
template <class T>
Json json_array(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(peer_device_json(item));
  return out;
}

}  // namespace

Json peer_device_json(const controller::DiscoveredDevice& device) {
  // Devices found on the local network are always reported online, with an empty group.
  return peer_device(device.device_id, device.name, device.direct_addr().to_string(), "lan", true,
                     "");
}

Json peer_device_json(const protocol::DeviceListEntry& entry) {
  // A gateway entry without an observed address shows "" rather than null.
  return peer_device(entry.device_id, entry.name, entry.observed_addr.value_or(""), "gateway",
                     entry.online, entry.group);
}

Json last_target_json(const LastTarget& target) {
  Json out = Json::object();
  out["path"] = target.path;
  out["addr"] = text_or_null(target.addr);
  out["gateway"] = text_or_null(target.gateway);
  out["device"] = target.device;
  out["name"] = target.name;
  out["fp"] = text_or_null(target.fp);
  return out;
}

std::string gateway_credential(const std::optional<std::string>& token) {
  // Example: no token, "", or a token in access-code form all yield the default pass. Any other
  // non-empty token is sent as given.
  if (!token || token->empty() || identity::is_valid_access_code(*token)) {
    return std::string(crypto::kDefaultTokenPass);
  }
  return *token;
}

std::mutex& sessions_file_lock() {
  // A function-local static, so every caller in this process shares one mutex. Other processes are
  // not held off by it.
  static std::mutex lock;
  return lock;
}

asio::awaitable<CommandResult> discover_with(controller::DiscoverFn discover, Json args) {
  auto port = required_arg<std::uint16_t>(args, "discover", "port");
  if (!port) co_return std::unexpected(std::move(port.error()));
  auto wait_ms = required_arg<std::uint64_t>(args, "discover", "waitMs");
  if (!wait_ms) co_return std::unexpected(std::move(wait_ms.error()));
  auto credential = optional_arg<std::string>(args, "discover", "credential");
  if (!credential) co_return std::unexpected(std::move(credential.error()));

  // A credential of only whitespace is rejected like a missing one, and discover is never called.
  const std::string trimmed(trim_unicode_space(credential->value_or("")));
  if (trimmed.empty()) {
    co_return std::unexpected("局域网发现需要填写「对方密码」（被控端 GUI 左侧的长久或临时密码）");
  }
  // Called with the trimmed credential, the waitMs value and the port, in that order.
  auto found = co_await discover(trimmed, *wait_ms, *port);
  if (!found) co_return std::unexpected(fmt::format("发现失败：{}", found.error().chain()));
  co_return json_array(*found);
}

asio::awaitable<CommandResult> discover_command(CommandContext /*ctx*/, Json args) {
  co_return co_await discover_with(controller::lan_discover_fn(), std::move(args));
}

asio::awaitable<CommandResult> list_gateway_devices_command(CommandContext /*ctx*/, Json args) {
  auto gateway = required_arg<std::string>(args, "list_gateway_devices", "gateway");
  if (!gateway) co_return std::unexpected(std::move(gateway.error()));
  auto token = optional_arg<std::string>(args, "list_gateway_devices", "token");
  if (!token) co_return std::unexpected(std::move(token.error()));

  // The gateway text is resolved but not probed, so an unreachable gateway shows up as
  // fetch_device_list's error.
  auto address = co_await resolve_gateway_addr(std::move(*gateway));
  if (!address) co_return std::unexpected(std::move(address.error()));
  // The token goes through gateway_credential, so a host access code typed as the token is never
  // sent to the gateway.
  auto entries = co_await controller::fetch_device_list(*address, gateway_credential(*token));
  if (!entries) co_return std::unexpected(fmt::format("设备列表失败：{}", entries.error().chain()));
  co_return json_array(*entries);
}

CommandResult list_sessions_at(const std::filesystem::path& path) {
  // Held across the load so that, within this process, the load never overlaps a forget's save.
  std::lock_guard lock(sessions_file_lock());
  auto store = controller::SessionStore::load(path);
  if (!store) return std::unexpected(fmt::format("会话存储读取失败：{}", store.error().chain()));
  Json out = Json::array();
  for (const auto& [device_id, entry] : store->list()) {
    Json summary = Json::object();
    summary["device_id"] = device_id;
    summary["mac_short"] = text_or_null(entry.mac_short);
    summary["saved_at"] = entry.saved_at;
    out.push_back(std::move(summary));
  }
  return out;
}

CommandResult forget_session_at(const std::filesystem::path& path, std::uint32_t device) {
  // Held from load through save. Without it, two forgets could both load the old file, and the
  // later save would bring back the device the first one removed.
  std::lock_guard lock(sessions_file_lock());
  auto store = controller::SessionStore::load(path);
  if (!store) return std::unexpected(fmt::format("会话存储读取失败：{}", store.error().chain()));
  // The save runs whether or not the device had an entry. Success answers JSON null.
  store->remove(device);
  if (auto saved = store->save(); !saved) {
    return std::unexpected(fmt::format("会话存储写入失败：{}", saved.error().chain()));
  }
  return nullptr;
}

asio::awaitable<CommandResult> list_sessions_command(CommandContext /*ctx*/, Json /*args*/) {
  auto job = [] { return list_sessions_at(controller::default_sessions_path()); };
  // The file work blocks and takes a std::mutex, so it runs on the blocking pool rather than the
  // event loop.
  co_return co_await rt::spawn_blocking(std::move(job));
}

asio::awaitable<CommandResult> forget_session_command(CommandContext /*ctx*/, Json args) {
  auto device = required_arg<std::uint32_t>(args, "forget_session", "device");
  if (!device) co_return std::unexpected(std::move(device.error()));
  // Only the parsed device id is captured; the args are not needed on the pool.
  auto job = [device = *device] {
    return forget_session_at(controller::default_sessions_path(), device);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

asio::awaitable<CommandResult> last_target_command(CommandContext ctx, Json /*args*/) {
  std::optional<LastTarget> target;
  {
    auto guard = co_await ctx.state->last_target_lock.lock();
    target = ctx.state->last_target;
  }
  co_return target ? last_target_json(*target) : Json(nullptr);
}

void register_peers_commands(CommandTable& table) {
  table.add_async("discover", discover_command);
  table.add_async("list_gateway_devices", list_gateway_devices_command);
  table.add_async("list_sessions", list_sessions_command);
  table.add_async("forget_session", forget_session_command);
  table.add_async("last_target", last_target_command);
}

}  // namespace ov::desktop

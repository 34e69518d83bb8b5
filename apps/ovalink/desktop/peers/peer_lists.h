#pragma once
// The lists the user picks a machine from: hosts found on the local network, the devices a
// gateway knows, the saved password-free sessions (sessions.json), and the last target.

#include <filesystem>
#include <mutex>

#include "controller/connect/lan_discovery.h"
#include "desktop/app/command.h"
#include "protocol/gateway_payloads.h"

namespace ov::desktop {

class CommandTable;
struct LastTarget;

/// One device of a list (device_id, name, addr, source, online, group in this order):
/// found on the network ("lan": the reply's address with the announced direct port) ...
Json peer_device_json(const controller::DiscoveredDevice& device);
/// ... or listed by a gateway ("gateway": its observed address, or "" without one).
Json peer_device_json(const protocol::DeviceListEntry& entry);

/// path, addr, gateway, device, name, fp in this order (absent values null).
Json last_target_json(const LastTarget& target);

/// The gateway credential for `token`: a non-empty token unchanged, else the built-in
/// default pass phrase. A token in the form of a host access code is not sent either:
/// such a code belongs to a host, and the gateway would learn its credential key.
std::string gateway_credential(const std::optional<std::string>& token);

/// Held around each read-modify-write of sessions.json in this process.
std::mutex& sessions_file_lock();

/// `discover` with the discovery round given (the command uses the broadcast round).
asio::awaitable<CommandResult> discover_with(controller::DiscoverFn discover, Json args);

asio::awaitable<CommandResult> discover_command(CommandContext ctx, Json args);
asio::awaitable<CommandResult> list_gateway_devices_command(CommandContext ctx, Json args);
asio::awaitable<CommandResult> list_sessions_command(CommandContext ctx, Json args);
asio::awaitable<CommandResult> forget_session_command(CommandContext ctx, Json args);
asio::awaitable<CommandResult> last_target_command(CommandContext ctx, Json args);

/// The same on the sessions file at `path` (blocking).
CommandResult list_sessions_at(const std::filesystem::path& path);
CommandResult forget_session_at(const std::filesystem::path& path, std::uint32_t device);

/// Registers discover, list_gateway_devices, list_sessions, forget_session, last_target.
void register_peers_commands(CommandTable& table);

}  // namespace ov::desktop

#pragma once
// The viewer's one session: connect to a host straight at an address, at an address LAN
// discovery found, or through a gateway bridge; keep a session token the host grants;
// start the session's receive task and announce the session to the pages.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "controller/connect/lan_discovery.h"
#include "controller/connect/session_link.h"
#include "controller/store/credentials.h"
#include "controller/store/session_store.h"
#include "desktop/app/command.h"

namespace ov::desktop {

/// The UDP port the automatic path's discovery round asks on, and how long it listens.
inline constexpr std::uint16_t kConnectDiscoveryPort = 43121;
inline constexpr std::uint64_t kConnectDiscoveryWaitMs = 2500;

/// One connect as the pages (or the launch from the environment) ask for it.
struct ConnectRequest {
  /// "direct", "auto" or "gateway", exactly.
  std::string path{};
  std::optional<std::string> addr{};
  std::optional<std::string> gateway{};
  /// Empty or none: the built-in pass phrase.
  std::optional<std::string> gateway_token{};
  std::uint32_t device = 0;
  /// Empty or none: "设备 {device}".
  std::optional<std::string> name{};
  std::optional<std::string> fp{};
  /// The host's access code, used when not empty, exactly as given.
  std::optional<std::string> password{};
  /// None: 30.
  std::optional<std::uint8_t> fps{};
  /// None or 4 and more: 1.
  std::optional<std::uint8_t> quality{};
};

/// How connect reaches hosts; tests point discovery at 127.0.0.1 instead of broadcasting.
struct ConnectRoads {
  controller::DiscoverFn discover = controller::lan_discover_fn();
  std::uint16_t discovery_port = kConnectDiscoveryPort;
};

/// The command's arguments (camelCase keys; null where absent). Errors: the shell's
/// argument error for a missing or ill-typed key.
[[nodiscard]] std::expected<ConnectRequest, std::string> connect_request_from_args(
    const Json& args);

/// The command `connect`: logs the request, connects and logs the outcome ("连接成功：…" /
/// "连接失败：…"). Answer: the ConnectInfo object.
asio::awaitable<CommandResult> connect(CommandContext context, Json args);

/// Connect without the request and outcome lines (the launch from the environment uses it
/// too): stops a running session, builds the link, saves a granted token, starts the
/// receive task, stores the session, emits `gui://status` and shows the viewer. `app` and
/// `state` outlive the session. Answer: the ConnectInfo object, or the user's error text.
asio::awaitable<CommandResult> connect_session(AppHandle* app, AppState* state,
                                               ConnectRequest request, ConnectRoads roads = {});

/// The access code when given and not empty (Access); else the device's saved token
/// (Session); else the gateway token text (Legacy).
controller::CredentialChoice choose_connect_credential(const std::optional<std::string>& password,
                                                       std::string_view gateway_token,
                                                       const controller::SessionStore& store,
                                                       std::uint32_t device);

/// A direct attempt's host address: an IPv4 or bracketed IPv6 socket address, or a bare
/// address with port 43120; names are never resolved. Errors: "地址为空", "地址非法「{}」，
/// 请填 IP 或 IP:端口（默认端口 {}）", "地址非法「{}」：{}".
[[nodiscard]] std::expected<asio::ip::tcp::endpoint, std::string> parse_peer_addr(
    std::string_view text);

/// The error with its causes joined by ": ", and for a saved-token credential the hint to
/// verify with the access code again.
std::string connect_error_text(const controller::CredentialChoice& credential, const Error& error);

/// After an access-code login: takes the token the host granted out of the link and saves
/// it for the device (logged at info, or a warning when saving failed). Otherwise nothing.
void save_session_credential(controller::SessionStore& store, std::uint32_t device,
                             controller::SessionLink& link,
                             const controller::CredentialChoice& credential);

}  // namespace ov::desktop

#pragma once
// What the controller's subcommands need besides their options: where their console
// lines go, how LAN discovery is done, and the waits that tests shorten. The defaults are
// the production ones.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>

#include "controller/connect/hello_v2.h"
#include "controller/connect/lan_discovery.h"
#include "controller/connect/session_link.h"

namespace ov::controller {

/// One discovery round: credential text, reply wait in ms, UDP port.
using DiscoverFn = std::function<asio::awaitable<DiscoveryResult>(std::string, std::uint64_t,
                                                                  std::uint16_t)>;

/// The round to every discovery target (broadcast included).
DiscoverFn lan_discover_fn();

/// The subcommands take it by pointer: its owner keeps it until they have ended.
struct CommandContext {
  /// Standard output in production.
  std::ostream* out = &std::cout;
  DiscoverFn discover = lan_discover_fn();
  HandshakeTiming handshake{};
  /// Wait for each frame of the echo.
  std::chrono::steady_clock::duration echo_wait = kEchoWait;
  /// The longest round of `hold`.
  std::chrono::steady_clock::duration hold_round = std::chrono::seconds(5);
};

/// `secs` whole seconds as a clock duration; beyond a century (more than a steady_clock
/// duration may hold) it means "longer than this process runs" and is capped there.
std::chrono::steady_clock::duration run_duration(std::uint64_t secs);

/// "127.0.0.1:43120" or "[::1]:43120".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace ov::controller

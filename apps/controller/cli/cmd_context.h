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

#include "controller/connect/bridge_attach.h"
#include "controller/connect/dial.h"
#include "controller/connect/gateway_requests.h"
#include "controller/connect/hello_v2.h"
#include "controller/connect/lan_discovery.h"
#include "controller/connect/managed_session.h"
#include "controller/connect/session_link.h"

namespace ov::controller {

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
  /// The gateway's answer to `login` and `list`.
  std::chrono::steady_clock::duration gateway_answer_wait = kGatewayAnswerWait;
  /// The waits of the bridge attach (its handshake waits are `handshake`'s).
  BridgeTiming bridge{};
  /// One echo round of `connect-auto`.
  std::chrono::steady_clock::duration echo_round = std::chrono::seconds(5);

  /// Discovery and the waits as a managed connection takes them.
  ConnectTools connect_tools() const;
  /// `bridge` with `handshake`'s waits.
  BridgeTiming bridge_timing() const;
};

/// `secs` whole seconds as a clock duration; beyond a century (more than a steady_clock
/// duration may hold) it means "longer than this process runs" and is capped there.
std::chrono::steady_clock::duration run_duration(std::uint64_t secs);

}  // namespace ov::controller

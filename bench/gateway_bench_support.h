#pragma once
// What the gateway admission benchmark's scenarios share: a gateway as it is deployed on a
// database file, and the program's own network namespace for IPv6 sources.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "gateway/tests/gateway_fixture.h"

namespace ov::bench {

using Clock = std::chrono::steady_clock;

/// `d` in milliseconds.
inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// A gateway as it is deployed: default timing and limits (or `limits`), four workers, its
/// store in the file `db`.
gateway::testing::GatewayOptions bench_options(const std::string& db,
                                               gateway::GatewayLimits limits = {});

/// A gateway with production timers and `limits` listening on `bind` (:: by default, for
/// IPv6 sources in the program's namespace), on a database of its own, `name`.db in `dir`,
/// with the users alice and bob (passwords "alice-pass", "bob-pass"). The gateway and the
/// database's path.
std::pair<std::unique_ptr<gateway::testing::GatewayUnderTest>, std::string> gateway_with_users(
    const std::filesystem::path& dir, const std::string& name,
    const gateway::GatewayLimits& limits = {},
    const asio::ip::address& bind = asio::ip::address_v6::any());

/// Whether main moved the program into a network namespace of its own.
extern bool in_private_network;

/// Moves this process, before it starts any thread, into a network namespace of its own with
/// its loopback up and every address of 2001:db8::/32 local. False where it cannot.
bool private_network();

}  // namespace ov::bench

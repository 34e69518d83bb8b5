#pragma once
// Dialing a host's direct listener (default port 43120) and authenticating with the
// version 2 handshake.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "controller/connect/hello_v2.h"
#include "controller/connect/session_link.h"
#include "transport/keep_alive.h"

namespace ov::controller {

/// The host's direct TCP listener port unless configured otherwise.
inline constexpr std::uint16_t kDefaultDirectPort = 43120;

/// "127.0.0.1:43120" or "[::1]:43120".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

/// A TCP connection to `address` with Nagle's algorithm off, as every connection of the
/// controller is (host and gateway alike), and with `keep_alive` when given (a session's
/// link; a failure to set it leaves the connection without). No time limit of its own: as
/// long as the system's connect takes. Errors: the system's connect or socket-option error.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_nodelay(
    asio::ip::tcp::endpoint address, std::optional<transport::KeepAlive> keep_alive = {});

/// Connects to `address` (no time limit of its own: as long as the system's connect
/// takes), turns Nagle's algorithm off, sets `keep_alive` (the link's, so that a host that
/// has gone without closing ends it as a closed one does) and runs hello_v2_client with
/// key_from_text(`credential_text`) (64 hex digits are the key itself, any other text is
/// hashed) and the direct-path label. `expected_fp` is sent as given and checked by the
/// host only. Errors: the system's connect or socket-option error, else those of
/// hello_v2_client.
asio::awaitable<Result<SessionLink>> dial_direct(asio::ip::tcp::endpoint address,
                                                 std::string credential_text,
                                                 std::optional<std::string> expected_fp,
                                                 std::uint32_t device_id,
                                                 HandshakeTiming timing = {},
                                                 transport::KeepAlive keep_alive = {});

/// dial_direct without an expected fingerprint.
asio::awaitable<Result<SessionLink>> connect_direct(asio::ip::tcp::endpoint address,
                                                    std::string credential_text,
                                                    std::uint32_t device_id,
                                                    HandshakeTiming timing = {},
                                                    transport::KeepAlive keep_alive = {});

}  // namespace ov::controller

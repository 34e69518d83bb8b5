#pragma once
// Internal to the discovery library: the UDP steps that the requesting and the
// answering side share. Not for other libraries (it brings Asio in).

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "base/error.h"
#include "discovery/endpoint.h"

namespace ov::discovery::detail {

/// Both sides read datagrams into a buffer of this size; anything longer is cut.
inline constexpr std::size_t kReceiveBufferLen = 2048;

asio::ip::udp::endpoint to_asio(const Ipv4Endpoint& endpoint);
/// The IPv4 form of an endpoint of our IPv4 sockets.
Ipv4Endpoint from_asio(const asio::ip::udp::endpoint& endpoint);

/// An I/O failure as an error value, with the system's own text.
Error io_error(const std::error_code& ec);

/// An IPv4 UDP socket bound to `local`. Errors: opening or binding.
[[nodiscard]] std::expected<asio::ip::udp::socket, std::error_code> bind_udp(
    const asio::any_io_executor& executor, const Ipv4Endpoint& local);

/// How one receive ended.
enum class ReceiveStatus {
  Datagram,  ///< `size` bytes arrived from `from`
  TimedOut,  ///< the deadline came first
  Failed,    ///< the socket reported `error` (operation_aborted when the task was cancelled)
};

struct Received {
  ReceiveStatus status = ReceiveStatus::Failed;
  std::size_t size = 0;
  Ipv4Endpoint from;
  std::error_code error;
};

/// Receives one datagram into `buffer`; with a deadline, waits at most until then
/// (without one it never reports TimedOut). `socket` and `buffer` must outlive the awaitable.
asio::awaitable<Received> receive(
    asio::ip::udp::socket* socket, std::span<std::uint8_t> buffer,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace ov::discovery::detail

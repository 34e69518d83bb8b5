/*
 * Asio glue that the requesting and answering sides share. It converts between Ipv4Endpoint and
 * Asio endpoints, opens and binds sockets with error codes instead of exceptions, and performs one
 * receive with an optional deadline. Every Asio wait uses as_tuple, so failures come back as
 * values inside a Received rather than as exceptions out of the coroutine.
 */
#include "discovery/udp.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <variant>

namespace ov::discovery::detail {
namespace {

// Completion token that delivers (error_code, results...) as a tuple instead of throwing on error.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

Received datagram_or_error(const std::error_code& ec, std::size_t size,
                           const asio::ip::udp::endpoint& from) {
  // On failure, size is 0 and the sender is default-constructed, so callers must check status
  // before using them.
  if (ec) return {ReceiveStatus::Failed, 0, {}, ec};
  return {ReceiveStatus::Datagram, size, from_asio(from), {}};
}

}  // namespace

asio::ip::udp::endpoint to_asio(const Ipv4Endpoint& endpoint) {
  return {asio::ip::address_v4(endpoint.address), endpoint.port};
}

Ipv4Endpoint from_asio(const asio::ip::udp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  // A non-IPv4 address maps to address 0, and the port is kept.
  const std::uint32_t v4 = address.is_v4() ? address.to_v4().to_uint() : 0;
  return {v4, endpoint.port()};
}

Error io_error(const std::error_code& ec) { return Error(ec.message(), Fault::System); }

std::expected<asio::ip::udp::socket, std::error_code> bind_udp(
    const asio::any_io_executor& executor, const Ipv4Endpoint& local) {
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  // Bind is tried only if open succeeded. The first error is returned, and the half-set-up socket
  // is destroyed with the function's locals.
  if (!ec) socket.bind(to_asio(local), ec);
  if (ec) return std::unexpected(ec);
  return socket;
}

asio::awaitable<Received> receive(asio::ip::udp::socket* socket, std::span<std::uint8_t> buffer,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  asio::ip::udp::endpoint from;
  // The buffer wraps the caller's span without copying, which is why the span must outlive the
  // awaitable.
  auto target = asio::buffer(buffer.data(), buffer.size());
  if (!deadline) {
    auto [ec, size] = co_await socket->async_receive_from(target, from, kNoThrow);
    co_return datagram_or_error(ec, size, from);
  }

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket->get_executor(), *deadline);
  // The || operator completes with whichever operation finishes first and cancels the other.
  // Variant index 0 is the receive and index 1 is the timer. A deadline already past lets the
  // timer win at once unless a datagram is already waiting.
  auto first =
      co_await (socket->async_receive_from(target, from, kNoThrow) || timer.async_wait(kNoThrow));
  if (first.index() == 0) {
    auto [ec, size] = std::get<0>(first);
    co_return datagram_or_error(ec, size, from);
  }
  // The timer also completes, with an error, when the whole task is cancelled.
  auto [ec] = std::get<1>(first);
  if (ec) co_return Received{ReceiveStatus::Failed, 0, {}, ec};
  // The timer fired without an error, so the deadline passed before any datagram arrived.
  co_return Received{ReceiveStatus::TimedOut, 0, {}, {}};
}

}  // namespace ov::discovery::detail

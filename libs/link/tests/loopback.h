#pragma once
// Test support: a TCP connection on 127.0.0.1 whose one end is a link's two halves, and
// numbered frames to send over it.

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <cstring>

#include "link/tcp_halves.h"
#include "protocol/frame.h"

namespace ov::link::testing {

struct Loopback {
  TcpHalves halves;  ///< our end, made on the strand of the task that connected
  asio::ip::tcp::socket peer;
};

inline asio::awaitable<Loopback> connect_loopback() {
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket ours(ex);
  tcp::socket peer(ex);
  co_await ours.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  co_await acceptor.async_accept(peer, asio::use_awaitable);
  co_return Loopback{make_tcp_halves(std::move(ours), ex), std::move(peer)};
}

/// A Heartbeat frame of `size` bytes whose first four carry `n`, to check order and
/// wholeness on the far side.
inline protocol::Frame numbered(std::uint32_t n, std::size_t size) {
  protocol::Frame frame{protocol::FrameType::Heartbeat, Bytes(size, static_cast<std::uint8_t>(n))};
  if (size >= 4) std::memcpy(frame.payload.data(), &n, 4);
  return frame;
}

}  // namespace ov::link::testing

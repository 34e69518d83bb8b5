#pragma once
// Test support: a TCP connection on 127.0.0.1 whose one end is a link's two halves.

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "link/tcp_halves.h"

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

}  // namespace ov::link::testing

#pragma once
// Test support: a connected TCP pair on 127.0.0.1 and helpers that drive an io_context
// by hand until the coroutines under test finish.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace ov::transport::testing {

using asio::ip::tcp;

/// Two ends of one loopback TCP connection.
struct TcpPair {
  asio::io_context ctx;
  tcp::socket a{ctx};
  tcp::socket b{ctx};

  TcpPair() {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a.connect(acceptor.local_endpoint());
    b = acceptor.accept();
  }
};

/// Starts `op` on `ctx`; the returned slot receives its result once it completes.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& ctx, asio::awaitable<T> op) {
  auto result = std::make_shared<std::optional<T>>();
  asio::co_spawn(ctx, std::move(op), [result](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    *result = std::move(value);
  });
  return result;
}

/// Runs `ctx` until it has no work left.
inline void run(asio::io_context& ctx) {
  ctx.restart();
  ctx.run();
}

/// Runs `op` alone to completion.
template <class T>
T run_to_end(asio::io_context& ctx, asio::awaitable<T> op) {
  auto result = spawn(ctx, std::move(op));
  run(ctx);
  EXPECT_TRUE(result->has_value()) << "operation did not complete";
  return std::move(**result);
}

}  // namespace ov::transport::testing

/*
 * Waits for one gateway frame and tells a timeout apart from a read failure.
 */
#include "controller/connect/gateway_answer.h"

#include <fmt/format.h>

#include "link/link_error.h"
#include "runtime/timeout.h"

namespace ov::controller {

asio::awaitable<Result<protocol::Frame>> recv_gateway_answer(
    link::ReadHalf* in, std::chrono::steady_clock::duration wait) {
  auto got = co_await rt::with_timeout(wait, in->read());
  if (!got) {
    // {:g} prints the wait without trailing zeros: 5 s gives "5" and 200 ms gives "0.2".
    const double seconds = std::chrono::duration<double>(wait).count();
    co_return std::unexpected(Error(fmt::format("网关未在 {:g} 秒内应答", seconds), Fault::System));
  }
  // The outer result empty means the wait ran out; this inner one is the read's own failure.
  if (!*got) co_return std::unexpected(link::link_error(got->error()));
  co_return std::move(**got);
}

}  // namespace ov::controller

#include "gateway/server/bridge/bridge_pump.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "gateway/server/bridge/bridge_attach.h"
#include "gateway/server/store_call.h"
#include "log/log.h"
#include "protocol/gateway_payloads.h"
#include "runtime/task.h"
#include "transport/frame_io.h"

namespace ov::gateway {

namespace {

using asio::ip::tcp;
constexpr auto kRelayTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// Buffers the relays of this process move between two of their turns in the runtime's queue,
/// shared out among the relays running: a relay alone moves up to 1 MiB a turn, sixteen or
/// more move one buffer each (as an asynchronous read per buffer did), so that the control
/// connections keep their share of the workers however many bridges are busy.
constexpr std::size_t kBuffersPerTurn = 16;

/// The relays running in this process.
std::atomic<std::size_t>& relays_running() {
  static std::atomic<std::size_t> count{0};
  return count;
}

/// One relay: both sockets, a buffer per direction, the counts and the first error. Both
/// directions run on the relay's strand and move what the kernel holds with non-blocking
/// calls, so that the scheduler sees a direction only at the end of its turn or when its
/// socket makes it wait: an asynchronous read and write per buffer completed on another
/// worker each time, and those wake-ups cost more than the copying.
struct Relay {
  Relay(tcp::socket from_ctrl, tcp::socket from_host)
      : a(std::move(from_ctrl)), b(std::move(from_host)) {
    relays_running().fetch_add(1);
    // A blocking socket would hold a worker inside the copy loop: one that cannot be
    // switched ends the relay at once.
    for (tcp::socket* socket : {&a, &b}) {
      std::error_code ec;
      socket->non_blocking(true, ec);
      if (ec) fail(ec);
    }
  }
  ~Relay() { relays_running().fetch_sub(1); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  tcp::socket a;
  tcp::socket b;
  std::unique_ptr<std::uint8_t[]> buffers = std::make_unique<std::uint8_t[]>(2 * kRelayBufferSize);
  RelayOutcome outcome;

  /// The first error ends the relay: both sockets close, which ends the other direction's
  /// pending or next operation too.
  void fail(const std::error_code& ec) {
    if (outcome.error) return;
    outcome.error = ec;
    std::error_code ignored;
    a.close(ignored);
    b.close(ignored);
  }

  /// Waits until `socket` is ready for `what`; false (the relay failed) when the wait did.
  asio::awaitable<bool> ready(tcp::socket* socket, tcp::socket::wait_type what) {
    auto [ec] = co_await socket->async_wait(what, kRelayTuple);
    if (ec) fail(ec);
    co_return !ec;
  }

  /// Reads what `from` holds into `into`, waiting only while it holds nothing: the count, 0
  /// at the end of its stream, or nullopt once the relay failed.
  asio::awaitable<std::optional<std::size_t>> read_some(tcp::socket* from,
                                                        asio::mutable_buffer into) {
    for (;;) {
      std::error_code ec;
      const std::size_t n = from->read_some(into, ec);
      if (!ec) co_return n;
      if (ec == asio::error::eof) co_return 0;
      if (ec != asio::error::would_block) {
        fail(ec);
        co_return std::nullopt;
      }
      if (!co_await ready(from, tcp::socket::wait_read)) co_return std::nullopt;
    }
  }

  /// Writes all of `bytes` to `to`, waiting only while its send buffer is full, and adds
  /// what went out to `*count`; false once the relay failed.
  asio::awaitable<bool> write_all(tcp::socket* to, asio::const_buffer bytes, std::uint64_t* count) {
    while (bytes.size() > 0) {
      std::error_code ec;
      const std::size_t n = to->write_some(bytes, ec);
      *count += n;
      bytes += n;
      if (ec == asio::error::would_block) {
        if (!co_await ready(to, tcp::socket::wait_write)) co_return false;
      } else if (ec) {
        fail(ec);
        co_return false;
      }
    }
    co_return true;
  }

  /// One direction (a → b when `forward`) until its source ends or anything fails.
  asio::awaitable<void> copy(bool forward) {
    tcp::socket* from = forward ? &a : &b;
    tcp::socket* to = forward ? &b : &a;
    std::uint64_t* count = forward ? &outcome.ctrl_to_host : &outcome.host_to_ctrl;
    const auto buffer =
        asio::buffer(buffers.get() + (forward ? 0 : kRelayBufferSize), kRelayBufferSize);
    for (std::size_t moved = 1;; ++moved) {
      const auto n = co_await read_some(from, buffer);
      if (!n) co_return;
      if (*n == 0) {
        std::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (!co_await write_all(to, asio::buffer(buffer.data(), *n), count)) co_return;
      if (moved >= std::max<std::size_t>(1, kBuffersPerTurn / relays_running().load())) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        moved = 0;
      }
    }
  }
};

}  // namespace

asio::awaitable<RelayOutcome> relay_bytes(tcp::socket a, tcp::socket b) {
  using namespace asio::experimental::awaitable_operators;
  Relay relay(std::move(a), std::move(b));
  co_await (relay.copy(true) && relay.copy(false));
  co_return relay.outcome;
}

asio::awaitable<void> bridge_pump_task(PairedBridge pair, std::shared_ptr<GatewayState> state) {
  const auto log = log::get("ov_gateway");
  const std::uint32_t id = pair.session_id;
  const protocol::Frame ack = protocol::make_frame(protocol::BridgeAttachAck{0});
  bool acknowledged = static_cast<bool>(co_await transport::write_frame(&pair.ctrl.socket, ack));
  if (acknowledged) {
    acknowledged = static_cast<bool>(co_await transport::write_frame(&pair.host.socket, ack));
  }
  pair.ctrl.paired.send();
  pair.host.paired.send();
  if (!acknowledged) {
    log->warn("会话 {} 接线应答写入失败，放弃", id);
    co_await audit(state, "gateway", "session_abort", fmt::format("session {}: 接线失败", id));
    co_return;  // both sockets close with `pair`
  }

  log->info("会话 {} 桥接已接通，透明转发字节（不解析）", id);
  const RelayOutcome outcome =
      co_await relay_bytes(std::move(pair.ctrl.socket), std::move(pair.host.socket));
  std::uint64_t up = outcome.ctrl_to_host;
  std::uint64_t down = outcome.host_to_ctrl;
  std::string reason = "normal";
  if (outcome.error) {
    const std::string text = outcome.error->message();
    log->info("会话 {} 桥接结束（{}）", id, text);
    co_await audit(state, "gateway", "session_end", fmt::format("session {}: {}", id, text));
    up = down = 0;
    reason = "error";
  } else {
    log->info("会话 {} 桥接结束：主控→被控 {}B / 被控→主控 {}B", id, up, down);
    co_await audit(state, "gateway", "session_end",
                   fmt::format("session {}: {}B↑ {}B↓", id, up, down));
  }
  if (state->store) {
    auto end = [id, up, down, reason](const Store& store) {
      (void)store.end_session(id, up, down, reason);
    };
    co_await on_store(state, std::move(end));
  }
}

void spawn_bridge_pump(const asio::any_io_executor& executor, PairedBridge pair,
                       std::shared_ptr<GatewayState> state) {
  (void)rt::spawn(executor, bridge_pump_task(std::move(pair), std::move(state)));
}

}  // namespace ov::gateway

#include "gateway/server/bridge/bridge_pump.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>
#include <memory>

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

/// One relay: both sockets, a buffer per direction, the counts and the first error.
struct Relay {
  Relay(tcp::socket from_ctrl, tcp::socket from_host)
      : a(std::move(from_ctrl)), b(std::move(from_host)) {}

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

  /// One direction (a → b when `forward`) until its source ends or anything fails.
  asio::awaitable<void> copy(bool forward) {
    tcp::socket& from = forward ? a : b;
    tcp::socket& to = forward ? b : a;
    std::uint64_t& count = forward ? outcome.ctrl_to_host : outcome.host_to_ctrl;
    const auto buffer =
        asio::buffer(buffers.get() + (forward ? 0 : kRelayBufferSize), kRelayBufferSize);
    for (;;) {
      auto [read_ec, n] = co_await from.async_read_some(buffer, kRelayTuple);
      if (read_ec == asio::error::eof) {
        std::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (read_ec) {
        fail(read_ec);
        co_return;
      }
      auto [write_ec, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), kRelayTuple);
      count += written;
      if (write_ec) {
        fail(write_ec);
        co_return;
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

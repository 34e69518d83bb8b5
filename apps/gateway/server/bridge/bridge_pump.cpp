#include "gateway/server/bridge/bridge_pump.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "gateway/server/bridge/bridge_attach.h"
#include "gateway/server/session_history.h"
#include "log/log.h"
#include "platform/process/broken_pipes.h"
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

std::error_code last_error() { return {errno, std::system_category()}; }

/// A pipe a direction's bytes pass through inside the kernel; both ends closed with it.
struct KernelPipe {
  KernelPipe() = default;
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;
  ~KernelPipe() {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  /// Makes the pipe, sized kRelayBufferSize; false when the system could not.
  bool open() {
    if (::pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC) != 0) return false;
    (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kRelayBufferSize));
    return true;
  }
  int read_end() const { return ends[0]; }
  int write_end() const { return ends[1]; }

  std::array<int, 2> ends{-1, -1};
};

/// One relay: both sockets, a pipe or a buffer per direction, the counts and the first
/// error. Both directions run on the relay's strand and move what the kernel holds with
/// non-blocking calls, so that the scheduler sees a direction only at the end of its turn or
/// when its socket makes it wait: an asynchronous read and write per buffer completed on
/// another worker each time, and those wake-ups cost more than the moving.
struct Relay {
  Relay(tcp::socket from_ctrl, tcp::socket from_host, RelayRoad road,
        const std::shared_ptr<admission::Ledger>& descriptors, std::shared_ptr<RelayProgress> shown)
      : a(std::move(from_ctrl)), b(std::move(from_host)), progress(std::move(shown)) {
    relays_running().fetch_add(1);
    // A blocking socket would hold a worker inside the copy loop: one that cannot be
    // switched ends the relay at once.
    for (tcp::socket* socket : {&a, &b}) {
      std::error_code ec;
      socket->non_blocking(true, ec);
      if (ec) fail(ec);
    }
    if (road == RelayRoad::kernel) {
      if (descriptors) places = descriptors->hold_descriptors(kRelayPipeDescriptors);
      if (places || !descriptors) {
        pipes = std::make_unique<std::array<KernelPipe, 2>>();
        if ((*pipes)[0].open() && (*pipes)[1].open()) {
          // splice(2) into a socket whose peer has gone raises SIGPIPE (it takes no
          // MSG_NOSIGNAL): the relay wants the EPIPE instead. The gateway's run has done this
          // already; a gateway started without it (in a test's process) has not.
          platform::ignore_broken_pipes();
        } else {
          pipes.reset();
          places.reset();
        }
      }
    }
    if (!pipes) buffers = std::make_unique<std::uint8_t[]>(2 * kRelayBufferSize);
  }
  ~Relay() { relays_running().fetch_sub(1); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  tcp::socket a;
  tcp::socket b;
  /// The kernel road's pipes (a → b, then b → a) and their places in the listener's counts;
  /// none on the copy road.
  std::unique_ptr<std::array<KernelPipe, 2>> pipes;
  std::optional<admission::DescriptorHold> places;
  /// The copy road's buffers.
  std::unique_ptr<std::uint8_t[]> buffers;
  RelayOutcome outcome;
  /// Follows the counts for those who look while the relay runs; may be null.
  std::shared_ptr<RelayProgress> progress;

  /// What the stall watch sees of a direction (a → b first).
  struct Flow {
    /// Bytes it has read and not yet delivered.
    bool holding = false;
    /// Its source's stream has ended and the end was passed on.
    bool ended = false;
  };
  std::array<Flow, 2> flows;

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

  /// Moves what `from` holds into `pipe`, waiting only while it holds nothing: the count, 0
  /// at the end of its stream, or nullopt once the relay failed. The pipe is empty here.
  asio::awaitable<std::optional<std::size_t>> splice_in(tcp::socket* from, const KernelPipe* pipe) {
    for (;;) {
      const ssize_t n = ::splice(from->native_handle(), nullptr, pipe->write_end(), nullptr,
                                 kRelayBufferSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        fail(last_error());
        co_return std::nullopt;
      }
      if (!co_await ready(from, tcp::socket::wait_read)) co_return std::nullopt;
    }
  }

  /// Moves the `held` bytes of `pipe` to `to`, waiting only while its send buffer is full,
  /// and adds what went out to `*count`; false once the relay failed.
  asio::awaitable<bool> splice_out(const KernelPipe* pipe, tcp::socket* to, std::size_t held,
                                   std::uint64_t* count) {
    while (held > 0) {
      const ssize_t n = ::splice(pipe->read_end(), nullptr, to->native_handle(), nullptr, held,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        *count += static_cast<std::size_t>(n);
        held -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        if (!co_await ready(to, tcp::socket::wait_write)) co_return false;
      } else {
        fail(n == 0 ? std::make_error_code(std::errc::broken_pipe) : last_error());
        co_return false;
      }
    }
    co_return true;
  }

  /// Between two turns in the runtime's queue a direction moves its share of
  /// kBuffersPerTurn buffers; true when this `moved` one ends its turn.
  static bool turn_over(std::size_t moved) {
    return moved >= std::max<std::size_t>(1, kBuffersPerTurn / relays_running().load());
  }

  /// The copy road's buffer of a direction.
  asio::mutable_buffer buffer(bool forward) const {
    return asio::buffer(buffers.get() + (forward ? 0 : kRelayBufferSize), kRelayBufferSize);
  }

  /// One direction (a → b when `forward`) until its source ends or anything fails.
  asio::awaitable<void> move(bool forward) {
    tcp::socket* from = forward ? &a : &b;
    tcp::socket* to = forward ? &b : &a;
    std::uint64_t* count = forward ? &outcome.ctrl_to_host : &outcome.host_to_ctrl;
    const KernelPipe* pipe = pipes ? &(*pipes)[forward ? 0 : 1] : nullptr;
    Flow& flow = flows[forward ? 0 : 1];
    for (std::size_t moved = 1;; ++moved) {
      const auto n = pipe != nullptr ? co_await splice_in(from, pipe)
                                     : co_await read_some(from, buffer(forward));
      if (!n) co_return;
      if (*n == 0) {
        std::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
        flow.ended = true;
        co_return;
      }
      flow.holding = true;
      const bool delivered =
          pipe != nullptr ? co_await splice_out(pipe, to, *n, count)
                          : co_await write_all(to, asio::buffer(buffer(forward).data(), *n), count);
      if (progress) {
        (forward ? progress->ctrl_to_host : progress->host_to_ctrl)
            .store(*count, std::memory_order_relaxed);
      }
      if (!delivered) co_return;
      flow.holding = false;
      if (turn_over(moved)) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        moved = 0;
      }
    }
  }

  /// Ends the relay as stalled once a direction has moved nothing for `limit` while it
  /// waits: it holds bytes its destination does not take (a reader that does not read, a
  /// far end gone), or the other direction has ended and this one stays silent (a side that
  /// closed while its partner never answers the end). A quiet relay with nothing waiting
  /// stays. Looks every quarter of `limit`; returns once it ended the relay or was cancelled.
  asio::awaitable<void> watch_stalls(std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto look = std::max<Clock::duration>(limit / 4, std::chrono::milliseconds(10));
    // Per direction: its count and whether it waited at the last look, and since which look
    // it has waited without moving (never before the wait began, so never early).
    std::array<std::uint64_t, 2> counts{};
    std::array<bool, 2> waited{};
    std::array<Clock::time_point, 2> waiting_since{};
    for (;;) {
      timer.expires_after(look);
      if (auto [ec] = co_await timer.async_wait(kRelayTuple); ec || outcome.error) co_return;
      const Clock::time_point now = Clock::now();
      const bool half_closed = flows[0].ended || flows[1].ended;
      for (std::size_t i = 0; i < 2; ++i) {
        const std::uint64_t count = i == 0 ? outcome.ctrl_to_host : outcome.host_to_ctrl;
        const bool waiting = !flows[i].ended && (flows[i].holding || half_closed);
        if (!waiting || !waited[i] || count != counts[i]) {
          counts[i] = count;
          waiting_since[i] = now;
        } else if (now - waiting_since[i] >= limit) {
          outcome.stalled = true;
          fail(std::make_error_code(std::errc::timed_out));
          co_return;
        }
        waited[i] = waiting;
      }
    }
  }
};

}  // namespace

asio::awaitable<RelayOutcome> relay_bytes(tcp::socket a, tcp::socket b, RelayRoad road,
                                          std::shared_ptr<admission::Ledger> descriptors,
                                          std::chrono::steady_clock::duration stall_limit,
                                          std::shared_ptr<RelayProgress> progress) {
  using namespace asio::experimental::awaitable_operators;
  Relay relay(std::move(a), std::move(b), road, descriptors, std::move(progress));
  // The watch is cancelled once both directions have ended; a stall it finds ends them.
  co_await ((relay.move(true) && relay.move(false)) || relay.watch_stalls(stall_limit));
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
    std::optional<AuditEntry> row =
        AuditEntry{"gateway", "session_abort", fmt::format("session {}: 接线失败", id)};
    co_await end_session_record(state, id, kAbortedEndReason, 0, 0, std::move(row));
    co_return;  // both sockets close with `pair`
  }

  log->info("会话 {} 桥接已接通，透明转发字节（不解析）", id);
  const RelayRegistry::Entry running = state->relays.add(id);
  const RelayOutcome outcome = co_await relay_bytes(
      std::move(pair.ctrl.socket), std::move(pair.host.socket), RelayRoad::kernel,
      state->connections, state->timing.bridge_stall, running.progress());
  if (outcome.error) {
    const std::string text =
        outcome.stalled
            ? fmt::format("停滞：{} 秒无进展", std::chrono::duration_cast<std::chrono::seconds>(
                                                   state->timing.bridge_stall)
                                                   .count())
            : outcome.error->message();
    log->info("会话 {} 桥接结束（{}）", id, text);
    std::optional<AuditEntry> row =
        AuditEntry{"gateway", "session_end", fmt::format("session {}: {}", id, text)};
    // A stall ends a bridge that carried its bytes until then: they are recorded.
    if (outcome.stalled) {
      co_await end_session_record(state, id, kStalledEndReason, outcome.ctrl_to_host,
                                  outcome.host_to_ctrl, std::move(row));
    } else {
      co_await end_session_record(state, id, "error", 0, 0, std::move(row));
    }
  } else {
    const std::uint64_t up = outcome.ctrl_to_host;
    const std::uint64_t down = outcome.host_to_ctrl;
    log->info("会话 {} 桥接结束：主控→被控 {}B / 被控→主控 {}B", id, up, down);
    std::optional<AuditEntry> row =
        AuditEntry{"gateway", "session_end", fmt::format("session {}: {}B↑ {}B↓", id, up, down)};
    co_await end_session_record(state, id, "normal", up, down, std::move(row));
  }
}

void spawn_bridge_pump(const asio::any_io_executor& executor, PairedBridge pair,
                       std::shared_ptr<GatewayState> state) {
  (void)rt::spawn(executor, bridge_pump_task(std::move(pair), std::move(state)));
}

}  // namespace ov::gateway

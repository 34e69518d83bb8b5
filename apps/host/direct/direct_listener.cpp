#include "host/direct/direct_listener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "host/direct/connection_limits.h"
#include "host/direct/direct_connection.h"
#include "host/direct/tcp_address.h"
#include "log/log.h"
#include "log/throttle.h"
#include "runtime/sleep.h"
#include "runtime/task.h"

namespace ov::host {

namespace {

using asio::ip::tcp;

/// How long the listener waits before it looks again: after a transient accept error, and
/// while it holds back because its connections use every descriptor it may. Long enough
/// that nothing spins, short enough that a freed descriptor is used soon.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

/// Accept errors that say the listening socket itself is unusable; retrying cannot help.
/// Everything else (EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPERM, EPROTO, network
/// errors of the pending connection, ...) concerns one attempt and is retried.
bool is_fatal_accept_error(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT: return true;
    default: return false;
  }
}

std::error_code bind_listener(tcp::acceptor& acceptor, std::uint16_t port) {
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

/// The listener's lines about its own trouble, each said once per episode: a transient
/// accept error until an accept succeeds, the pause until the listener accepts again. A
/// stream of failing attempts is one line, not one per attempt.
class ListenerNotes {
 public:
  explicit ListenerNotes(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

  void accept_failed(const std::error_code& ec) {
    if (ec == last_error_) return;
    last_error_ = ec;
    log_->warn("直连监听接受连接失败（{}），稍后重试", ec.message());
  }
  void paused(const ConnectionCounts& counts) {
    if (paused_) return;
    paused_ = true;
    log_->warn(
        "直连监听暂停接受新连接：已有 {} 个连接，文件描述符将近用尽（上限 {}），待连接关闭后继续",
        counts.open(), counts.bounds().open);
  }
  void accepted() {
    last_error_.clear();
    if (std::exchange(paused_, false)) log_->info("直连监听恢复接受新连接");
  }
  /// A connection closed at once because too many are in their handshake: at most one line
  /// per second, counting the ones closed silently since.
  void refused(const ConnectionCounts& counts) {
    if (auto held_back = refusals_.admit()) {
      log_->warn("直连握手中的连接已达上限 {}，新连接立即关闭（上一条以来另有 {} 个）",
                 counts.bounds().handshaking, *held_back);
    }
  }

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::error_code last_error_;
  bool paused_ = false;
  log::Throttle refusals_{std::chrono::seconds(1)};
};

/// The listener's end: in relay mode the run goes on over the gateway, so it is a warning
/// there; the error says what failed either way.
Error listener_failed(const HostConfig& config, const std::error_code& ec) {
  if (config.relay) {
    ov::log::get("ov_host")->warn("直连监听启动失败（仅网关链路可用）：{}", ec.message());
  }
  return Error(fmt::format("直连监听启动失败（TCP {}）：{}", config.listen_port, ec.message()));
}

}  // namespace

asio::awaitable<Result<void>> direct_listener_task(std::shared_ptr<const HostConfig> config,
                                                   std::shared_ptr<HostState> state,
                                                   ListeningReport on_listening) {
  const auto log = ov::log::get("ov_host");
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  if (auto ec = bind_listener(acceptor, config->listen_port)) {
    co_return std::unexpected(listener_failed(*config, ec));
  }
  std::error_code ec;
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  log->info("直连监听 0.0.0.0:{}（TCP）", port);
  auto counter = std::make_shared<DirectSessionCounter>(1);
  // Measured once the listening socket is open: what the process holds besides connections.
  const auto counts = ConnectionCounts::create(current_connection_bounds());
  ListenerNotes notes(log);
  if (on_listening) on_listening(port);

  for (;;) {
    if (counts->full()) {
      // Holding back leaves new connections in the kernel's queue until one of ours ends,
      // where an accept would fail with EMFILE and be retried for nothing.
      notes.paused(*counts);
      co_await rt::sleep_for(kAcceptRetryPause);
      continue;
    }
    tcp::endpoint peer;
    auto [accept_error, socket] =
        co_await acceptor.async_accept(peer, asio::experimental::as_tuple(asio::use_awaitable));
    if (accept_error == asio::error::operation_aborted) co_return Result<void>();
    if (accept_error) {
      if (is_fatal_accept_error(accept_error)) {
        co_return std::unexpected(listener_failed(*config, accept_error));
      }
      notes.accept_failed(accept_error);
      co_await rt::sleep_for(kAcceptRetryPause);
      continue;
    }
    notes.accepted();
    std::optional<ConnectionTicket> ticket = counts->admit();
    if (!ticket) {
      // It has proved nothing, and half the descriptors serve peers that have proved
      // nothing yet: closed at once, before a byte is read.
      std::error_code ignored;
      socket.close(ignored);
      notes.refused(*counts);
      continue;
    }
    log->info("接受直连接入：{}", to_socket_address(peer).to_string());
    state->own_task(rt::spawn(executor, handle_direct_connection(std::move(socket), config, state,
                                                                 counter, std::move(*ticket))));
  }
}

}  // namespace ov::host

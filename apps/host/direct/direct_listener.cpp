#include "host/direct/direct_listener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "admission/ledger.h"
#include "admission/listener_notes.h"
#include "host/direct/direct_connection.h"
#include "host/direct/tcp_address.h"
#include "log/log.h"
#include "log/throttle.h"
#include "runtime/abort_latch.h"
#include "runtime/sleep.h"
#include "runtime/task.h"

namespace ov::host {

namespace {

using asio::ip::tcp;

/// How long the listener waits before it looks again: after a transient accept error, and
/// while it holds back because its connections use every descriptor it may. Long enough
/// that nothing spins, short enough that a freed descriptor is used soon.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

/// Acceptance lines written in full each minute before they are counted instead.
constexpr std::size_t kAcceptedLines = 20;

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

/// The listener's lines about its own trouble.
constexpr admission::ListenerTexts kListenerTexts{
    .accept_failed = "直连监听接受连接失败（{}），稍后重试",
    .paused =
        "直连监听暂停接受新连接：已有 {} 个连接，文件描述符将近用尽（上限 {}），待连接关闭后继续",
    .resumed = "直连监听恢复接受新连接",
    .refused = "直连握手中的连接已达上限 {}，新连接立即关闭（上一条以来另有 {} 个）",
    .refused_source = "直连来自 {} 的握手中连接已达上限 {}，新连接立即关闭（上一条以来另有 {} 个）",
    .refused_source_places =
        "直连来自 {} 的连接已达上限 {}，新连接立即关闭（上一条以来另有 {} 个）",
    .refused_site =
        "直连来自网段 {} 的握手中连接已达上限 {}，新连接立即关闭（上一条以来另有 {} 个）",
    .displaced =
        "直连握手中的连接已达上限 {}，新连接取代握手中连接最多的网段中连接最多的来源中最早"
        "的一个（上一条以来另有 {} 个）",
    .displaced_site =
        "直连来自网段 {} 的握手中连接已达上限 {}，新连接取代该网段中连接最多的来源中"
        "最早的一个（上一条以来另有 {} 个）",
    // The direct listener takes no host on trust; the text is there for completeness.
    .displaced_trusted =
        "直连来自 {} 的握手中连接已达上限 {}，新连接取代该来源最早的一个（上一条"
        "以来另有 {} 个）",
};

/// The listener's end: in relay mode the run goes on over the gateway, so it is a warning
/// there; the error says what failed either way. A port already taken is most often another
/// host of ours, which the user should hear rather than the system's words.
Error listener_failed(const HostConfig& config, const std::error_code& ec) {
  const bool taken = ec == asio::error::address_in_use;
  const std::string in_use =
      fmt::format("TCP {} 已被占用：可能已有另一个被控端（或其他程序）在运行", config.listen_port);
  if (config.relay) {
    ov::log::get("ov_host")->warn("直连监听启动失败（仅网关链路可用）：{}",
                                  taken ? in_use : ec.message());
  }
  if (taken) return Error(in_use);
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
  const auto ledger = admission::Ledger::create(
      config->direct_bounds.value_or(admission::current_connection_bounds()));
  state->set_direct_ledger(ledger);
  admission::ListenerNotes notes(log, kListenerTexts);
  // Anyone can connect: under a flood the line per connection becomes one a minute.
  ov::log::BurstThrottle accepted_lines(kAcceptedLines, std::chrono::minutes(1));
  if (on_listening) on_listening(port);

  for (;;) {
    if (ledger->full()) {
      // Holding back leaves new connections in the kernel's queue until one of ours ends,
      // where an accept would fail with EMFILE and be retried for nothing.
      notes.paused(*ledger);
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
    // It has proved nothing, and its source or site holds all the places (or all the
    // unproven ones) it may: closed at once, before a byte is read (with the socket).
    auto admitted = admission::admit_connection(*ledger, peer.address(), notes);
    if (!admitted) continue;
    if (const auto held = accepted_lines.admit(); held && *held == 0) {
      log->info("接受直连接入：{}", to_socket_address(peer).to_string());
    } else if (held) {
      log->info("接受直连接入：{}（此前另有 {} 个接入未逐条记录）",
                to_socket_address(peer).to_string(), *held);
    }
    // A displaced stranger ends whatever it is doing in its handshake: its task is aborted.
    auto task = rt::spawn(executor, handle_direct_connection(std::move(socket), config, state,
                                                             counter, std::move(admitted->place)));
    admitted->end.attach(task);
    state->own_task(std::move(task));
  }
}

}  // namespace ov::host

#include "gateway/server/gateway_server.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "admission/listener_notes.h"
#include "base/free_memory.h"
#include "gateway/server/failure_audit_rows.h"
#include "gateway/server/memory_return.h"
#include "gateway/server/registry_lifecycle.h"
#include "gateway/server/session_history.h"
#include "log/log.h"
#include "runtime/sleep.h"

namespace ov::gateway {

namespace {

using asio::ip::tcp;
constexpr auto kAcceptTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// A console line on standard output, flushed at once.
void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

/// The accept loop's lines about its own trouble.
constexpr admission::ListenerTexts kListenerTexts{
    .accept_failed = "accept 失败: {}",
    .paused = "网关暂停接受新连接：已有 {} 个连接，文件描述符将近用尽（上限 {}），待连接关闭后继续",
    .resumed = "网关恢复接受新连接",
    .refused = "未认证的连接已达上限 {}，新连接直接关闭（上一条以来另有 {} 个）",
    .refused_source = "来自 {} 的未认证连接已达上限 {}，新连接直接关闭（上一条以来另有 {} 个）",
    .refused_source_places = "来自 {} 的连接已达上限 {}，新连接直接关闭（上一条以来另有 {} 个）",
    .refused_site = "来自网段 {} 的未认证连接已达上限 {}，新连接直接关闭（上一条以来另有 {} 个）",
    .displaced =
        "未认证的连接已达上限 {}，新连接取代未认证连接最多的网段中未认证连接最多的来源中最早的"
        "一个（上一条以来另有 {} 个）",
    .displaced_site =
        "来自网段 {} 的未认证连接已达上限 {}，新连接取代该网段中未认证连接最多的来源中最早的一个"
        "（上一条以来另有 {} 个）",
    .displaced_trusted =
        "来自 {} 的未认证连接已达上限 {}，新连接取代该来源最早一个首次注册的设备连接（设备重连后"
        "即凭已记录的密钥认证；上一条以来另有 {} 个）",
};

}  // namespace

Result<RunningGateway> start_gateway(const asio::any_io_executor& executor,
                                     const tcp::endpoint& bind, GatewaySetup setup) {
  auto listener = std::make_shared<tcp::acceptor>(executor);
  std::error_code ec;
  listener->open(bind.protocol(), ec);
  if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(bind, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) return std::unexpected(Error(ec.message()));

  RunningGateway running{
      std::make_shared<GatewayState>(std::move(setup)), local, rt::TaskSet(), {}};
  if (running.state->store) {
    auto next_id = resume_session_history(*running.state->store);
    if (!next_id) return std::unexpected(std::move(next_id.error()));
    running.state->next_session_id = *next_id;
  }
  running.tasks.spawn(executor, accept_loop_task(listener, running.state));
  running.tasks.spawn(executor, heartbeat_reaper_task(running.state));
  running.tasks.spawn(executor, memory_return_task(running.state->connections,
                                                   running.state->timing.memory_return));
  running.failure_audit = rt::spawn(executor, failure_audit_task(running.state));
  running.tasks.share(running.failure_audit);
  return running;
}

asio::awaitable<void> accept_loop_task(std::shared_ptr<tcp::acceptor> listener,
                                       std::shared_ptr<GatewayState> state) {
  const auto executor = co_await asio::this_coro::executor;
  admission::ListenerNotes notes(log::get("ov_gateway"), kListenerTexts);
  admission::Ledger& ledger = *state->connections;
  for (;;) {
    if (ledger.full()) {
      // Holding back leaves new connections in the kernel's queue until one of ours ends,
      // where an accept would fail with EMFILE and be retried for nothing.
      notes.paused(ledger);
      co_await rt::sleep_for(state->timing.accept_retry);
      continue;
    }
    auto [ec, socket] = co_await listener->async_accept(kAcceptTuple);
    // Cancelled: the server is stopping, which is no failure.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      notes.accept_failed(ec);
      co_await rt::sleep_for(state->timing.accept_retry);
      continue;
    }
    notes.accepted();
    std::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone already; the socket closes here
    // Its source or site holds all it may, or every unauthenticated place is taken by
    // connections that cannot be displaced: closed before a byte is read (with the socket).
    auto admitted = admission::admit_connection(ledger, peer.address(), notes);
    if (!admitted) continue;
    // A displaced connection ends whatever it is doing (reading, in a sign-in delay, queued
    // for a password check, in a store call): its task is aborted and unwinds at once.
    admitted->end.attach(rt::spawn(
        executor, connection_task(std::move(socket), peer, state, std::move(admitted->place))));
  }
}

asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer,
                                      std::shared_ptr<GatewayState> state,
                                      admission::LedgerPlace place) {
  auto handled = co_await handle_gateway_connection(std::move(socket), peer, std::move(state),
                                                    std::move(place));
  if (!handled) log::get("ov_gateway")->debug("连接处理结束: {}", handled.error().display());
}

asio::awaitable<Result<void>> gateway_main_future(tcp::endpoint bind, GatewaySetup setup) {
  // A flood of sign-ins leaves their large blocks in the blocking pool's arenas otherwise.
  return_large_blocks_at_once();
  const auto log = log::get("ov_gateway");
  const auto executor = co_await asio::this_coro::executor;
  const bool with_store = setup.store != nullptr;
  const bool builtin = setup.builtin_pass_phrase;
  // The connection bounds come from the descriptor limit: the hard one, not a shell's default.
  const std::size_t descriptors = admission::raise_descriptor_limit();
  auto running = start_gateway(executor, bind, std::move(setup));
  if (!running) co_return std::unexpected(std::move(running.error()));
  const std::string local = fmt::format("{}", observed_address(running->local));

  log->info("网关已启动，监听 {}{}", local, with_store ? "（管理面已启用）" : "");
  const admission::ConnectionBounds& bounds = running->state->connections->bounds();
  log->info(
      "连接上限 {}（文件描述符上限 {}），每个来源 {}；未认证连接上限 {}，每个网段 {}，每个来源 {}",
      bounds.open, descriptors, bounds.per_source, bounds.unproven, bounds.unproven_per_site,
      bounds.unproven_per_source);
  if (builtin && !running->local.address().is_loopback()) {
    log->warn(
        "正在使用内置共享口令且监听 {}（非回环地址）：知道该口令者即可注册设备并以管理员身份连接，"
        "请用 --token-pass 设置自己的口令",
        local);
  }
  // Ctrl+C is caught before the banner invites it: a signal in between would end the process
  // unflushed.
  asio::signal_set interrupt(executor);
  std::error_code ec;
  interrupt.add(SIGINT, ec);
  if (ec) co_return std::unexpected(Error(ec.message()));
  print_line(fmt::format("ov-gateway 运行中: {}（Ctrl+C 退出）", local));

  auto [waited, signal] = co_await interrupt.async_wait(kAcceptTuple);
  if (waited) co_return std::unexpected(Error(waited.message()));
  print_line("收到退出信号，关闭");
  co_await stop_gateway(&*running);
  co_return Result<void>{};
}

asio::awaitable<void> stop_gateway(RunningGateway* running) {
  GatewayState& state = *running->state;
  // The audit's task ends first, at one of its waits: what it has taken is then either in a
  // write queued to the store writer, which its stop writes with the caller gone, or not yet
  // taken, for the flush below. Running on, it could take summaries that the stopped writer
  // would refuse.
  rt::Task<void> audit = std::exchange(running->failure_audit, {});
  if (audit) {
    audit.abort();
    (void)co_await audit.join();
  }
  // What is queued for the store, and the devices' last-seen times, go first: the rows the
  // stop writes below come after them, and writes asked for later fail.
  if (state.store_writer) state.store_writer->stop();
  // Failures counted since the last summaries still get their rows.
  flush_failure_audit(state);
  // The sessions this stop ends are ended by this run, not labelled by the next one.
  end_sessions_at_stop(state);
}

}  // namespace ov::gateway

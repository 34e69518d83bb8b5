#include "gateway/server/gateway_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "gateway/server/failure_audit_rows.h"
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

/// At most one warning a second about connections turned away.
class RefusalWarning {
 public:
  void note(std::size_t bound) {
    const auto now = Clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    log::get("ov_gateway")->warn("等待首帧的连接已达上限 {}，新连接直接关闭", bound);
  }

 private:
  Clock::time_point last_{};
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

  RunningGateway running{std::make_shared<GatewayState>(std::move(setup)), local, rt::TaskSet()};
  if (running.state->store) {
    running.state->next_session_id = resume_session_history(*running.state->store);
  }
  running.tasks.spawn(executor, accept_loop_task(listener, running.state));
  running.tasks.spawn(executor, heartbeat_reaper_task(running.state));
  if (running.state->store) running.tasks.spawn(executor, failure_audit_task(running.state));
  return running;
}

asio::awaitable<void> accept_loop_task(std::shared_ptr<tcp::acceptor> listener,
                                       std::shared_ptr<GatewayState> state) {
  const auto log = log::get("ov_gateway");
  const auto executor = co_await asio::this_coro::executor;
  RefusalWarning refusals;
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(kAcceptTuple);
    if (ec) {
      log->warn("accept 失败: {}", ec.message());
      co_await rt::sleep_for(state->timing.accept_retry);
      continue;
    }
    std::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone already; the socket closes here
    std::optional<FirstFrameSlot> slot = FirstFrameSlot::take(state);
    if (!slot) {
      refusals.note(state->limits.awaiting_first_frame);
      continue;
    }
    (void)rt::spawn(executor, connection_task(std::move(socket), peer, state, std::move(*slot)));
  }
}

asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer,
                                      std::shared_ptr<GatewayState> state, FirstFrameSlot slot) {
  auto handled = co_await handle_gateway_connection(std::move(socket), peer, std::move(state),
                                                    std::move(slot));
  if (!handled) log::get("ov_gateway")->debug("连接处理结束: {}", handled.error().display());
}

asio::awaitable<Result<void>> gateway_main_future(tcp::endpoint bind, GatewaySetup setup) {
  const auto log = log::get("ov_gateway");
  const auto executor = co_await asio::this_coro::executor;
  const bool with_store = setup.store != nullptr;
  const bool builtin = setup.builtin_pass_phrase;
  auto running = start_gateway(executor, bind, std::move(setup));
  if (!running) co_return std::unexpected(std::move(running.error()));
  const std::string local = fmt::format("{}", observed_address(running->local));

  log->info("网关已启动，监听 {}{}", local, with_store ? "（管理面已启用）" : "");
  if (builtin && !running->local.address().is_loopback()) {
    log->warn(
        "正在使用内置共享口令且监听 {}（非回环地址）：知道该口令者即可注册设备并以管理员身份连接，"
        "请用 --token-pass 设置自己的口令",
        local);
  }
  print_line(fmt::format("ov-gateway 运行中: {}（Ctrl+C 退出）", local));

  asio::signal_set interrupt(executor);
  std::error_code ec;
  interrupt.add(SIGINT, ec);
  if (ec) co_return std::unexpected(Error(ec.message()));
  auto [waited, signal] = co_await interrupt.async_wait(kAcceptTuple);
  if (waited) co_return std::unexpected(Error(waited.message()));
  print_line("收到退出信号，关闭");
  // Failures counted since the last summaries still get their rows.
  flush_failure_audit(*running->state);
  co_return Result<void>{};
}

}  // namespace ov::gateway

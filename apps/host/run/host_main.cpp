#include "host/run/host_main.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/peer_text.h"
#include "capture/capturer.h"
#include "crypto/hash.h"
#include "host/direct/direct_listener.h"
#include "host/direct/discovery_responder.h"
#include "host/gateway/gateway_signalling.h"
#include "host/session/stranger_warnings.h"
#include "host/state/credentials.h"
#include "host/state/host_state.h"
#include "identity/host_identity.h"
#include "log/log.h"
#include "platform/dpi_awareness.h"
#include "platform/firewall.h"
#include "runtime/blocking.h"
#include "runtime/oneshot.h"
#include "runtime/sleep.h"
#include "runtime/task_set.h"

namespace ov::host {

namespace {

/// Installs the identity file's credentials at start-up, when it can be read.
void load_identity_at_start(const std::filesystem::path& path, const HostConfig& config,
                            HostState& state) {
  const auto log = log::get("ov_host");
  auto loaded = identity::HostIdentity::load(path);
  if (!loaded) {
    log->warn("host.json 初载失败（{}）：{}", path.string(), loaded.error().display());
    return;
  }
  if (!*loaded) {
    log->warn("host.json 尚不存在（{}），等待首启创建后热载", path.string());
    return;
  }
  const identity::HostIdentity& identity = **loaded;
  const std::uint64_t epoch_in_force = 1;
  if (identity.cred_epoch > epoch_in_force) {
    // No session or token exists yet, so this revokes nothing: it installs the file's
    // digest under its epoch and writes the audit line. It runs before apply_identity,
    // which would install the same digest and epoch first and so leave the reload (and
    // its audit line) nothing to do; the resulting state is the same either way.
    auto file_key = identity.device_key();
    const Bytes32 digest = file_key ? crypto::sha256(ByteView(*file_key))
                                    : crypto::sha256(ByteView(config.key.bytes()));
    if (file_key) crypto::wipe(*file_key);
    reload_credentials(state, digest, identity.cred_epoch);
  }
  state.apply_identity(identity);
}

/// The run's error once its direct listener, the only way in, has ended.
Error direct_listener_end(const std::expected<Result<void>, rt::JoinError>& joined) {
  Error cause("直连监听意外结束");
  if (!joined) {
    cause = Error::from(joined.error());
  } else if (!*joined) {
    cause = joined->error();
  }
  return cause.context("直连模式下被控端无法被连接");
}

/// Says once, at start, when this host has no screen it can capture: every stream would
/// then end before its first picture. Looked at on the blocking pool, so that a display
/// that never answers holds no worker.
void warn_when_no_screen(const asio::any_io_executor& executor) {
  rt::post_blocking(executor, [] {
    const auto size = capture::screen_size();
    if (size) return;
    const char* display = std::getenv("DISPLAY");
    log::get("ov_host")->warn("无法捕获屏幕（DISPLAY={}）：{}；控制端收流将收不到画面",
                              display != nullptr && *display != '\0' ? printable_peer_text(display)
                                                                     : std::string("未设置"),
                              size.error().display());
  });
}

/// How often the run's end looks whether its sessions have closed.
constexpr auto kSessionsEndPoll = std::chrono::milliseconds(20);

/// The orderly end of a run whose run task is already aborted.
asio::awaitable<void> end_host_run(std::shared_ptr<HostState> state, int signal_number) {
  const auto log = log::get("ov_host");
  const std::size_t told = state->end_sessions(kHostExitReason);
  log->info("收到退出信号 {}，停止接入并结束 {} 个会话", signal_number, told);
  co_await close_host_run(std::move(state));
  log->info("主机已退出");
}

}  // namespace

asio::awaitable<void> close_host_run(std::shared_ptr<HostState> state) {
  const auto deadline = std::chrono::steady_clock::now() + kSessionsEndLimit;
  while (state->tasks_running() > 0 && std::chrono::steady_clock::now() < deadline) {
    co_await rt::sleep_for(kSessionsEndPoll);
  }
  state->abort_tasks();
  // Joins threads: never on a runtime worker.
  auto stop = [state] { state->stop_streams(); };
  co_await rt::spawn_blocking(std::move(stop));
}

asio::awaitable<Result<void>> host_main_until_signal(HostConfig config,
                                                     std::optional<ReloadSignal> reload_signal) {
  using asio::experimental::awaitable_operators::operator||;
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  auto state = HostState::create(config.device_id, config.bitrate_kbps, config.allow_control);
  rt::AbortOnDrop<Result<void>> run(
      rt::spawn(executor, host_main_future(std::move(config), std::move(reload_signal), state)));
  auto ended = co_await (signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                         run.join());
  if (ended.index() == 1) {
    // The run failed by itself (a direct-mode host that cannot listen).
    co_await close_host_run(std::move(state));
    auto& joined = std::get<1>(ended);
    if (joined && !*joined) co_return std::unexpected(std::move(joined->error()));
    co_return std::unexpected(Error("被控端运行意外结束"));
  }
  const auto [ec, signal_number] = std::get<0>(ended);
  run.abort();
  co_await end_host_run(std::move(state), ec ? 0 : signal_number);
  co_return Result<void>();
}

asio::awaitable<Result<void>> host_main_future(HostConfig config,
                                               std::optional<ReloadSignal> reload_signal) {
  auto state = HostState::create(config.device_id, config.bitrate_kbps, config.allow_control);
  co_return co_await host_main_future(std::move(config), std::move(reload_signal),
                                      std::move(state));
}

asio::awaitable<Result<void>> host_main_future(HostConfig config,
                                               std::optional<ReloadSignal> reload_signal,
                                               std::shared_ptr<HostState> state,
                                               ListeningReports reports) {
  const auto log = log::get("ov_host");
  const auto executor = co_await asio::this_coro::executor;

  platform::enable_per_monitor_dpi();
  platform::ensure_firewall_rules(config.listen_port, config.discovery_port);

  auto shared = std::make_shared<const HostConfig>(std::move(config));
  log->info("被控模式：{}",
            state->control_allowed() ? "可被操作（键鼠注入开）" : "只转画面（键鼠注入关）");
  state->set_long_term_key(crypto::sha256(ByteView(shared->key.bytes())), 1);
  state->set_identity_path(shared->identity_path);
  warn_when_no_screen(executor);

  // Aborted with this task: dropping the run stops watcher, listener and responder at once.
  rt::TaskSet tasks;
  if (shared->identity_path) {
    load_identity_at_start(*shared->identity_path, *shared, *state);
    tasks.spawn(executor, host_json_watcher_task(*shared->identity_path, state,
                                                 std::move(reload_signal), shared->timing.watcher));
  }
  // Without a gateway the direct listener is the only way in: the run ends with it.
  const bool listener_is_the_way_in = shared->listen_port != 0 && !shared->relay;
  rt::AbortOnDrop<Result<void>> direct;
  rt::OneShotReceiver<void> direct_listening;
  if (listener_is_the_way_in) {
    auto listening = rt::oneshot();
    direct_listening = std::move(listening.receiver);
    // Dropped with the listener's task: an end before it listens wakes the wait below too.
    auto signal = std::make_shared<rt::OneShotSender<void>>(std::move(listening.sender));
    ListeningReport report = [signal, told = std::move(reports.direct)](std::uint16_t port) {
      if (told) told(port);
      signal->send();
    };
    direct = rt::AbortOnDrop<Result<void>>(
        rt::spawn(executor, direct_listener_task(shared, state, std::move(report))));
    state->watch_task(direct.task());
  } else if (shared->listen_port != 0) {
    auto listener =
        rt::spawn(executor, direct_listener_task(shared, state, std::move(reports.direct)));
    state->watch_task(listener);
    tasks.add(std::move(listener));
  }
  // Watched by the state too: the run's close ends once their ports are free, so that a host
  // started next (the application's, stopped and started again) can bind them.
  auto responder =
      rt::spawn(executor, discovery_responder_task(state, shared, std::move(reports.discovery)));
  state->watch_task(responder);
  tasks.add(std::move(responder));
  tasks.spawn(executor, stranger_summaries_task(state->stranger_warnings()));

  if (shared->relay) {
    log->info("中继模式：注册到网关 {}", shared->gateway.to_string());
    co_await relay_loop(shared, state);  // never ends by itself
    co_return Result<void>();
  }
  if (listener_is_the_way_in) {
    const bool listening = co_await direct_listening.recv();
    if (!listening) co_return std::unexpected(direct_listener_end(co_await direct.join()));
  }
  log->info("直连模式：不检查中继网关（本机 TCP {} / UDP {} 监听中）", shared->listen_port,
            shared->discovery_port);
  // The listener ends only when it fails.
  if (listener_is_the_way_in)
    co_return std::unexpected(direct_listener_end(co_await direct.join()));
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

}  // namespace ov::host

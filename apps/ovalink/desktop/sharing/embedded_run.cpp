#include "desktop/sharing/embedded_run.h"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "desktop/app/gui_log.h"
#include "host/run/host_main.h"
#include "host/state/host_state.h"
#include "log/log.h"
#include "runtime/task.h"

namespace ov::desktop {

namespace {

asio::awaitable<void> close_then_tell(std::shared_ptr<host::HostState> state,
                                      rt::OneShotSender<void> closed) {
  co_await host::close_host_run(std::move(state));
  closed.send();
}

/// Stopping the shared desktop must cut off whoever watches it, not only refuse newcomers:
/// when the run's frame unwinds (an abort included), its sessions are told and closed.
class SessionsEndWithRun {
 public:
  SessionsEndWithRun(asio::any_io_executor executor, std::shared_ptr<host::HostState> state,
                     rt::OneShotSender<void> closed)
      : executor_(std::move(executor)), state_(std::move(state)), closed_(std::move(closed)) {}
  SessionsEndWithRun(const SessionsEndWithRun&) = delete;
  SessionsEndWithRun& operator=(const SessionsEndWithRun&) = delete;
  ~SessionsEndWithRun() {
    state_->end_sessions(host::kHostExitReason);
    // Detached: the close waits for the links to drain, which an unwinding frame cannot.
    rt::spawn(executor_, close_then_tell(std::move(state_), std::move(closed_)));
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<host::HostState> state_;
  rt::OneShotSender<void> closed_;
};

/// Tells the starter once how the start went; the listener's report and the run's end may
/// come from different strands.
class StartOutcome {
 public:
  explicit StartOutcome(rt::OneShotSender<Result<void>> sender) : sender_(std::move(sender)) {}
  void report(Result<void> outcome) {
    std::lock_guard lock(mutex_);
    (void)sender_.send(std::move(outcome));  // only the first one counts
  }

 private:
  std::mutex mutex_;
  rt::OneShotSender<Result<void>> sender_;
};

}  // namespace

asio::awaitable<void> embedded_host_run(host::HostConfig config, AppHandle* app,
                                        rt::OneShotSender<Result<void>> started,
                                        rt::OneShotSender<void> closed) {
  auto state = host::HostState::create(config.device_id, config.bitrate_kbps, config.allow_control);
  auto start = std::make_shared<StartOutcome>(std::move(started));
  // Only a direct-mode host with a listen port depends on its listener.
  if (config.relay || config.listen_port == 0) start->report({});
  host::ListeningReports reports;
  reports.direct = [start](std::uint16_t) { start->report({}); };
  {
    const SessionsEndWithRun end(co_await asio::this_coro::executor, state, std::move(closed));
    try {
      auto ran = co_await host::host_main_future(std::move(config), std::nullopt, state,
                                                 std::move(reports));
      if (!ran) {
        log::get(kGuiLogTarget)->error("内嵌被控运行失败：{}", ran.error().chain());
        start->report(std::unexpected(std::move(ran.error())));
      }
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // stopped: nothing to log
      log::get(kGuiLogTarget)->error("内嵌被控运行失败：{}", e.what());
    } catch (const std::exception& e) {
      log::get(kGuiLogTarget)->error("内嵌被控运行失败：{}", e.what());
    }
  }
  emit_gui_log(*app, "info", "内嵌被控已停止");
}

}  // namespace ov::desktop

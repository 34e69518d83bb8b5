/*
 * Keeps one host process of this executable running in the session that has the console. Each
 * cycle, Launcher asks the session provider for the active session, reaps or replaces its current
 * child, and spawns a new one when the pacer allows. RelaunchPacer spaces relaunches after quick
 * exits. FailureLog and a throttle keep repeated spawn failures and crash-loop start lines from
 * flooding the log. Everything ends when the shared stop flag is set; the child is terminated and
 * reaped before run_session_host returns.
 */
#include "host/service/session_launcher.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "log/log.h"
#include "log/throttle.h"
#include "platform/firewall.h"
#include "platform/process/process.h"
#include "platform/service/service_control.h"

namespace ov::host {
namespace {

using Clock = std::chrono::steady_clock;

auto launcher_log() { return log::get("ov_host::session_host"); }

/// The running host.
struct SessionChild {
  pid_t pid = -1;
  platform::ConsoleSession session;
};

/// This process's arguments after the program, from /proc/self/cmdline.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Reads the whole file; in it, each argument is followed by a NUL byte.
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t at = 0;
  // Stopping at the end of the data keeps the trailing NUL from adding an empty argument. For
  // example, "ov\0--service\0" gives "ov" and "--service", and the program name is then dropped.
  while (at < raw.size()) {
    const auto end = raw.find('\0', at);
    args.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

/// The failure-log memory: a text already logged is not logged again within `quiet`,
/// unless a successful start came between.
class FailureLog {
 public:
  explicit FailureLog(std::chrono::seconds quiet) : quiet_(quiet) {}

  void report(std::uint32_t session, const std::string& text) {
    const auto now = Clock::now();
    // The same text inside the quiet window is dropped; a different text is logged at once and
    // restarts the window.
    if (text == last_ && now < deadline_) return;
    launcher_log()->warn("控制台会话 {} 拉起被控失败：{}", session, text);
    last_ = text;
    deadline_ = now + quiet_;
  }
  // Lets the next failure be logged at once, even inside the window.
  void started() { last_.clear(); }

 private:
  std::chrono::seconds quiet_;
  std::string last_;
  Clock::time_point deadline_ = Clock::now();
};

class Launcher {
 public:
  Launcher(std::shared_ptr<std::atomic<bool>> stop, LauncherOptions options)
      : stop_(std::move(stop)),
        options_(std::move(options)),
        failures_(options_.quiet),
        loop_lines_(options_.quiet) {}

  void run() {
    while (!stop_->load()) {
      cycle();
      sleep_cycle();
    }
    if (child_) platform::terminate_and_reap(child_->pid, options_.stop_wait);
  }

 private:
  void cycle() {
    // With no session provider, the session counts as absent, so nothing is launched.
    const auto session = options_.sessions ? options_.sessions->active() : std::nullopt;
    if (child_) {
      const bool ended = platform::reap_if_ended(child_->pid).has_value();
      const bool moved = session && *session != child_->session;
      // The current host keeps running while it is alive and not displaced; with no active
      // session, moved is false, so it is left alone.
      if (!ended && !moved) return;
      if (ended) {
        pacer_.ended(Clock::now());
      } else {
        // Another session has the console: the host there replaces this one at once, and
        // only once this one is gone (it holds the ports).
        platform::terminate_and_reap(child_->pid, options_.stop_wait);
        // A fresh pacer lets the replacement start at once instead of waiting out a pause earned
        // by the previous host.
        pacer_ = RelaunchPacer();
      }
      child_.reset();
    }
    if (!session || !pacer_.may_launch(Clock::now())) return;
    launch(*session);
  }

  void launch(const platform::ConsoleSession& session) {
    platform::SpawnSpec spec;
    spec.program = options_.program;
    spec.argv = session_host_argv(options_);
    spec.env = {{"OV_HOST_IN_SESSION", "1"},
                {"DISPLAY", session.display},
                {"XAUTHORITY", session.xauthority},
                {std::string(platform::kServiceControlFdVariable), std::nullopt}};
    auto pid = platform::spawn_process(spec);
    if (!pid) {
      failures_.report(session.id, pid.error().display());
      return;
    }
    // Read before launched(), so it reflects whether the host that just ended was part of a loop.
    const bool looping = pacer_.looping();
    pacer_.launched(Clock::now());
    child_ = SessionChild{*pid, session};
    failures_.started();
    // A host that keeps ending is relaunched again and again: say so at most once per
    // quiet period.
    if (!looping || loop_lines_.admit()) {
      launcher_log()->info("已在控制台会话 {} 启动被控 pid={}", session.id, *pid);
    }
  }

  /// One cycle's pause, cut short by a stop.
  void sleep_cycle() const {
    // Sleeps in slices of at most 50 ms, so a stop is noticed within about that long instead of
    // after a full cycle.
    const auto until = Clock::now() + options_.cycle;
    while (!stop_->load() && Clock::now() < until) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
    }
  }

  std::shared_ptr<std::atomic<bool>> stop_;
  LauncherOptions options_;
  FailureLog failures_;
  log::Throttle loop_lines_;
  RelaunchPacer pacer_;
  std::optional<SessionChild> child_;
};

}  // namespace

// The pause worked out at the previous end now applies to the next relaunch. In a crash loop the
// relaunches wait 1, 2, 4, 8, 16, then 30 s, counted from the previous launch.
void RelaunchPacer::launched(Clock::time_point at) {
  last_launch_ = at;
  pause_ = next_pause_;
}

void RelaunchPacer::ended(Clock::time_point at) {
  // A host counts as looping only if it ended less than kSteadyLife after its launch; before any
  // launch it never does.
  looping_ = last_launch_ && at - *last_launch_ < kSteadyLife;
  if (looping_) {
    next_pause_ = std::min<Clock::duration>(pause_ * 2, kLongest);
  } else {
    pause_ = kFirst;
    next_pause_ = kFirst;
  }
}

bool RelaunchPacer::may_launch(Clock::time_point now) const {
  // The first launch is never delayed.
  return !last_launch_ || now - *last_launch_ >= pause_;
}

LauncherOptions default_launcher_options() {
  LauncherOptions options;
  options.program = platform::current_executable_path().value_or("");
  options.arguments = own_arguments();
  options.sessions = platform::default_session_provider();
  return options;
}

std::vector<std::string> session_host_argv(const LauncherOptions& options) {
  std::vector<std::string> argv{options.program.string()};
  for (const auto& argument : options.arguments) {
    if (argument != "--service") argv.push_back(argument);
  }
  return argv;
}

void run_session_host(std::shared_ptr<std::atomic<bool>> stop, LauncherOptions options) {
  Launcher(std::move(stop), std::move(options)).run();
}

}  // namespace ov::host

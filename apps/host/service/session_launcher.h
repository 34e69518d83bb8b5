#pragma once
// The launcher thread of the host service: keeps exactly one host process of this
// executable running in the graphical session that owns the console, relaunches it when it
// ends (with a growing pause when it keeps ending), replaces it when another session takes
// the console, and ends it when the service stops. Log target "ov_host::session_host".

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/service/console_session.h"

namespace ov::host {

/// The pause before relaunching a host that ended: 1 s, doubled after each host that lived
/// less than a minute up to 30 s, back to 1 s after one that lived a minute. The pause runs
/// from the previous launch, so a host that ran for a while is relaunched at once.
class RelaunchPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kLongest{30};
  static constexpr std::chrono::seconds kSteadyLife{60};

  /// A host was started at `at`.
  void launched(Clock::time_point at);
  /// The host launched last ended (or was found ended) at `at`.
  void ended(Clock::time_point at);
  /// Whether a relaunch may happen at `now`.
  bool may_launch(Clock::time_point now) const;
  /// The pause that applies to the next relaunch.
  Clock::duration pause() const { return pause_; }
  /// Whether the last host ended quickly (the relaunch is part of a crash loop).
  bool looping() const { return looping_; }

 private:
  Clock::duration pause_ = kFirst;
  Clock::duration next_pause_ = kFirst;
  std::optional<Clock::time_point> last_launch_;
  bool looping_ = false;
};

/// What the launcher starts, where and how often it looks.
struct LauncherOptions {
  /// This executable.
  std::filesystem::path program;
  /// The service's arguments after the program; every "--service" is left out.
  std::vector<std::string> arguments;
  std::shared_ptr<platform::ConsoleSessionProvider> sessions;
  std::chrono::milliseconds cycle{1000};
  /// How long a host told to end (SIGTERM) may take before it is killed.
  std::chrono::milliseconds stop_wait{3000};
  /// A repeated failure text (and a crash loop's start line) is logged once per this.
  std::chrono::seconds quiet{30};
};

/// The launcher of this process: own executable and arguments, the machine's session
/// provider, production timings.
LauncherOptions default_launcher_options();

/// The argument vector (argv[0] first) of the host for `options`: the program, then the
/// arguments without any "--service" (an exact, case-sensitive match).
std::vector<std::string> session_host_argv(const LauncherOptions& options);

/// The launcher thread's body. Each cycle: stop when `stop` is set (the host gets SIGTERM,
/// is killed after `stop_wait`, and is reaped before this returns); otherwise relaunch the
/// host when it ended or the console moved to another session, or launch it when a session
/// appeared. The host gets OV_HOST_IN_SESSION=1 and the session's DISPLAY and XAUTHORITY.
/// Logs info "已在控制台会话 {} 启动被控 pid={}" and warn "控制台会话 {} 拉起被控失败：{}".
void run_session_host(std::shared_ptr<std::atomic<bool>> stop, LauncherOptions options);

}  // namespace ov::host

#pragma once
// A program a test runs in the background with its output going to a file: a busy program
// (a host or gateway under a flood) writes more than a pipe holds unread. The test reads
// the file as the program goes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace ov::testsupport {

class LoggedProcess {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts `command` (the program, found on PATH, then its arguments) with standard output
  /// and error into `log`. Throws std::runtime_error as Child does.
  LoggedProcess(std::filesystem::path log, const std::vector<std::string>& command, const Env& env);
  /// Stops it (as stop()).
  ~LoggedProcess() { stop(); }
  LoggedProcess(const LoggedProcess&) = delete;
  LoggedProcess& operator=(const LoggedProcess&) = delete;

  pid_t pid() const { return child_->pid(); }
  bool running() { return child_->running(); }
  /// Ends it by its pid (SIGTERM) and reaps it; idempotent.
  void stop() { child_->stop(); }
  /// Ctrl+C (SIGINT), then its exit code once it has ended (-1 after `limit`).
  int interrupt(Clock::duration limit = std::chrono::seconds(60));

  /// The output so far.
  std::string log() const;
  /// How often `fragment` occurs in the output so far.
  std::size_t count(const std::string& fragment) const;
  /// Waits until `fragment` is in the output; false when `limit` passes first.
  bool wait_log(const std::string& fragment,
                Clock::duration limit = std::chrono::seconds(20)) const;
  /// Whether the output shows a sanitizer report.
  bool sanitizer_report() const;

 private:
  std::filesystem::path log_;
  std::optional<Child> child_;
};

/// Whether `output` shows a sanitizer report.
bool shows_sanitizer_report(std::string_view output);

/// `env` for a program whose resident memory a test reads: under the address checker a
/// small quarantine and a prompt return of free memory, so that the size shows what the
/// program keeps rather than what the checker holds back.
Env with_prompt_memory_return(Env env);

}  // namespace ov::testsupport

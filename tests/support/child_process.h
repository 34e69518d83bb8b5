#pragma once
// A child process of a test: started with posix_spawn, standard input from /dev/null, both
// output streams read through pipes as it runs. Dropping it kills the process (by its pid)
// and reaps it.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ov::testsupport {

/// Environment changes for a child: a value sets the variable, nullopt removes it; every
/// other variable of the test process is inherited.
using Env = std::map<std::string, std::optional<std::string>>;

class Child {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWait = std::chrono::seconds(20);  // generous for sanitizer builds

  /// Starts `program` with `args` (argv[0] is `program`). Throws std::runtime_error when
  /// the pipes or the process cannot be made.
  Child(const std::string& program, const std::vector<std::string>& args, const Env& env);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  /// Reads until `fragment` is in standard output; false when `limit` passes or both
  /// streams end first.
  bool wait_for(const std::string& fragment, Clock::duration limit = kWait);
  /// Reads both streams to their end and returns the exit code (-1: killed or timed out).
  int finish(Clock::duration limit = kWait);
  /// Ends the process with SIGTERM, reads it to its end and returns its exit code as finish.
  int stop();
  /// Closes the reading end of standard output: the process's next write to it fails (EPIPE,
  /// or death by SIGPIPE where it does not ignore that signal).
  void close_out();
  /// Closes the reading end of standard error, as close_out does for standard output.
  void close_err();

  /// The process id (-1 once it was reaped).
  pid_t pid() const { return pid_; }
  /// Whether the process has not ended yet (an ended one is reaped here; finish() then
  /// returns its exit code without waiting).
  bool running();
  /// Sends SIGINT (a console's Ctrl+C); finish() then reads the process to its end.
  void interrupt();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  /// One read from whichever stream has data; false at the deadline or when both ended.
  bool pump(Clock::time_point deadline);
  /// Closes our end of stream `index` (0 standard output, 1 standard error) for good.
  void close_stream(std::size_t index);

  pid_t pid_ = -1;
  std::optional<int> status_;  ///< the wait status, once running() reaped the process
  std::array<int, 2> fds_{-1, -1};
  std::string out_;
  std::string err_;
};

}  // namespace ov::testsupport

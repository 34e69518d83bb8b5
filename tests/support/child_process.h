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
  /// Ends the process with SIGTERM and reads it to its end.
  void stop();
  /// Sends SIGINT (a console's Ctrl+C); finish() then reads the process to its end.
  void interrupt();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  /// One read from whichever stream has data; false at the deadline or when both ended.
  bool pump(Clock::time_point deadline);

  pid_t pid_ = -1;
  std::array<int, 2> fds_{-1, -1};
  std::string out_;
  std::string err_;
};

}  // namespace ov::testsupport

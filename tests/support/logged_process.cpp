/*
 * The command runs through /bin/sh, which redirects both output streams into the log file before
 * exec replaces the shell with the program. Every reader reopens and reads the whole file, so
 * counts and waits see all that was written so far.
 */
#include "tests/support/logged_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/eventually.h"

namespace ov::testsupport {

namespace {

/// What a sanitizer report or a crash leaves in an output.
constexpr const char* kSanitizerMarks[] = {"AddressSanitizer", "runtime error:", "LeakSanitizer"};

}  // namespace

LoggedProcess::LoggedProcess(std::filesystem::path log, const std::vector<std::string>& command,
                             const Env& env)
    : log_(std::move(log)) {
  // In sh -c the first word after the script becomes $0, so the log path is $0 and the command
  // with its arguments is "$@". Because of exec, the child's pid is the program's own.
  std::vector<std::string> args = {"-c", R"(exec "$@" >"$0" 2>&1)", log_.string()};
  args.insert(args.end(), command.begin(), command.end());
  child_.emplace("/bin/sh", args, env);
}

int LoggedProcess::interrupt(Clock::duration limit) {
  child_->interrupt();
  return child_->finish(limit);
}

std::string LoggedProcess::log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t LoggedProcess::count(const std::string& fragment) const {
  const std::string text = log();
  std::size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" counts 2.
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++n;
  }
  return n;
}

bool LoggedProcess::wait_log(const std::string& fragment, Clock::duration limit) const {
  return eventually([&] { return log().find(fragment) != std::string::npos; }, limit);
}

bool LoggedProcess::sanitizer_report() const { return shows_sanitizer_report(log()); }

bool shows_sanitizer_report(std::string_view output) {
  for (const char* mark : kSanitizerMarks) {
    if (output.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

Env with_prompt_memory_return(Env env) {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  // The new options are appended after the caller's ASAN_OPTIONS. Without the address sanitizer,
  // env comes back unchanged.
  env["ASAN_OPTIONS"] = std::string(options ? options : "") +
                        ":quarantine_size_mb=8:allocator_release_to_os_interval_ms=100";
#endif
  return env;
}

}  // namespace ov::testsupport

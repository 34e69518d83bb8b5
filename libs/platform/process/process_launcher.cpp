#include "platform/process/process_launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared by every libc

namespace ov::platform {

namespace {

/// posix_spawn attributes, destroyed with the object.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  /// A fresh session (a terminal's Ctrl+C does not reach the program), no blocked signals
  /// and default handling for the ones a runtime commonly ignores or blocks.
  int set_detached() {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigaddset(&defaults, SIGCHLD);
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (const int e = ::posix_spawnattr_setflags(&attr_, flags)) return e;
    if (const int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
    return ::posix_spawnattr_setsigdefault(&attr_, &defaults);
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

class SpawnLauncher final : public ProcessLauncher {
 public:
  [[nodiscard]] Result<void> launch(std::string_view program,
                                    const std::vector<std::string>& args) override {
    std::string file(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(file.data());
    std::vector<std::string> owned(args);
    for (std::string& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    if (const int e = attributes.set_detached()) return std::unexpected(system_error(e));
    pid_t pid = 0;
    // glibc reports a program that cannot be executed here, not as a child exit code.
    if (const int e =
            ::posix_spawnp(&pid, file.c_str(), nullptr, attributes.get(), argv.data(), environ)) {
      return std::unexpected(system_error(e));
    }
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }

 private:
  static Error system_error(int error) {
    return Error(std::error_code(error, std::generic_category()).message());
  }
};

}  // namespace

ProcessLauncher& default_process_launcher() {
  static SpawnLauncher launcher;
  return launcher;
}

}  // namespace ov::platform

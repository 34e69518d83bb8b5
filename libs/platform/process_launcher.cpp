/*
 * Starts other programs with posix_spawnp from an argument vector, either detached in a session of
 * their own or waited for. spawn builds the vector and starts the child, and wait_exit_code reaps
 * it and turns its status into an exit code. start_detached hands the pid to a detached thread
 * that reaps it, while run_and_wait blocks the caller on that same reap.
 */
#include "platform/process_launcher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace ov::platform {
namespace {

// Retries waitpid on EINTR. A normal exit gives its code, and a signal gives 128 plus the signal,
// so SIGKILL (9) gives 137; any other status gives -1.
int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<pid_t> spawn(std::string_view program, const std::vector<std::string>& args,
                    bool own_session) {
  // argv[0] is the program name as given, and the copies keep every argument writable and alive
  // until posix_spawnp returns.
  std::string name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(name.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, name.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error(std::strerror(rc)));
  return pid;
}

class SystemProcessLauncher final : public ProcessLauncher {
 public:
  Result<void> start_detached(std::string_view program,
                              const std::vector<std::string>& args) override {
    auto pid = spawn(program, args, true);
    if (!pid) return std::unexpected(pid.error());
    // Nobody waits for a detached program; a thread of its own reaps it so that it never
    // lingers as a zombie of this process.
    std::thread([p = *pid] { (void)wait_exit_code(p); }).detach();
    return {};
  }

  Result<int> run_and_wait(std::string_view program,
                           const std::vector<std::string>& args) override {
    auto pid = spawn(program, args, false);
    if (!pid) return std::unexpected(pid.error());
    return wait_exit_code(*pid);
  }
};

}  // namespace

ProcessLauncher& system_process_launcher() {
  static SystemProcessLauncher launcher;
  return launcher;
}

}  // namespace ov::platform

/*
 * Starts child programs with posix_spawn and waits for them. spawn_process builds the child's
 * environment from this process's own plus the spec's changes, can hand one descriptor across, and
 * resets SIGPIPE to its default action. The reap functions turn a wait status into one exit code,
 * poll for a bounded time, and escalate from SIGTERM to SIGKILL in terminate_and_reap.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/service/local_socket.h"

extern char** environ;

namespace ov::platform {
namespace {

// Each inherited entry whose name is a key of changes is dropped, then the keys that have a value
// are appended: changes {A: "1", B: none} replaces A and removes B.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    const std::string_view entry(*item);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!changes.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers point into texts, which must outlive their use, and the list ends with the null
// entry posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> spawn_process(const SpawnSpec& spec) {
  // argv is copied because the pointer array needs mutable char data.
  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> env = child_environment(spec.env);
  auto argv_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (spec.pass_fd) {
    // dup2 clears close-on-exec on the target; the same number needs the flag cleared anew.
    if (spec.pass_fd->first == spec.pass_fd->second) {
      ::fcntl(spec.pass_fd->first, F_SETFD, 0);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions, spec.pass_fd->first, spec.pass_fd->second);
    }
  }
  // Our roles ignore SIGPIPE (broken_pipes.h); the child starts with the default action, as
  // any program expects, and sets its own.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes,
                                   argv_ptrs.data(), env_ptrs.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number rather than setting errno.
  if (failed != 0) return std::unexpected(os_error("posix_spawn", failed));
  return pid;
}

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137; a status that
  // is neither an exit nor a signal gives -1.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::optional<int> reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // A result of 0 from WNOHANG means the child is still running.
  if (got == 0) return std::nullopt;
  if (got < 0) return -1;  // not our child any more: nothing left to wait for
  return exit_code_of(status);
}

std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto code = reap_if_ended(pid)) return code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int terminate_and_reap(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  if (auto code = reap_within(pid, grace)) return *code;
  ::kill(pid, SIGKILL);
  int status = 0;
  // After SIGKILL the wait blocks until the child is gone, retrying only on EINTR.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code_of(status);
}

}  // namespace ov::platform

/*
 * Starts a program with posix_spawn and collects its standard output and error through two pipes
 * into out_ and err_. The private pump does all reading: it waits with poll until the deadline and
 * does one read per ready stream. wait_for and finish loop over pump until a condition holds, a
 * deadline passes or both streams end. running reaps without blocking and keeps the wait status in
 * status_, so finish, stop, interrupt and the destructor neither signal nor wait for an already
 * reaped process.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace ov::testsupport {

using namespace std::chrono_literals;

Child::Child(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> env_items;
  // Inherited variables whose name appears in `env` are skipped here; only entries with a value
  // are added below, so mapping "HOME" to nullopt leaves the child without HOME.
  for (char** item = environ; *item != nullptr; ++item) {
    const std::string text = *item;
    if (!env.contains(text.substr(0, text.find('=')))) env_items.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) env_items.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // envp and argv point into the strings of env_items and argv_items, which must stay alive until
  // posix_spawn returns.
  for (auto& item : env_items) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_items = {program};
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& item : argv_items) argv.push_back(item.data());
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  // O_CLOEXEC keeps the pipe ends out of the child; dup2 onto descriptors 1 and 2 clears the flag
  // on those copies only.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends so a read returns end-of-file once the child closes its own
  // copies.
  close(out[1]);
  close(err[1]);
  fds_ = {out[0], err[0]};
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + program);
  }
}

Child::~Child() {
  // A set status_ means running() already reaped the process, so there is nothing left to kill.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

bool Child::wait_for(const std::string& fragment, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const std::string& text = out_;
  // `text` aliases out_, which each pump call may extend.
  while (text.find(fragment) == std::string::npos) {
    if (!pump(deadline)) return text.find(fragment) != std::string::npos;
  }
  return true;
}

int Child::finish(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  // Drains both streams until each reaches end-of-file or the deadline passes.
  while (pump(deadline)) {
  }
  int status = 0;
  if (status_) {
    status = *status_;
  } else if (pid_ > 0) {
    // A stream still open here means the deadline came first, so the process is killed before
    // waitpid, which would otherwise block.
    if (fds_[0] >= 0 || fds_[1] >= 0) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // An exit by a signal, including the kill above, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the process still runs.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = status;
  return false;
}

int Child::stop() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  return finish();
}

void Child::close_out() { close_stream(0); }

void Child::close_err() { close_stream(1); }

void Child::close_stream(std::size_t index) {
  if (fds_[index] < 0) return;
  close(fds_[index]);
  fds_[index] = -1;
}

void Child::interrupt() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGINT);
}

bool Child::pump(Clock::time_point deadline) {
  // poll ignores a closed stream, whose descriptor is -1, and leaves its revents at 0.
  std::array<pollfd, 2> polled = {pollfd{fds_[0], POLLIN, 0}, pollfd{fds_[1], POLLIN, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return false;
  if (poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) return false;
  std::array<std::string*, 2> sinks = {&out_, &err_};
  for (std::size_t i = 0; i < 2; ++i) {
    // Hang-up also sets revents; the read then returns 0 and the stream is closed for good, as on
    // an error.
    if (fds_[i] < 0 || polled[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds_[i], buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else {
      close_stream(i);
    }
  }
  return true;
}

}  // namespace ov::testsupport

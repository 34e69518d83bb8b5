#include "desktop/autostart/elevated_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/process/process.h"
#include "platform/service/local_socket.h"

namespace ov::desktop {
namespace {

/// Appends what `fd` holds now to `kept`, keeping its last kElevatedErrorsKept bytes.
/// False once the writers have all closed it (or it failed).
bool drain(int fd, std::string& kept) {
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      kept.append(chunk.data(), static_cast<std::size_t>(n));
      if (kept.size() > kElevatedErrorsKept) kept.erase(0, kept.size() - kElevatedErrorsKept);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

Result<ElevatedRun> run_keeping_errors(const std::string& program,
                                       const std::vector<std::string>& argv) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(platform::os_error("pipe2", errno));
  // The child's end must block like any standard error: only our end reads without waiting.
  ::fcntl(pipe_fds[1], F_SETFL, 0);
  platform::SpawnSpec spec{program, argv, {}, std::pair{pipe_fds[1], 2}};
  auto pid = platform::spawn_process(spec);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    return std::unexpected(pid.error());
  }
  ElevatedRun run;
  bool open = true;
  // Until the child has ended, not until the pipe closes: a process it left behind may
  // hold the pipe open for ever.
  for (;;) {
    if (open) {
      pollfd ready{pipe_fds[0], POLLIN, 0};
      (void)::poll(&ready, 1, 100);
      open = drain(pipe_fds[0], run.errors);
    }
    const auto code = open ? platform::reap_if_ended(*pid)
                           : platform::reap_within(*pid, std::chrono::milliseconds(100));
    if (!code) continue;
    if (open) (void)drain(pipe_fds[0], run.errors);  // what it wrote just before its end
    run.code = *code;
    break;
  }
  ::close(pipe_fds[0]);
  return run;
}

}  // namespace ov::desktop

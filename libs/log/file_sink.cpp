#include "log/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "base/folders.h"

namespace ov::log::detail {

FdSink::~FdSink() { ::close(fd_); }

void FdSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  const char* data = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log line that cannot be written is dropped, never fatal
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

Result<int> open_log_file(const std::filesystem::path& path) {
  // Logs sit beside credentials: missing folders are made 0700, whatever the umask.
  if (auto made = make_folders(path.parent_path(), 0700); !made) {
    return std::unexpected(
        Error(fmt::format("无法创建日志目录 {}: {}", made.error().folder.string(),
                          std::strerror(made.error().error))));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        Error(fmt::format("无法打开日志文件 {}: {}", path.string(), std::strerror(errno))));
  }
  struct stat st {};
  // A file made earlier with looser permissions is narrowed; not being its owner is no
  // reason to lose the log, so a failure here is ignored.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace ov::log::detail

#include "log/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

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

namespace {

// Creates the missing folders of `dir` one by one, each 0700: logs sit beside credentials.
[[nodiscard]] Result<void> make_parents(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(
          Error(fmt::format("无法创建日志目录 {}: {}", partial.string(), std::strerror(errno))));
    }
  }
  return {};
}

}  // namespace

Result<int> open_log_file(const std::filesystem::path& path) {
  if (auto made = make_parents(path.parent_path()); !made) return std::unexpected(made.error());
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

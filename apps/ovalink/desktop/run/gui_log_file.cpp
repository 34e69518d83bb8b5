/*
 * Sets up logging to standard error and, when possible, to gui.log under the application's local
 * folder. start_gui_logging first checks the file with open_failure, then attaches it with
 * log::add_file_sink. If either step fails, logging stays on stderr only and a message there says
 * so.
 */
#include "desktop/run/gui_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/folders.h"
#include "log/log.h"
#include "platform/known_folders.h"

namespace ov::desktop {
namespace {

// Whether `path` can be opened for appending; the system's error text when not.
std::string open_failure(const std::filesystem::path& path) {
  (void)make_folders(path.parent_path(), 0700);  // a failure shows in the open below
  // O_CREAT creates a missing file with mode 0600, and O_APPEND leaves an existing log's content
  // in place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return {};
}

}  // namespace

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::filesystem::path app_local_folder() {
  return platform::known_folder(platform::KnownFolder::LocalAppData) / "ovalink";
}

std::filesystem::path gui_log_path() { return app_local_folder() / "logs" / "gui.log"; }

void start_gui_logging() {
  // Stderr logging is installed first, so it works even when both file steps below fail.
  log::init(log::Console::Stderr);
  const auto path = gui_log_path();
  if (auto failure = open_failure(path); !failure.empty()) {
    write_stderr(fmt::format("无法打开日志文件（{}）：{}，仅 stderr\n", path.string(), failure));
    return;
  }
  if (auto added = log::add_file_sink(path); !added) {
    write_stderr(fmt::format("无法打开日志文件（{}）：{}，仅 stderr\n", path.string(),
                             added.error().chain(": ")));
    return;
  }
  write_stderr(fmt::format("ovalink 日志文件：{}\n", path.string()));
}

}  // namespace ov::desktop

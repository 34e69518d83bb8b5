#include "platform/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace ov::platform {
namespace {

constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;

bool owned_by_us_or_root(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

Error refused(const std::filesystem::path& path, std::string why) {
  return Error(fmt::format("{} 不可信（{}），拒绝加载", path.string(), why), Fault::Peer);
}

Error unreadable(const std::filesystem::path& path, int error) {
  return Error(
      fmt::format("cannot check {}: {}", path.string(), std::system_category().message(error)),
      Fault::System);
}

}  // namespace

Result<void> check_private_file(int fd, const std::filesystem::path& path) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return std::unexpected(unreadable(path, errno));
  if (!owned_by_us_or_root(file)) {
    return std::unexpected(
        refused(path, fmt::format("属主 uid {} 既非本用户也非 root", file.st_uid)));
  }
  if ((file.st_mode & kOthersMayWrite) != 0) {
    return std::unexpected(
        refused(path, fmt::format("其他用户可写，权限 {:04o}", file.st_mode & 07777)));
  }

  // Whoever may write the folder may put another file in the place of this one.
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return std::unexpected(unreadable(folder, errno));
  if (!owned_by_us_or_root(dir)) {
    return std::unexpected(refused(
        path,
        fmt::format("所在目录 {} 的属主 uid {} 既非本用户也非 root", folder.string(), dir.st_uid)));
  }
  if ((dir.st_mode & kOthersMayWrite) != 0 && (dir.st_mode & S_ISVTX) == 0) {
    return std::unexpected(
        refused(path, fmt::format("所在目录 {} 其他用户可写且无粘滞位，权限 {:04o}",
                                  folder.string(), dir.st_mode & 07777)));
  }
  return {};
}

}  // namespace ov::platform

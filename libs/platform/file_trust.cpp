/*
 * Decides whether an open file or a named folder may be trusted, by its owner and mode and by
 * those of the folder holding it. Both public checks funnel into check_private_entry, which tests
 * the entry through its descriptor and then its parent folder by name. They differ only in the
 * outcome word that ends their messages. check_private_folder first looks at the name without
 * following links, then opens it with O_NOFOLLOW and checks that descriptor.
 */
#include "platform/file_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace ov::platform {
namespace {

// Group or others write bits; either one alone makes an entry untrusted, so 0664 fails and 0644
// passes.
constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;

bool owned_by_us_or_root(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

Error refused(const std::filesystem::path& path, std::string why, std::string_view outcome) {
  return Error(fmt::format("{} 不可信（{}），{}", path.string(), why, outcome), Fault::Peer);
}

// Fault::System marks a failed look, kept apart from the Fault::Peer refusals.
Error unreadable(const std::filesystem::path& path, int error) {
  return Error(
      fmt::format("cannot check {}: {}", path.string(), std::system_category().message(error)),
      Fault::System);
}

/// The owner and mode rules for the open entry `fd` at `path` and for its folder.
Result<void> check_private_entry(int fd, const std::filesystem::path& path,
                                 std::string_view outcome) {
  struct stat entry {};
  if (::fstat(fd, &entry) != 0) return std::unexpected(unreadable(path, errno));
  if (!owned_by_us_or_root(entry)) {
    return std::unexpected(
        refused(path, fmt::format("属主 uid {} 既非本用户也非 root", entry.st_uid), outcome));
  }
  if ((entry.st_mode & kOthersMayWrite) != 0) {
    return std::unexpected(
        refused(path, fmt::format("其他用户可写，权限 {:04o}", entry.st_mode & 07777), outcome));
  }

  // Whoever may write the folder may put another entry in the place of this one.
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The folder is looked up by name with stat, which follows a link, unlike the entry itself.
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return std::unexpected(unreadable(folder, errno));
  if (!owned_by_us_or_root(dir)) {
    return std::unexpected(refused(
        path,
        fmt::format("所在目录 {} 的属主 uid {} 既非本用户也非 root", folder.string(), dir.st_uid),
        outcome));
  }
  // A writable folder is still accepted with the sticky bit, since then only an entry's owner may
  // remove or rename it: 1777 passes, while 0777 and 0775 fail.
  if ((dir.st_mode & kOthersMayWrite) != 0 && (dir.st_mode & S_ISVTX) == 0) {
    return std::unexpected(refused(path,
                                   fmt::format("所在目录 {} 其他用户可写且无粘滞位，权限 {:04o}",
                                               folder.string(), dir.st_mode & 07777),
                                   outcome));
  }
  return {};
}

}  // namespace

Result<void> check_private_file(int fd, const std::filesystem::path& path) {
  return check_private_entry(fd, path, "拒绝加载");
}

Result<void> check_private_folder(const std::filesystem::path& path) {
  constexpr std::string_view kOutcome = "拒绝使用";
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return std::unexpected(unreadable(path, errno));
  if (S_ISLNK(link.st_mode)) return std::unexpected(refused(path, "是符号链接", kOutcome));
  if (!S_ISDIR(link.st_mode)) return std::unexpected(refused(path, "不是文件夹", kOutcome));
  // Opened without following a link, so the checks are of what was looked at above even if
  // the name is swapped meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // ELOOP (a link, refused by O_NOFOLLOW) and ENOTDIR get the same refusals as the lstat checks
  // above.
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return std::unexpected(refused(path, "是符号链接", kOutcome));
    if (error == ENOTDIR) return std::unexpected(refused(path, "不是文件夹", kOutcome));
    return std::unexpected(unreadable(path, error));
  }
  // The descriptor is closed before the check's result is returned, whatever that result is.
  auto checked = check_private_entry(fd, path, kOutcome);
  ::close(fd);
  return checked;
}

}  // namespace ov::platform

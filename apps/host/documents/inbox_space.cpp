/*
 * Measures the space an unprivileged writer can still use on the inbox's file system. It also
 * decides whether a document fits once space promised to transfers under way and a fixed margin
 * are set aside.
 */
#include "host/documents/inbox_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace ov::host {

namespace {

constexpr std::uint64_t kMebibyte = 1024 * 1024;

// Gives the maximum instead of wrapping when a + b overflows, so a huge size still counts as too
// big.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::expected<std::uint64_t, std::string> free_disk_space(const std::filesystem::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return std::uint64_t{disk.f_bavail} * disk.f_frsize;
}

std::optional<std::string> disk_space_refusal(std::uint64_t size, std::uint64_t promised,
                                              std::uint64_t free) {
  // Promises larger than the free space leave 0 instead of wrapping: free 100MB and promised 120MB
  // give left 0.
  const std::uint64_t left = free > promised ? free - promised : 0;
  const std::uint64_t need = saturating_add(size, kInboxSpaceMargin);
  if (need <= left) return std::nullopt;
  // Need is rounded up to whole MB: a 1-byte document needs 16MB plus 1 byte and shows as 17MB.
  // Left is rounded down.
  return fmt::format("收件箱磁盘已满：剩余 {}MB，需要 {}MB（含 {}MB 余量）", left / kMebibyte,
                     need / kMebibyte + (need % kMebibyte != 0 ? 1 : 0),
                     kInboxSpaceMargin / kMebibyte);
}

}  // namespace ov::host

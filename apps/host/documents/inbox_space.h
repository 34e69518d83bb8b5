#pragma once
// Whether an offered document fits on the inbox's disk. It is asked at the offer, so that a
// document that cannot be saved is refused before its first byte, not failed half way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ov::host {

/// Room left free beside every document pushed: the file system's own blocks for the
/// document, and the logs and files the machine still has to write.
inline constexpr std::uint64_t kInboxSpaceMargin = 16ull * 1024 * 1024;

/// The bytes an unprivileged writer may still use on the file system holding `folder`
/// (statvfs: f_bavail × f_frsize; blocks kept for root do not count). Errors: the system's
/// text.
std::expected<std::uint64_t, std::string> free_disk_space(const std::filesystem::path& folder);

/// Where DocTransfers learns the free space (free_disk_space; tests give a disk of their own).
using FreeSpaceProbe =
    std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)>;

/// The refusal of a document of `size` bytes on a disk with `free` bytes, of which `promised`
/// are still owed to documents being received; none when size, promise and margin fit:
/// "收件箱磁盘已满：剩余 {}MB，需要 {}MB（含 16MB 余量）" (what is left after the promise, rounded
/// down; what this document needs, rounded up).
std::optional<std::string> disk_space_refusal(std::uint64_t size, std::uint64_t promised,
                                              std::uint64_t free);

}  // namespace ov::host

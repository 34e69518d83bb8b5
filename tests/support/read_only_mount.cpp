/*
 * These only work inside the rerun that rerun_in_private_mounts starts: in_private_mounts needs
 * both in_netns_rerun and the variable that rerun sets, and make refuses elsewhere so no bind
 * mount lands in the machine's namespace. make binds the folder over itself and then remounts it
 * read-only. The object owns that mount, and release detaches it at most once.
 */
#include "tests/support/read_only_mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "tests/support/netns_rerun.h"

namespace ov::testsupport {

namespace {

constexpr const char* kMountsVariable = "OV_PRIVATE_MOUNTS";

std::string errno_text(std::string_view step, int error) {
  return std::string(step) + ": " + std::system_category().message(error);
}

}  // namespace

bool in_private_mounts() {
  const char* value = std::getenv(kMountsVariable);
  return in_netns_rerun() && value != nullptr && std::string_view(value) == "1";
}

void rerun_in_private_mounts(std::chrono::seconds limit) {
  // unshare -m makes every mount of the new namespace private: nothing propagates back.
  rerun_unshared("-m", {}, {{kMountsVariable, "1"}}, limit);
}

std::expected<ReadOnlyMount, std::string> ReadOnlyMount::make(const std::filesystem::path& folder) {
  if (!in_private_mounts()) return std::unexpected("not in a private mount namespace");
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(errno_text("bind " + folder.string(), errno));
  }
  // made is built before the remount so that an early return on a failed remount destroys it and
  // so unmounts the bind again.
  ReadOnlyMount made(folder);
  // A bind mount takes the read-only flag only by a remount of its own.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return std::unexpected(errno_text("remount read-only " + folder.string(), errno));
  }
  return made;
}

ReadOnlyMount::ReadOnlyMount(ReadOnlyMount&& other) noexcept
    : folder_(std::exchange(other.folder_, {})) {}

ReadOnlyMount::~ReadOnlyMount() { (void)release(); }

bool ReadOnlyMount::release() {
  if (folder_.empty()) return true;
  // MNT_DETACH unmounts lazily, so it succeeds even while files under the folder are still open;
  // folder_ is cleared either way, so a second release returns true.
  const bool unmounted = ::umount2(folder_.c_str(), MNT_DETACH) == 0;
  folder_.clear();
  return unmounted;
}

}  // namespace ov::testsupport

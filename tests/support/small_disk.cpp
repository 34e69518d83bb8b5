/*
 * rerun_on_small_disk makes a temp folder and hands the rerun a tmpfs mount command plus the
 * folder's path. small_disk reads that path back only inside the rerun.
 */
#include "tests/support/small_disk.h"

#include <cstdlib>
#include <string>

#include "tests/support/netns_rerun.h"
#include "tests/support/temp_dir.h"

namespace ov::testsupport {

namespace {

constexpr const char* kDiskVariable = "OV_SMALL_DISK";

}  // namespace

std::optional<std::filesystem::path> small_disk() {
  const char* folder = std::getenv(kDiskVariable);
  if (!in_netns_rerun() || folder == nullptr || *folder == '\0') return std::nullopt;
  return std::filesystem::path(folder);
}

void rerun_on_small_disk(unsigned mebibytes, std::chrono::seconds limit) {
  const TempDir folder;
  // The size is in mebibytes, e.g. 24 gives size=24m; the single quotes keep the path one word in
  // the setup command.
  const std::string setup = "mount -t tmpfs -o size=" + std::to_string(mebibytes) +
                            "m,mode=0700 ovalink-small-disk '" + folder.path().string() + "'";
  rerun_unshared("-m", setup, {{kDiskVariable, folder.path().string()}}, limit);
}

}  // namespace ov::testsupport

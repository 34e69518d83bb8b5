#pragma once
// A test that needs a small file system of its own (to fill a disk without touching the
// machine's) runs its body again in a private mount namespace, where a tmpfs of the size it
// asks for is mounted on an empty folder. The mount ends with the namespace when the rerun
// ends, the folder with the test.
//
//   TEST(Suite, Name) {
//     if (!testsupport::small_disk()) return testsupport::rerun_on_small_disk(24);
//     ... the body, with *testsupport::small_disk() as the disk ...
//   }

#include <chrono>
#include <filesystem>
#include <optional>

namespace ov::testsupport {

/// The small disk's folder in the rerun; nullopt elsewhere.
std::optional<std::filesystem::path> small_disk();

/// Runs the current test again in a private mount namespace with a tmpfs of `mebibytes`
/// MiB (mode 0700) mounted on a new folder that small_disk() names there. Where no mount
/// namespace or tmpfs can be had the test is skipped, or fails under OV_REQUIRE_NETNS=1.
void rerun_on_small_disk(unsigned mebibytes,
                         std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace ov::testsupport

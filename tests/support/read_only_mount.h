#pragma once
// A test that needs a folder nobody can write, root included (as on a read-only file system),
// runs its body again in a private mount namespace, where it binds the folder over itself
// read-only. The mounts end with the namespace when the rerun ends; the machine's mounts are
// never touched.
//
//   TEST(Suite, Name) {
//     if (!testsupport::in_private_mounts()) return testsupport::rerun_in_private_mounts();
//     auto frozen = testsupport::ReadOnlyMount::make(folder);
//     ASSERT_TRUE(frozen) << frozen.error();
//     ... writes under `folder` fail with "Read-only file system" until frozen->release() ...
//   }

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace ov::testsupport {

/// Whether this process is the rerun in a private mount namespace.
bool in_private_mounts();

/// Runs the current test again in a private mount namespace, waiting at most `limit`. Where
/// none can be had the test is skipped, or fails under OV_REQUIRE_NETNS=1.
void rerun_in_private_mounts(std::chrono::seconds limit = std::chrono::seconds(240));

/// A folder bound over itself read-only while this lives (or until release()).
class ReadOnlyMount {
 public:
  /// Makes `folder` read-only; an error text when it cannot, or outside the private mount
  /// namespace of rerun_in_private_mounts.
  [[nodiscard]] static std::expected<ReadOnlyMount, std::string> make(
      const std::filesystem::path& folder);
  ReadOnlyMount(ReadOnlyMount&& other) noexcept;
  ReadOnlyMount& operator=(ReadOnlyMount&&) = delete;
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  ~ReadOnlyMount();

  /// Makes the folder writable again (idempotent); false when the unmount failed.
  bool release();

 private:
  explicit ReadOnlyMount(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace ov::testsupport

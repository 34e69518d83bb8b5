#pragma once
// Folders made with the mode asked for, whatever the process's umask: the folders that hold
// credentials and logs must never come out open to other users.

#include <expected>
#include <filesystem>

namespace ov {

/// The folder that could not be made and the errno of the failure.
struct FolderFailure {
  std::filesystem::path folder;
  int error = 0;
};

/// Makes every missing folder of `dir`, outermost first, each with exactly `mode` (a
/// folder made here is never more open than `mode`, not even for a moment); folders that
/// exist are left as they are. An empty `dir` makes nothing. Error: the first folder that
/// could neither be made nor found as a folder, with its errno.
std::expected<void, FolderFailure> make_folders(const std::filesystem::path& dir, unsigned mode);

}  // namespace ov

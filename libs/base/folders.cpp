#include "base/folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace ov {

std::expected<void, FolderFailure> make_folders(const std::filesystem::path& dir, unsigned mode) {
  const auto wanted = static_cast<mode_t>(mode & 07777);
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // mkdir only narrows `wanted` by the umask, so the folder is never wider than asked;
    // chmod then gives it exactly `wanted`.
    if (::mkdir(partial.c_str(), wanted) == 0) {
      if (::chmod(partial.c_str(), wanted) != 0)
        return std::unexpected(FolderFailure{partial, errno});
      continue;
    }
    const int error = errno;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(FolderFailure{partial, error});
  }
  return {};
}

}  // namespace ov

#pragma once
// Whole-file replacement (or creation) that readers can never observe half done: the bytes
// go to a unique temporary sibling, reach the disk, and only then take the target's name.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace ov::platform {

/// Replaces `path` with exactly `data`, created with permission bits `mode`.
/// Creates missing parent folders with exactly `folder_mode`, whatever the umask; writes a unique
/// sibling "<name>.tmp.XXXXXX" (0600 from creation, close-on-exec), fsyncs it, renames it over
/// `path` and fsyncs the folder. Concurrent writers each install a whole file (the last rename
/// wins). Errors (Fault::System) name the failing step; on failure before the rename the temporary
/// file is removed and the old `path` is untouched.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, ByteView data,
                                             unsigned mode = 0600, unsigned folder_mode = 0700);

/// The bytes of `text`, for the text forms below.
inline ByteView text_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

/// The same for text.
[[nodiscard]] inline Result<void> write_file_atomic(const std::filesystem::path& path,
                                                    std::string_view text, unsigned mode = 0600,
                                                    unsigned folder_mode = 0700) {
  return write_file_atomic(path, text_bytes(text), mode, folder_mode);
}

/// Whether write_file_atomic could put `size` bytes at `path` now, without changing anything:
/// an unnamed file in `path`'s folder takes that many bytes and is gone when closed. Errors
/// (Fault::System) name the failing step: a folder the caller may not write in, a read-only
/// or immutable folder, a full file system. A file system without unnamed files is taken as
/// able.
[[nodiscard]] Result<void> check_file_writable(const std::filesystem::path& path, std::size_t size);

/// Creates `path` with exactly `data` as write_file_atomic does, but only where no file has
/// that name: false (and nothing changed) when one exists, also one another writer installs at
/// the same moment. Readers never see a part of the file.
[[nodiscard]] Result<bool> create_file_atomic(const std::filesystem::path& path, ByteView data,
                                              unsigned mode = 0600, unsigned folder_mode = 0700);

/// The same for text.
[[nodiscard]] inline Result<bool> create_file_atomic(const std::filesystem::path& path,
                                                     std::string_view text, unsigned mode = 0600,
                                                     unsigned folder_mode = 0700) {
  return create_file_atomic(path, text_bytes(text), mode, folder_mode);
}

}  // namespace ov::platform

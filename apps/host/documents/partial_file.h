#pragma once
// A document being received: a new file in the inbox under a partial name of its own, written
// chunk by chunk and installed under its final name only when complete. Whatever ends it
// otherwise (a bad chunk, the session's end, the host stopping) deletes the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/bytes.h"

namespace ov::host {

class PartialFile {
 public:
  /// Creates ".ov-partial-{session}-{transfer}-{random}" in `inbox`, refusing to reuse or
  /// follow anything that exists under that name. Errors: the system's text.
  [[nodiscard]] static std::expected<PartialFile, std::string> create(
      const std::filesystem::path& inbox, std::uint32_t session_id, std::uint32_t transfer_id);
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  PartialFile(const PartialFile&) = delete;
  /// Closes the file and deletes it unless it was installed.
  ~PartialFile();

  /// Appends `data`. Errors: the system's text.
  [[nodiscard]] std::expected<void, std::string> write(ByteView data);
  /// Flushes the file to disk (a failure is ignored), closes it and gives it the name
  /// `final_path` without replacing anything there. Errors: "exists" when the name was
  /// taken meanwhile (the caller picks another), else the system's text; the file stays.
  [[nodiscard]] std::expected<void, std::string> install(const std::filesystem::path& final_path);

  const std::filesystem::path& path() const { return path_; }

 private:
  PartialFile(int fd, std::filesystem::path path);
  int fd_;
  std::filesystem::path path_;
  bool installed_ = false;
};

/// The error text install() gives when the final name was taken meanwhile.
inline constexpr std::string_view kNameTaken = "exists";

/// Creates the empty document `path` (nothing may exist there, links are not followed).
/// Errors: the system's text.
[[nodiscard]] std::expected<void, std::string> create_empty_document(
    const std::filesystem::path& path);

}  // namespace ov::host

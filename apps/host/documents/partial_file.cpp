/*
 * Creates a document's temporary file in the inbox under an unguessable name and writes every
 * byte, retrying on interrupts and short writes. On install the file is flushed, closed and
 * renamed without overwriting anything. PartialFile owns the descriptor and path: its destructor
 * closes the file and unlinks it unless install succeeded. A moved-from object is marked
 * installed, so only the new owner deletes. create_empty_document uses the same exclusive,
 * no-follow flags.
 */
#include "host/documents/partial_file.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "fmt/format.h"
#include "host/documents/inbox.h"
#include "platform/random.h"

namespace ov::host {

namespace {

// O_EXCL with O_CREAT fails if anything, even a symlink, exists at the path. O_NOFOLLOW refuses a
// final symlink component.
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kDocumentMode = 0600;

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

/// Gives `from` the name `to` unless something has it: an atomic rename where the file
/// system offers one, else a hard link and the removal of the old name.
int rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL or ENOSYS (no RENAME_NOREPLACE support) fall back to linking. Every other error,
  // EEXIST included, is returned.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link fails with EEXIST when the target exists, so the fallback still never replaces a file.
  if (::link(from, to) != 0) return errno;
  (void)::unlink(from);
  return 0;
}

}  // namespace

PartialFile::PartialFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      installed_(std::exchange(other.installed_, true)) {}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!installed_) (void)::unlink(path_.c_str());
}

std::expected<PartialFile, std::string> PartialFile::create(const std::filesystem::path& inbox,
                                                            std::uint32_t session_id,
                                                            std::uint32_t transfer_id) {
  // The random part keeps another user of a shared inbox from planting the name in advance.
  std::array<std::uint8_t, 8> random{};
  platform::random_bytes(random);
  std::string suffix;
  // Eight random bytes become 16 hex characters.
  for (std::uint8_t b : random) suffix += fmt::format("{:02x}", b);
  std::filesystem::path path =
      inbox / fmt::format("{}{}-{}-{}", kPartialPrefix, session_id, transfer_id, suffix);
  const int fd = ::open(path.c_str(), kNewFileFlags, kDocumentMode);
  if (fd < 0) return std::unexpected(system_text(errno));
  return PartialFile(fd, std::move(path));
}

std::expected<void, std::string> PartialFile::write(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    // A short write advances by n, and the loop writes the rest.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> PartialFile::install(const std::filesystem::path& final_path) {
  if (fd_ >= 0) {
    (void)::fsync(fd_);
    ::close(fd_);
    // Marking the descriptor closed keeps the destructor from closing it again and makes a
    // repeated install skip the flush.
    fd_ = -1;
  }
  if (const int error = rename_no_replace(path_.c_str(), final_path.c_str()); error != 0) {
    // On any failure installed_ stays false, so the partial file is still removed when this object
    // is destroyed.
    if (error == EEXIST) return std::unexpected(std::string(kNameTaken));
    return std::unexpected(system_text(error));
  }
  installed_ = true;
  return {};
}

std::expected<void, std::string> create_empty_document(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kNewFileFlags, kDocumentMode);
  if (fd < 0) return std::unexpected(system_text(errno));
  ::close(fd);
  return {};
}

}  // namespace ov::host

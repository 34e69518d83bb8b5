#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/folders.h"

namespace ov::platform {
namespace {

Error os_error(std::string_view step, const std::filesystem::path& path, int code) {
  return Error(
      std::string(step) + " " + path.string() + ": " + std::system_category().message(code),
      Fault::System);
}

/// Owns the temporary file until it has been renamed into place.
class TempFile {
 public:
  TempFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!installed_) ::unlink(name_.c_str());
  }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  /// Closes the descriptor; returns 0 or the errno of close(2).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void mark_installed() { installed_ = true; }

 private:
  std::string name_;
  int fd_;
  bool installed_ = false;
};

int write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

/// Makes the rename itself durable. File systems that cannot sync a folder
/// answer EINVAL; that is not a failure of the write.
int sync_folder(const std::filesystem::path& folder) {
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = 0;
  if (::fsync(fd) != 0 && errno != EINVAL) rc = errno;
  ::close(fd);
  return rc;
}

/// Writes `data` to a sibling and gives it `path`'s name: over what is there (`replace`), or
/// only where nothing is (false when something was).
Result<bool> install_file(const std::filesystem::path& path, ByteView data, unsigned mode,
                          unsigned folder_mode, bool replace) {
  const std::filesystem::path folder = path.parent_path();
  if (auto made = make_folders(folder, folder_mode); !made) {
    return std::unexpected(
        os_error("cannot create folder", made.error().folder, made.error().error));
  }

  std::string pattern = path.string() + ".tmp.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file 0600 with O_EXCL, so the secret content is never
  // readable by others and never shared with a concurrent writer.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("cannot create temporary file for", path, errno));
  TempFile temp(std::string(name.data()), fd);

  if (::fchmod(temp.fd(), static_cast<mode_t>(mode & 07777)) != 0) {
    return std::unexpected(os_error("cannot set mode of", temp.name(), errno));
  }
  if (int e = write_all(temp.fd(), data); e != 0) {
    return std::unexpected(os_error("cannot write", temp.name(), e));
  }
  if (::fsync(temp.fd()) != 0) return std::unexpected(os_error("cannot sync", temp.name(), errno));
  if (int e = temp.close(); e != 0)
    return std::unexpected(os_error("cannot close", temp.name(), e));
  if (replace) {
    if (::rename(temp.name().c_str(), path.c_str()) != 0) {
      return std::unexpected(os_error("cannot replace", path, errno));
    }
    temp.mark_installed();
  } else if (::link(temp.name().c_str(), path.c_str()) != 0) {
    // A second name for the whole file, which link(2) never puts over an existing one; the
    // temporary name goes with `temp`.
    if (errno == EEXIST) return false;
    return std::unexpected(os_error("cannot create", path, errno));
  }
  if (int e = sync_folder(folder); e != 0) {
    return std::unexpected(os_error("cannot sync folder of", path, e));
  }
  return true;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, ByteView data, unsigned mode,
                               unsigned folder_mode) {
  auto installed = install_file(path, data, mode, folder_mode, /*replace=*/true);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return {};
}

Result<void> check_file_writable(const std::filesystem::path& path, std::size_t size) {
  const std::filesystem::path folder = path.parent_path();
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  const int fd = ::open(name.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == EOPNOTSUPP || error == EISDIR) return {};
    return std::unexpected(os_error("cannot create temporary file for", path, error));
  }
  const std::vector<std::uint8_t> bytes(size, ' ');
  const int written = write_all(fd, ByteView(bytes.data(), bytes.size()));
  ::close(fd);
  if (written != 0)
    return std::unexpected(os_error("cannot write temporary file for", path, written));
  return {};
}

Result<bool> create_file_atomic(const std::filesystem::path& path, ByteView data, unsigned mode,
                                unsigned folder_mode) {
  return install_file(path, data, mode, folder_mode, /*replace=*/false);
}

}  // namespace ov::platform

/*
 * Loads, edits and saves the session tokens kept on disk, one entry per device id. The file is
 * read whole into one buffer, parsed, and then wiped. put stores a token as hex text with the
 * local time, and save writes the whole map back atomically and wipes the serialized text. A
 * missing file loads as an empty store that still remembers its path, so the first save creates
 * the file.
 */
#include "controller/store/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/time_text.h"
#include "crypto/hash.h"
#include "crypto/secret_string.h"
#include "platform/atomic_file.h"
#include "platform/known_folders.h"

namespace ov::controller {
namespace {

// Formats the OS message together with its number and marks the fault as the system's.
Error system_error(int code) {
  return Error(fmt::format("{} (os error {})", std::system_category().message(code), code),
               Fault::System);
}

/// The whole file; nullopt when it (or a folder on its path) does not exist. It holds the
/// tokens in clear: the caller wipes it. Read straight into one buffer sized by the file, so
/// that no copy is left behind in a chunk or a grown-out block.
[[nodiscard]] Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or folder is not an error; load turns it into an empty store.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(system_error(errno));
  }
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    text.resize(static_cast<std::size_t>(info.st_size));
  }
  std::size_t filled = 0;
  for (;;) {
    // One byte of room at least, to see the end (or a file that grew).
    if (filled == text.size()) {
      // Growing copies into a new buffer and wipes the old one, so no clear-text copy is left in
      // freed memory. Example: a 300-byte file fills its 300 bytes, the buffer then grows to 4396
      // so the next read can return 0, and the text is cut back to 300.
      std::string larger(text.size() + 4096, '\0');
      std::copy(text.begin(), text.end(), larger.begin());
      crypto::wipe_text(text);
      text = std::move(larger);
    }
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      crypto::wipe_text(text);
      return std::unexpected(system_error(code));
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(filled);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

SessionStore::SessionStore(std::filesystem::path path) : path_(std::move(path)) {}

Result<SessionStore> SessionStore::load(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return std::unexpected(std::move(text.error()));
  SessionStore store(path);
  if (!*text) return store;
  auto entries = parse_sessions_json(**text);
  crypto::wipe_text(**text);
  // A parse failure is the peer's fault and names the file; the text that was parsed has already
  // been wiped.
  if (!entries) {
    return std::unexpected(
        Error(fmt::format("sessions.json 解析失败（{}）：{}", path.string(), entries.error()),
              Fault::Peer));
  }
  store.entries_ = std::move(*entries);
  return store;
}

void SessionStore::put(std::uint32_t device_id, crypto::View32 token,
                       std::optional<std::string> mac_short) {
  put_at(device_id, token, std::move(mac_short), unix_now());
}

void SessionStore::put_at(std::uint32_t device_id, crypto::View32 token,
                          std::optional<std::string> mac_short, std::int64_t unix_seconds) {
  std::string hex = crypto::to_hex(ByteView(token));
  // An existing entry for the same device is replaced.
  entries_.insert_or_assign(device_id, SessionEntry{crypto::SecretString(hex), std::move(mac_short),
                                                    local_text_at(unix_seconds)});
  crypto::wipe_text(hex);
}

void SessionStore::remove(std::uint32_t device_id) { entries_.erase(device_id); }

std::vector<std::pair<std::uint32_t, SessionEntry>> SessionStore::list() const {
  return {entries_.begin(), entries_.end()};
}

const SessionEntry* SessionStore::find(std::uint32_t device_id) const {
  const auto it = entries_.find(device_id);
  return it == entries_.end() ? nullptr : &it->second;
}

Result<void> SessionStore::save() const {
  // Without a path nothing is written, and saving succeeds.
  if (!path_) return {};
  std::string text = sessions_to_json(entries_);
  auto written = platform::write_file_atomic(*path_, text);
  // The JSON text is wiped whether or not the write succeeded.
  crypto::wipe_text(text);
  return written;
}

std::filesystem::path default_sessions_path() {
  return platform::known_folder(platform::KnownFolder::AppData) / "ov-controller" / "sessions.json";
}

}  // namespace ov::controller

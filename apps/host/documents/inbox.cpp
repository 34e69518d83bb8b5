/*
 * Carries out the inbox operations with POSIX calls so that no symbolic link is followed. Folders
 * are created one component at a time, and names are trimmed and checked as UTF-8. A free name is
 * found by lstat probing, and each listed or opened entry is checked with fstatat or fstat.
 * ensure_inbox creates and checks the folder, and prepare_inbox adds a sweep of partial files.
 * resolve_inbox_document hands back an OpenDocument that owns its descriptor and closes it when
 * destroyed.
 */
#include "host/documents/inbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/utf8.h"
#include "log/log.h"
#include "platform/file_trust.h"
#include "platform/known_folders.h"

namespace ov::host {

namespace fs = std::filesystem;

namespace {

// These ASCII characters are refused in a name. They are only looked up for code points below
// 0x80.
constexpr std::string_view kForbiddenChars = "/\\*:?\"<>|";
constexpr int kMaxNumberedName = 9999;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// These are the code points that trimming treats as white space. The range at the end covers the
// run of spaces from 0x2000 to 0x200A.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// These are the C0 controls, DEL, and the C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

/// `text` without white space at both ends (decoding as UTF-8; an ill-formed byte ends the
/// trim on its side).
std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_at(text, begin);
    if (!step.valid || !is_unicode_space(step.cp)) break;
    begin += step.length;
  }
  // The second loop records in keep the end of the last non-space character, so trailing spaces
  // are dropped. For "  a b  ", begin is 2 and keep is 5, which gives "a b".
  std::size_t end = begin;
  std::size_t keep = begin;
  while (end < text.size()) {
    const Utf8Step step = decode_utf8_at(text, end);
    end += step.length;
    if (!step.valid || !is_unicode_space(step.cp)) keep = end;
  }
  return text.substr(begin, keep - begin);
}

bool is_reserved_device(std::string_view name) {
  // The stem is the text before the first dot, upper-cased for ASCII only. "com1.txt" gives
  // "COM1", which is reserved, while "COM10" is five bytes and is not.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

/// Whether anything, a dangling link included, has this path.
bool taken(const fs::path& path) {
  struct stat st {};
  // Any lstat failure other than ENOENT counts as taken, so a path that cannot be checked is never
  // chosen.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

/// Creates `dir` and its missing parents, new ones with mode 0700.
std::error_code make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::path built;
  // The path is built up from the root one component at a time. A folder that already exists gives
  // EEXIST and keeps its mode.
  for (const fs::path& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return {errno, std::generic_category()};
  }
  // EEXIST is also returned when the name belongs to something other than a folder, so the end of
  // the path is checked here.
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

fs::path host_inbox_dir() {
  return platform::known_folder(platform::KnownFolder::Public) / "Documents" / "ovalink";
}

std::expected<fs::path, std::string> ensure_inbox(const fs::path& inbox) {
  if (const std::error_code ec = make_folders(inbox)) {
    return std::unexpected("无法创建收件箱：" + ec.message());
  }
  // Everything here works by path below the folder: a folder that is a link, or one another
  // user may rename or fill, would take documents elsewhere or hand out theirs.
  if (auto trusted = platform::check_private_folder(inbox); !trusted) {
    return std::unexpected("收件箱不可用：" + trusted.error().display());
  }
  return inbox;
}

bool prepare_inbox(const fs::path& inbox) {
  if (auto ready = ensure_inbox(inbox); !ready) {
    ov::log::get("ov_host::files")
        ->warn("创建文档收件箱失败（{}）：{}", inbox.string(), ready.error());
    return false;
  }
  const DirHandle dir(::opendir(inbox.c_str()));
  // If the folder cannot be opened, the sweep is skipped but the inbox still counts as ready.
  if (!dir) return true;
  // Names are looked up relative to the open folder's descriptor, so each check and each removal
  // happens in the folder that is being listed.
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kPartialPrefix)) continue;
    struct stat st {};
    // Only our own leftovers: a link or folder of that name is left alone.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  return true;
}

std::expected<std::string, std::string> validate_file_name(std::string_view name) {
  std::string_view cleaned = trim_space(name);
  // For example, "report. ." is cut down to "report".
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' '))
    cleaned.remove_suffix(1);
  // The length limit counts bytes after cleaning. A name made only of dots or blanks becomes empty
  // and is refused.
  if (cleaned.empty() || cleaned.size() > kMaxDocumentName || cleaned == "." || cleaned == "..") {
    return std::unexpected(std::string("文件名无效"));
  }
  for (std::size_t at = 0; at < cleaned.size();) {
    const Utf8Step step = decode_utf8_at(cleaned, at);
    // Ill-formed UTF-8 is not refused here. Only decoded control characters and the ASCII
    // characters listed above are.
    if (step.valid && (is_control(step.cp) ||
                       (step.cp < 0x80 && kForbiddenChars.find(static_cast<char>(step.cp)) !=
                                              std::string_view::npos))) {
      return std::unexpected(std::string("文件名含有非法字符"));
    }
    at += step.length;
  }
  if (is_reserved_device(cleaned)) return std::unexpected(std::string("文件名无效"));
  return std::string(cleaned);
}

std::expected<std::pair<fs::path, std::string>, std::string> unique_inbox_name(
    const fs::path& inbox, std::string_view name) {
  auto cleaned = validate_file_name(name);
  if (!cleaned) return std::unexpected(cleaned.error());
  if (!taken(inbox / *cleaned)) return std::pair{inbox / *cleaned, *cleaned};
  // The extension starts at the last dot, and a leading dot does not count as one. So "a.tar.gz"
  // becomes "a.tar (2).gz", while ".profile" becomes ".profile (2)".
  const std::size_t dot = cleaned->rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? cleaned->substr(0, dot) : *cleaned;
  const std::string suffix = has_ext ? cleaned->substr(dot) : std::string();
  for (int n = 2; n <= kMaxNumberedName; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + suffix;
    // Higher numbers only make the name longer, so the first name over the limit ends the search.
    if (candidate.size() > kMaxDocumentName) break;
    if (!taken(inbox / candidate)) return std::pair{inbox / candidate, std::move(candidate)};
  }
  return std::unexpected(std::string("收件箱中同名文件过多"));
}

std::expected<std::pair<std::string, std::vector<session::FileMessage::ListEntry>>, std::string>
list_inbox(const fs::path& inbox) {
  const DirHandle dir(::opendir(inbox.c_str()));
  if (!dir) return std::unexpected("无法读取收件箱：" + errno_text(errno));
  const int dir_fd = ::dirfd(dir.get());
  std::vector<session::FileMessage::ListEntry> entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    // Hidden names are skipped, and that includes partial files, because their prefix starts with
    // a dot. Names that are not valid UTF-8 are skipped too.
    if (name.starts_with('.') || !is_valid_utf8(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    entries.push_back({static_cast<std::uint64_t>(st.st_size), std::string(name)});
  }
  // The entries are sorted before they are cut down, so the list keeps the first kMaxListEntries
  // names in byte order.
  std::ranges::sort(entries, {}, &session::FileMessage::ListEntry::name);
  if (entries.size() > session::kMaxListEntries) entries.resize(session::kMaxListEntries);
  return std::pair{to_utf8_lossy(inbox.string()), std::move(entries)};
}

OpenDocument::OpenDocument(int fd, std::string name, std::uint64_t size)
    : fd_(fd), name_(std::move(name)), size_(size) {}
// The moved-from object is left holding -1, so its destructor closes nothing.
OpenDocument::OpenDocument(OpenDocument&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), size_(other.size_) {}
OpenDocument::~OpenDocument() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenDocument, DocumentRefusal> resolve_inbox_document(const fs::path& inbox,
                                                                    std::string_view name) {
  const auto reject = [](std::string text) {
    return std::unexpected(DocumentRefusal{DocumentRefusal::Reply::Reject, std::move(text)});
  };
  auto cleaned = validate_file_name(name);
  if (!cleaned) return reject(cleaned.error());
  const fs::path path = inbox / *cleaned;
  const std::string not_found = "找不到文件：" + *cleaned;
  struct stat st {};
  // lstat does not follow links, so a link is not a regular file here and gets "not found".
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return reject(not_found);
  std::error_code ec;
  // The canonical inbox is needed for the containment check further down.
  const fs::path real_inbox = fs::canonical(inbox, ec);
  if (ec) return reject("收件箱不可用：" + ec.message());
  // No link is followed and a FIFO or device swapped in meanwhile neither blocks the open nor
  // gets through the regular-file check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // Turned into a link since it was looked at: still no document to send.
    if (error == ELOOP) return reject(not_found);
    // Any other failure to open an existing regular file is an Error, not a Reject.
    return std::unexpected(
        DocumentRefusal{DocumentRefusal::Reply::Error, "无法读取文件：" + errno_text(error)});
  }
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return reject("无法读取文件：" + errno_text(error));
  }
  // The size is that of the file opened: a file that grows later cannot overrun its Accept.
  OpenDocument document(fd, *cleaned, static_cast<std::uint64_t>(st.st_size));
  if (!S_ISREG(st.st_mode)) return reject(not_found);
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return reject("找不到文件：" + ec.message());
  // The resolved path must start with the whole resolved inbox and have at least one more
  // component after it.
  const auto [inbox_end, path_end] = std::ranges::mismatch(real_inbox, real_path);
  if (inbox_end != real_inbox.end() || path_end == real_path.end()) {
    return reject("文件名无效");
  }
  // Reads from a regular file never wait anyway; the descriptor goes back to plain reads.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return document;
}

}  // namespace ov::host

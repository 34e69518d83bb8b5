/*
 * Finds the inbox folder and creates it private, checks document names both byte by byte and as
 * UTF-8, and picks a free inbox path by probing with lstat, numbering copies when the name is
 * taken.
 */
#include "desktop/documents/local_inbox.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/folders.h"
#include "base/utf8.h"
#include "platform/known_folders.h"

namespace ov::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDocNameForbidden = "/\\:*?\"<>|";
constexpr int kLastNumberedName = 9999;

// C0 controls, DEL and the C1 range all count.
bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

/// Whether anything, a dangling link included, has this path.
bool name_taken(const fs::path& path) {
  struct stat st {};
  // Any lstat failure other than ENOENT, such as EACCES, also counts as taken, so a path that
  // cannot be checked is never chosen.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::expected<fs::path, std::string> inbox_dir() {
  const fs::path dir =
      platform::known_folder(platform::KnownFolder::UserProfile) / "Documents" / "ovalink";
  // Private like every folder the application makes: pulled documents are the user's.
  if (auto made = make_folders(dir, 0700); !made) {
    return std::unexpected("无法创建本机收件箱：" +
                           std::error_code(made.error().error, std::generic_category()).message());
  }
  return dir;
}

std::expected<std::string, std::string> validate_doc_name(std::string_view name) {
  std::string_view cleaned = trim_unicode_space(name);
  // Example: "report. . " loses space, dot, space and dot in turn and becomes "report".
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) {
    cleaned.remove_suffix(1);
  }
  // "." and ".." lose their dots above and end up empty.
  if (cleaned.empty() || cleaned.size() > kMaxDocNameBytes ||
      cleaned.find_first_of(kDocNameForbidden) != std::string_view::npos) {
    return std::unexpected(std::string(kBadDocName));
  }
  // Decodes one code point per step; an invalid sequence or a control character anywhere rejects
  // the whole name.
  for (std::size_t at = 0; at < cleaned.size();) {
    const Utf8Step step = decode_utf8_at(cleaned, at);
    if (!step.valid || is_control_char(step.cp)) return std::unexpected(std::string(kBadDocName));
    at += step.length;
  }
  return std::string(cleaned);
}

std::expected<fs::path, std::string> unique_inbox_name(const fs::path& dir, std::string_view name) {
  fs::path first = dir / name;
  if (!name_taken(first)) return first;
  // A leading dot alone (".profile") starts no extension.
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  for (int n = 2; n <= kLastNumberedName; ++n) {
    fs::path candidate = dir / fmt::format("{} ({}){}", stem, n, extension);
    if (!name_taken(candidate)) return candidate;
  }
  // All 9998 numbered candidates, from (2) to (9999), were taken.
  return std::unexpected("本机收件箱中同名文件过多");
}

std::string to_display_text(const fs::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace ov::desktop

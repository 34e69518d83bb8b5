#pragma once
// The local inbox, where pulled documents land, and the rules a document name must meet
// before it may become a file there.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ov::desktop {

/// Longest document name in bytes, after cleaning.
inline constexpr std::size_t kMaxDocNameBytes = 180;
/// The answer for a document name that cannot be used.
inline constexpr std::string_view kBadDocName = "文件名无效";

/// `Documents/ovalink` in the USERPROFILE known folder (platform::known_folder: USERPROFILE
/// when set and not empty, else the user's home); created with its missing parents, each new one
/// 0700. Errors: "无法创建本机收件箱：{}" with the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> inbox_dir();

/// `name` without white space at both ends and without trailing dots and blanks. Errors:
/// "文件名无效" for an empty result, "." or "..", more than 180 bytes, a path separator or
/// one of : * ? " < > |, a control character, or bytes that are not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> validate_doc_name(std::string_view name);

/// `dir`/`name` when nothing has that name (a dangling link counts), else the first free
/// "stem (n).ext" for n = 2…9999. Errors: "本机收件箱中同名文件过多".
[[nodiscard]] std::expected<std::filesystem::path, std::string> unique_inbox_name(
    const std::filesystem::path& dir, std::string_view name);

/// `path` as text for people and pages (bytes that are not UTF-8 become U+FFFD).
std::string to_display_text(const std::filesystem::path& path);

}  // namespace ov::desktop

#pragma once
// The text form of sessions.json. The reader is strict and self-made: it must refuse what
// a lenient JSON library lets through (a byte order mark, device-id keys such as "042" or
// "1e3", a field given twice in one entry) and say where it stopped, by line and column.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ov::controller {

/// One saved session token.
struct SessionEntry {
  /// 64 lower-case hex digits as written; the reader accepts any string.
  std::string token;
  /// The host's short fingerprint, or none (written as null).
  std::optional<std::string> mac_short;
  /// "YYYY-MM-DDTHH:MM:SS+08:00" as written; the reader accepts any string.
  std::string saved_at;

  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

using SessionEntries = std::map<std::uint32_t, SessionEntry>;

/// Parses the file text: one JSON object whose keys are device ids in plain decimal
/// (0..4294967295) and whose values are entries, as objects ({token, mac_short?,
/// saved_at}, other keys skipped) or as 3-element arrays. A later entry for the same id
/// replaces an earlier one. Error: the reason and its place, e.g. "EOF while parsing a
/// value at line 1 column 0", "trailing characters at line 3 column 2",
/// "missing field `saved_at` at line 4 column 3".
[[nodiscard]] std::expected<SessionEntries, std::string> parse_sessions_json(std::string_view text);

/// The file text: "{}" for no entries, otherwise two-space indented JSON in ascending
/// device id order, fields in the order token, mac_short, saved_at; no final line break.
std::string sessions_to_json(const SessionEntries& entries);

}  // namespace ov::controller

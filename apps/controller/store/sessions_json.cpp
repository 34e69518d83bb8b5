/*
 * Reads and writes the text of the sessions file. parse_sessions_json runs a Reader, a
 * recursive-descent parser with one cursor over the whole text. document checks for one top
 * object, top_object reads device-id keys and their entries, and the generic string, number,
 * literal and skip_value routines read or skip every other value while a depth counter bounds
 * nesting. Each routine starts at its value's first byte and leaves the cursor just after what it
 * read; the first fault ends the parse with a message naming its line and column. sessions_to_json
 * writes the map back in a fixed layout into a buffer reserved once.
 */
#include "controller/store/sessions_json.h"

#include <fmt/format.h>

#include <limits>

#include "base/utf8.h"

namespace ov::controller {
namespace {

/// A token read from the file, as a secret; the parsed text is wiped.
crypto::SecretString secret_text(std::string& text) {
  // Builds the secret from the parsed text, then wipes that text so the token is left only in the
  // secret.
  crypto::SecretString out(text);
  crypto::wipe_text(text);
  return out;
}

using Fail = std::unexpected<std::string>;
template <class T>
using Parsed = std::expected<T, std::string>;

// Deeper nesting than any real file needs; it keeps hostile input off the stack.
constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1 for any other byte; hex4 turns -1 into an "invalid
// escape" fault.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as UTF-8 in 1 to 4 bytes chosen by its range, e.g. U+00E9 gives 0xC3 0xA9.
// string() rejects lone surrogates and combines pairs first, so the largest value it can pass is
// 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

/// A recursive-descent reader over the whole text. Errors name the reason and the place:
/// the line (from 1) and the column (bytes read on that line, 0 before the first).
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  [[nodiscard]] Parsed<SessionEntries> document() {
    skip_ws();
    if (eof()) return fail_here("EOF while parsing a value");
    if (peek() != '{') {
      auto what = skip_value();
      if (!what) return Fail(std::move(what.error()));
      return fail_here(fmt::format("invalid type: {}, expected a map", *what));
    }
    auto entries = top_object();
    if (!entries) return entries;
    skip_ws();
    if (!eof()) return fail_next("trailing characters");
    return entries;
  }

 private:
  bool eof() const { return pos_ >= t_.size(); }
  // Precondition: !eof(); every caller tests it first.
  char peek() const { return t_[pos_]; }
  void skip_ws() {
    while (!eof() && is_ws(peek())) ++pos_;
  }

  // Scans from the start of the text for the line holding `at`, so only fault paths pay for it.
  // The column is the number of bytes between that line's start and `at`, so 0 means nothing was
  // read on the line yet.
  std::string place(std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("line {} column {}", line, at - line_start);
  }
  /// A fault found at the current place (end of input, or after a complete value).
  Fail fail_here(std::string_view what) const {
    return Fail(fmt::format("{} at {}", what, place(pos_)));
  }
  /// A fault in the byte at the current place.
  Fail fail_next(std::string_view what) const {
    // The +1 makes the column count the offending byte itself: for the text "x" the column is 1,
    // not 0.
    return Fail(fmt::format("{} at {}", what, place(pos_ + 1)));
  }

  // --- values -------------------------------------------------------------------------

  /// Reads a string at the opening quote into `out`.
  [[nodiscard]] Parsed<bool> string(std::string& out) {
    ++pos_;  // the opening quote
    // Remembered so the UTF-8 check at the end covers only the bytes this string appended.
    const std::size_t start = out.size();
    for (;;) {
      if (eof()) return fail_here("EOF while parsing a string");
      const char c = t_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      // Raw control bytes, newlines and tabs included, must be escaped inside a string.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (eof()) return fail_here("EOF while parsing a string");
      const char e = t_[pos_];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++pos_;
          auto cp = hex4();
          if (!cp) return Fail(std::move(cp.error()));
          std::uint32_t code = *cp;
          if (code >= 0xDC00 && code <= 0xDFFF)
            return fail_here("lone trailing surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u') {
              return fail_here("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return Fail(std::move(low.error()));
            if (*low < 0xDC00 || *low > 0xDFFF)
              return fail_here("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          continue;  // hex4 left pos_ after the digits
        }
        default: return fail_next("invalid escape");
      }
      ++pos_;
    }
    // Escapes can only yield valid UTF-8, so this check catches raw bytes copied as they stood,
    // such as a lone 0xFF.
    if (!is_valid_utf8(std::string_view(out).substr(start))) {
      return fail_here("invalid unicode code point");
    }
    return true;
  }

  // Reads exactly four hex digits into a value 0..0xFFFF and leaves the cursor after them; input
  // that ends before the fourth digit gives an EOF fault.
  [[nodiscard]] Parsed<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return fail_here("EOF while parsing a string");
      const int h = hex_value(t_[pos_]);
      if (h < 0) return fail_next("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return v;
  }

  /// Reads a number; its description ("integer `5`", "floating point `1.5`").
  [[nodiscard]] Parsed<std::string> number() {
    // Follows the JSON grammar: an optional minus, then a single 0 or a run of digits, an optional
    // fraction with at least one digit, and an optional exponent with at least one digit. "01"
    // fails at the 1, "1." at the end of input, and an exponent alone makes the value floating
    // point, so "1e3" gives "floating point `1e3`".
    const std::size_t start = pos_;
    bool fraction = false;
    if (peek() == '-') ++pos_;
    if (eof()) return fail_here("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      if (!eof() && is_digit(peek())) return fail_next("invalid number");
    } else if (is_digit(peek())) {
      while (!eof() && is_digit(peek())) ++pos_;
    } else {
      return fail_next("invalid number");
    }
    if (!eof() && peek() == '.') {
      fraction = true;
      ++pos_;
      if (eof()) return fail_here("EOF while parsing a value");
      if (!is_digit(peek())) return fail_next("invalid number");
      while (!eof() && is_digit(peek())) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      fraction = true;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof()) return fail_here("EOF while parsing a value");
      if (!is_digit(peek())) return fail_next("invalid number");
      while (!eof() && is_digit(peek())) ++pos_;
    }
    // The description quotes the number's text as written; no numeric value is ever computed.
    const std::string_view text = t_.substr(start, pos_ - start);
    return fmt::format("{} `{}`", fraction ? "floating point" : "integer", text);
  }

  // Matches the word byte by byte: "trux" fails with "expected ident", its column counting the x,
  // and "tru" at the end of input gives an EOF fault.
  [[nodiscard]] Parsed<std::string> literal(std::string_view word, std::string description) {
    for (char c : word) {
      if (eof()) return fail_here("EOF while parsing a value");
      if (peek() != c) return fail_next("expected ident");
      ++pos_;
    }
    return description;
  }

  /// Reads any well-formed value; its description for "invalid type" messages.
  [[nodiscard]] Parsed<std::string> skip_value() {
    // Blanks before the value are skipped here; the caller has already stepped past any colon or
    // comma.
    skip_ws();
    if (eof()) return fail_here("EOF while parsing a value");
    switch (peek()) {
      case '{': return skip_container('{', '}');
      case '[': return skip_container('[', ']');
      case '"': {
        std::string s;
        auto ok = string(s);
        if (!ok) return Fail(std::move(ok.error()));
        // The description holds the decoded string, so escapes in the file show as their
        // characters.
        return fmt::format("string \"{}\"", s);
      }
      case 't': return literal("true", "boolean `true`");
      case 'f': return literal("false", "boolean `false`");
      case 'n': return literal("null", "null");
      default:
        if (peek() == '-' || is_digit(peek())) return number();
        return fail_next("expected value");
    }
  }

  // Keys of skipped objects are only checked to be strings; their text is dropped and repeats are
  // allowed. The depth counter goes up before the test, so the 129th nested opener fails; on
  // success it goes back down on both return paths.
  [[nodiscard]] Parsed<std::string> skip_container(char open, char close) {
    const bool object = open == '{';
    const std::string_view eof_text =
        object ? "EOF while parsing an object" : "EOF while parsing a list";
    if (++depth_ > kMaxDepth) return fail_next("recursion limit exceeded");
    ++pos_;
    skip_ws();
    // An empty container returns at once; without this, "{}" and "[]" would reach the item loop,
    // which demands a key or a value.
    if (!eof() && peek() == close) {
      ++pos_;
      --depth_;
      return std::string(object ? "map" : "sequence");
    }
    for (;;) {
      if (object) {
        skip_ws();
        if (eof()) return fail_here(eof_text);
        if (peek() != '"') return fail_next("key must be a string");
        std::string key;
        auto ok = string(key);
        if (!ok) return Fail(std::move(ok.error()));
        if (auto colon = expect_colon(); !colon) return Fail(std::move(colon.error()));
      }
      auto value = skip_value();
      if (!value) return value;
      auto more = next_item(close);
      if (!more) return Fail(std::move(more.error()));
      if (!*more) break;
    }
    --depth_;
    return std::string(object ? "map" : "sequence");
  }

  [[nodiscard]] Parsed<bool> expect_colon() {
    skip_ws();
    if (eof()) return fail_here("EOF while parsing an object");
    if (peek() != ':') return fail_next("expected `:`");
    ++pos_;
    return true;
  }

  /// After an item of an object or list: true when another follows, false at the end.
  [[nodiscard]] Parsed<bool> next_item(char close) {
    const bool object = close == '}';
    skip_ws();
    if (eof())
      return fail_here(object ? "EOF while parsing an object" : "EOF while parsing a list");
    // After a comma another item must start; a close straight after it, as in "[1,]", is refused
    // with the column on the close.
    if (peek() == ',') {
      ++pos_;
      skip_ws();
      if (!eof() && peek() == close) return fail_next("trailing comma");
      return true;
    }
    if (peek() == close) {
      ++pos_;
      return false;
    }
    return fail_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
  }

  // --- the file's shape ---------------------------------------------------------------

  [[nodiscard]] Parsed<SessionEntries> top_object() {
    // Entries are read straight into the map; insert_or_assign lets a later entry for a repeated
    // id replace the earlier one.
    SessionEntries entries;
    ++pos_;
    skip_ws();
    if (!eof() && peek() == '}') {
      ++pos_;
      return entries;
    }
    for (;;) {
      skip_ws();
      if (eof()) return fail_here("EOF while parsing an object");
      if (peek() != '"') return fail_next("key must be a string");
      auto id = device_key();
      if (!id) return Fail(std::move(id.error()));
      if (auto colon = expect_colon(); !colon) return Fail(std::move(colon.error()));
      auto entry = session_entry();
      if (!entry) return Fail(std::move(entry.error()));
      entries.insert_or_assign(*id, std::move(*entry));
      auto more = next_item('}');
      if (!more) return Fail(std::move(more.error()));
      if (!*more) return entries;
    }
  }

  /// A device id key: digits right inside the quotes, no sign, blank, leading zero,
  /// fraction, exponent or escape, at most 4294967295.
  [[nodiscard]] Parsed<std::uint32_t> device_key() {
    const std::size_t raw_start = pos_ + 1;
    std::string key;
    auto ok = string(key);
    if (!ok) return Fail(std::move(ok.error()));
    const std::string_view raw = t_.substr(raw_start, pos_ - 1 - raw_start);
    // Empty keys and leading zeros fail: "0" passes and "042" does not. Signs, blanks, dots and
    // exponents fail the per-byte digit test that follows.
    bool digits = !raw.empty() && (raw.size() == 1 || raw[0] != '0');
    for (char c : raw) digits = digits && is_digit(c);
    if (!digits) return fail_here("invalid value: expected key to be a number in quotes");
    std::uint64_t value = 0;
    // Checked after each digit in 64 bits, so overflow is caught before anything wraps:
    // "4294967295" passes, while "4294967296" fails at its last digit with the raw key quoted in
    // the message.
    for (char c : raw) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        return fail_here(fmt::format("invalid value: integer `{}`, expected u32", raw));
      }
    }
    return static_cast<std::uint32_t>(value);
  }

  // An entry is either an object or a 3-element array; any other value is read through and named,
  // e.g. "invalid type: integer `5`, expected struct SessionEntry".
  [[nodiscard]] Parsed<SessionEntry> session_entry() {
    skip_ws();
    if (eof()) return fail_here("EOF while parsing a value");
    if (peek() == '{') return entry_object();
    if (peek() == '[') return entry_array();
    auto what = skip_value();
    if (!what) return Fail(std::move(what.error()));
    return fail_here(fmt::format("invalid type: {}, expected struct SessionEntry", *what));
  }

  [[nodiscard]] Parsed<std::string> string_field() {
    skip_ws();
    if (eof()) return fail_here("EOF while parsing a value");
    if (peek() == '"') {
      std::string s;
      auto ok = string(s);
      if (!ok) return Fail(std::move(ok.error()));
      return s;
    }
    auto what = skip_value();
    if (!what) return Fail(std::move(what.error()));
    return fail_here(fmt::format("invalid type: {}, expected a string", *what));
  }

  [[nodiscard]] Parsed<std::optional<std::string>> optional_string_field() {
    skip_ws();
    // Only a leading n is tried as null; anything else goes to string_field, so a wrong type is
    // reported as expecting a string.
    if (!eof() && peek() == 'n') {
      auto null = literal("null", "null");
      if (!null) return Fail(std::move(null.error()));
      return std::optional<std::string>();
    }
    auto s = string_field();
    if (!s) return Fail(std::move(s.error()));
    return std::optional<std::string>(std::move(*s));
  }

  [[nodiscard]] Parsed<SessionEntry> entry_object() {
    ++pos_;
    std::optional<std::string> token;
    // Doubly optional: the outer level records whether the field appeared at all, so an explicit
    // null still counts for the duplicate check, while the inner level holds the value or the
    // null.
    std::optional<std::optional<std::string>> mac_short;
    std::optional<std::string> saved_at;
    skip_ws();
    bool more = true;
    if (!eof() && peek() == '}') {
      ++pos_;
      more = false;
    }
    while (more) {
      skip_ws();
      if (eof()) return fail_here("EOF while parsing an object");
      if (peek() != '"') return fail_next("key must be a string");
      std::string key;
      if (auto ok = string(key); !ok) return Fail(std::move(ok.error()));
      if (auto colon = expect_colon(); !colon) return Fail(std::move(colon.error()));
      // Reported at the place after the repeated key and its colon, before that field's value is
      // read.
      const auto duplicate = [&] { return fail_here(fmt::format("duplicate field `{}`", key)); };
      if (key == "token") {
        if (token) return duplicate();
        auto v = string_field();
        if (!v) return Fail(std::move(v.error()));
        token = std::move(*v);
      } else if (key == "mac_short") {
        if (mac_short) return duplicate();
        auto v = optional_string_field();
        if (!v) return Fail(std::move(v.error()));
        mac_short = std::move(*v);
      } else if (key == "saved_at") {
        if (saved_at) return duplicate();
        auto v = string_field();
        if (!v) return Fail(std::move(v.error()));
        saved_at = std::move(*v);
      } else {
        auto skipped = skip_value();
        if (!skipped) return Fail(std::move(skipped.error()));
      }
      auto next = next_item('}');
      if (!next) return Fail(std::move(next.error()));
      more = *next;
    }
    // Tested only after the closing brace, so the place is just past it. An empty object fails on
    // token first, and an absent mac_short reads as none.
    if (!token) return fail_here("missing field `token`");
    if (!saved_at) return fail_here("missing field `saved_at`");
    return SessionEntry{secret_text(*token), mac_short.value_or(std::nullopt),
                        std::move(*saved_at)};
  }

  // Array form: token, then mac_short or null, then saved_at, in that order. A close before the
  // third element gives "invalid length N" with N the elements read so far, e.g. ["t"] gives
  // invalid length 1; a fourth element gives "trailing characters" at its comma.
  [[nodiscard]] Parsed<SessionEntry> entry_array() {
    ++pos_;
    SessionEntry entry;
    for (int index = 0; index < 3; ++index) {
      skip_ws();
      if (eof()) return fail_here("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return fail_here(
            fmt::format("invalid length {}, expected struct SessionEntry with 3 elements", index));
      }
      if (index > 0) {
        if (peek() != ',') return fail_next("expected `,` or `]`");
        ++pos_;
      }
      if (index == 0) {
        auto v = string_field();
        if (!v) return Fail(std::move(v.error()));
        entry.token = secret_text(*v);
      } else if (index == 1) {
        auto v = optional_string_field();
        if (!v) return Fail(std::move(v.error()));
        entry.mac_short = std::move(*v);
      } else {
        auto v = string_field();
        if (!v) return Fail(std::move(v.error()));
        entry.saved_at = std::move(*v);
      }
    }
    skip_ws();
    if (eof()) return fail_here("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return entry;
    }
    if (peek() == ',') return fail_next("trailing characters");
    return fail_next("expected `,` or `]`");
  }

  // The text is only viewed. pos_ is the next byte to read, and depth_ counts the containers open
  // in skip_container.
  std::string_view t_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// The Reader lives only for this call and views `text`, which stays alive for the whole call.
std::expected<SessionEntries, std::string> parse_sessions_json(std::string_view text) {
  return Reader(text).document();
}

std::string sessions_to_json(const SessionEntries& entries) {
  // An empty map is written without any line break.
  if (entries.empty()) return "{}";
  // Sized up front: a buffer that grows leaves copies of the tokens in the blocks it left.
  std::size_t size = 4;
  for (const auto& [id, entry] : entries) {
    size +=
        96 + 2 * (entry.token.size() + entry.mac_short.value_or("").size() + entry.saved_at.size());
  }
  std::string out;
  out.reserve(size);
  out += "{";
  bool first = true;
  for (const auto& [id, entry] : entries) {
    // A comma goes before every entry but the first, so no trailing comma is ever written.
    out += first ? "\n" : ",\n";
    first = false;
    // The doubled braces print a literal {; the id goes out in plain decimal, the one key form
    // device_key accepts.
    out += fmt::format("  \"{}\": {{\n    \"token\": ", id);
    write_string(out, entry.token.view());
    out += ",\n    \"mac_short\": ";
    if (entry.mac_short) {
      write_string(out, *entry.mac_short);
    } else {
      // A missing fingerprint is written as null, which the reader turns back into none.
      out += "null";
    }
    out += ",\n    \"saved_at\": ";
    write_string(out, entry.saved_at);
    out += "\n  }";
  }
  // The text ends with the closing brace and no line break after it.
  out += "\n}";
  return out;
}

}  // namespace ov::controller

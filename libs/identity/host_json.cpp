// The file form of HostIdentity: strict reading (duplicate keys, integer ranges
// and types are checked here, because the JSON library would silently keep the
// last duplicate and wrap out-of-range numbers) and byte-exact writing.

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "identity/host_identity.h"

namespace ov::identity {
namespace {

using Json = nlohmann::ordered_json;

// Thrown from the parser callback when an object repeats a key. It is not a json exception, so
// parse catches it on its own and turns it into the "duplicate field" reason.
struct DuplicateKey {
  std::string key;
};

/// Why the JSON does not describe a record; becomes the "{why}" of the parse error.
using Field = std::expected<void, std::string>;

// Strips a leading "[...] " tag from the library's message. A message that does not start with '['
// or has no "] " is returned whole.
std::string library_message(const nlohmann::json::exception& e) {
  // Drop the "[json.exception.parse_error.101] " tag; the rest says where and why.
  std::string_view what = e.what();
  // The emptiness test comes before front(), and short-circuiting keeps front() from being reached
  // on an empty view.
  if (const auto end = what.find("] "); !what.empty() && what.front() == '[' && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Reason for a value of the wrong JSON kind, naming the key, the wanted kind and the library's
// type name, e.g. "invalid type for `mac_soft`: expected a boolean, found string".
std::string wrong_type(std::string_view key, std::string_view expected, const Json& value) {
  return fmt::format("invalid type for `{}`: expected {}, found {}", key, expected,
                     value.type_name());
}

// nlohmann stores non-negative integers as unsigned, so valid values take the first branch, while
// floats, strings and the rest fall to the type error. Example: 4294967296 is unsigned but above
// kMax, so it is refused rather than wrapped to 0.
[[nodiscard]] Field read_u32(const Json& value, std::string_view key, std::uint32_t& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > kMax) return std::unexpected(fmt::format("`{}` out of range for u32: {}", key, n));
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  if (value.is_number_integer()) {  // signed: only negatives (and -0) come here
    const auto n = value.get<std::int64_t>();
    // Any negative value, e.g. -1, is refused here rather than cast to 4294967295; -0 passes as 0.
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) {
      return std::unexpected(fmt::format("`{}` out of range for u32: {}", key, n));
    }
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  return std::unexpected(wrong_type(key, "u32", value));
}

// Null clears the field, so a null temp_expires_at reads as no expiry. Negative seconds are
// accepted, but an unsigned value past INT64_MAX, such as 9223372036854775808, is refused.
[[nodiscard]] Field read_i64(const Json& value, std::string_view key,
                             std::optional<std::int64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("`{}` out of range for i64: {}", key, n));
    }
    out = static_cast<std::int64_t>(n);
    return {};
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return {};
  }
  return std::unexpected(wrong_type(key, "i64", value));
}

// The string is taken as the library decoded it; parse compares the lengths afterwards.
[[nodiscard]] Field read_string(const Json& value, std::string_view key, std::string& out) {
  if (!value.is_string()) return std::unexpected(wrong_type(key, "a string", value));
  out = value.get<std::string>();
  return {};
}

// Like read_string, but JSON null resets the optional instead of being a type error.
[[nodiscard]] Field read_opt_string(const Json& value, std::string_view key,
                                    std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_string()) return std::unexpected(wrong_type(key, "a string", value));
  out = value.get<std::string>();
  return {};
}

// Only true and false are accepted; 0, 1 or "true" are type errors.
[[nodiscard]] Field read_bool(const Json& value, std::string_view key, bool& out) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(key, "a boolean", value));
  out = value.get<bool>();
  return {};
}

/// Parses the text, refusing a key given twice in any object.
Json parse_strict(std::string_view text) {
  // One set of seen keys per object still open, innermost last. The same key in two different
  // objects, nested or sibling, is therefore allowed.
  std::vector<std::set<std::string>> open_objects;
  Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end: open_objects.pop_back(); break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        // insert returns false as its second value when this object already has the key, so the
        // parse stops at the second occurrence.
        if (!open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
        break;
      }
      default: break;
    }
    // Returning true keeps every value, so the tracking leaves the parsed document unchanged.
    return true;
  };
  // With allow_exceptions the library throws on every syntax error, including text after the
  // object, instead of returning a discarded value. Comments are syntax errors because
  // ignore_comments is false.
  return Json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/true,
                     /*ignore_comments=*/false);
}

/// The record's fields from a parsed object, by the reading rules of the file.
/// Field errors come in the order of the keys in the text, then missing keys.
[[nodiscard]] Field fields_from(const Json& doc, HostIdentity& out) {
  // A top-level array, string or number is reported as a wrong type for "host.json" itself.
  if (!doc.is_object()) return std::unexpected(wrong_type("host.json", "an object", doc));
  // ordered_json keeps keys in text order, so the first failing key in the text decides the
  // reason.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    // A default Field holds success, so a key matched by none of the branches passes untouched:
    // unknown keys are ignored.
    Field field;
    if (key == "device_id") {
      field = read_u32(value, key, out.device_id);
    } else if (key == "mac_fp") {
      field = read_string(value, key, out.mac_fp);
    } else if (key == "mac_short") {
      field = read_string(value, key, out.mac_short);
    } else if (key == "device_token") {
      field = read_string(value, key, out.device_token);
    } else if (key == "access_code") {
      field = read_opt_string(value, key, out.access_code);
    } else if (key == "temp_access_code") {
      field = read_opt_string(value, key, out.temp_access_code);
    } else if (key == "temp_token") {
      field = read_opt_string(value, key, out.temp_token);
    } else if (key == "temp_expires_at") {
      field = read_i64(value, key, out.temp_expires_at);
    } else if (key == "temp_one_shot") {
      field = read_bool(value, key, out.temp_one_shot);
    } else if (key == "cred_epoch") {
      field = read_u32(value, key, out.cred_epoch);
    } else if (key == "mac_soft") {
      field = read_bool(value, key, out.mac_soft);
    } else if (key == "created_at") {
      field = read_string(value, key, out.created_at);
    } else if (key == "updated_at") {
      field = read_string(value, key, out.updated_at);
    }
    if (!field) return field;
  }
  // Only these eight keys are required. The four optional fields and temp_one_shot may be missing,
  // and temp_one_shot then keeps its struct default of true.
  for (const char* name : {"device_id", "mac_fp", "mac_short", "device_token", "cred_epoch",
                           "mac_soft", "created_at", "updated_at"}) {
    if (!doc.contains(name)) return std::unexpected(fmt::format("missing field `{}`", name));
  }
  return {};
}

}  // namespace

Result<HostIdentity> HostIdentity::parse(std::string_view text, const std::filesystem::path& path) {
  // Wraps a reason into the Fault::Peer error that shows the path. It is used for every syntax and
  // field failure, but not for the three value checks after fields_from.
  const auto parse_error = [&](std::string_view why) {
    return std::unexpected(
        Error(fmt::format("host.json 解析失败（{}）：{}", path.string(), why), Fault::Peer));
  };
  Json doc;
  try {
    doc = parse_strict(text);
  } catch (const DuplicateKey& duplicate) {
    return parse_error(fmt::format("duplicate field `{}`", duplicate.key));
  } catch (const nlohmann::json::exception& e) {
    return parse_error(library_message(e));
  }
  // Fields start from the struct defaults; these survive only for keys that may be missing.
  HostIdentity record;
  if (auto fields = fields_from(doc, record); !fields) return parse_error(fields.error());

  // These checks run only once every required key has been read, and in this order. A record with
  // device_id 0 and a short token reports only the device_id error.
  if (record.device_id == 0) {
    return std::unexpected(Error("host.json 中 device_id 不能为 0", Fault::Peer));
  }
  // Only the length is compared; device_key decodes the digits later.
  if (record.device_token.size() != 64) {
    return std::unexpected(Error("device_token 应为 64 hex", Fault::Peer));
  }
  if (record.mac_fp.size() != 64) return std::unexpected(Error("mac_fp 应为 64 hex", Fault::Peer));
  return record;
}

// ordered_json keeps insertion order, so these assignments fix the file's key order. Absent
// optional fields are left out rather than written as null; parse reads both forms as absent.
Result<std::string> HostIdentity::to_json() const {
  Json doc = Json::object();
  doc["device_id"] = device_id;
  doc["mac_fp"] = mac_fp;
  doc["mac_short"] = mac_short;
  doc["device_token"] = device_token;
  if (access_code) doc["access_code"] = *access_code;
  if (temp_access_code) doc["temp_access_code"] = *temp_access_code;
  if (temp_token) doc["temp_token"] = *temp_token;
  if (temp_expires_at) doc["temp_expires_at"] = *temp_expires_at;
  doc["temp_one_shot"] = temp_one_shot;
  doc["cred_epoch"] = cred_epoch;
  doc["mac_soft"] = mac_soft;
  doc["created_at"] = created_at;
  doc["updated_at"] = updated_at;
  try {
    // dump(2) adds no final newline and throws when a string holds invalid UTF-8, e.g. an
    // access_code of the lone byte 0xC3. That becomes the Fault::Peer error, and the test shows
    // the file on disk is then left as it was.
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        Error(fmt::format("cannot write host.json: {}", library_message(e)), Fault::Peer));
  }
}

}  // namespace ov::identity

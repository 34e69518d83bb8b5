/*
 * Tests HostIdentity's JSON round trip. parse turns host.json text into a record, or into an error
 * classed as Fault::Peer, and to_json writes a record back with a fixed key order and layout.
 * Fixed texts pin the exact output. record_text builds variants of a full record by replacing,
 * removing or appending keys. Table-driven tests check which inputs are refused and with what
 * message, which are accepted, and that checks run after parsing report only the first rule that
 * fails.
 */
#include "identity/host_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov::identity {
namespace {

const std::string kFp = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kToken = "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5";
const std::string kTempToken = "a665a45920422f9d417e4867efdc4fb8a04a1f3fff1fa07e998e86f7f7a27ae3";
const std::filesystem::path kPath = "/etc/ov/host.json";

// Record with every field set. Its to_json output must equal kFullText exactly, and parsing
// kFullText must give back this same record.
HostIdentity full_record() {
  HostIdentity r;
  r.device_id = 42;
  r.mac_fp = kFp;
  r.mac_short = "9F86D0";
  r.device_token = kToken;
  r.access_code = "aB3dE5gH7jK9";
  r.temp_access_code = "Zz23456789Ab";
  r.temp_token = kTempToken;
  r.temp_expires_at = 1700007200;
  r.temp_one_shot = false;
  r.cred_epoch = 3;
  r.mac_soft = true;
  r.created_at = "2023-11-15T06:13:20+08:00";
  r.updated_at = "2023-11-15T08:13:20+08:00";
  return r;
}

// Expected writer output: two-space indent, keys in a fixed order, and nothing after the closing
// brace, not even a newline.
const std::string kFullText = R"({
  "device_id": 42,
  "mac_fp": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "mac_short": "9F86D0",
  "device_token": "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5",
  "access_code": "aB3dE5gH7jK9",
  "temp_access_code": "Zz23456789Ab",
  "temp_token": "a665a45920422f9d417e4867efdc4fb8a04a1f3fff1fa07e998e86f7f7a27ae3",
  "temp_expires_at": 1700007200,
  "temp_one_shot": false,
  "cred_epoch": 3,
  "mac_soft": true,
  "created_at": "2023-11-15T06:13:20+08:00",
  "updated_at": "2023-11-15T08:13:20+08:00"
})";

// What to_json writes when the four optional fields are empty: those keys are left out rather than
// written as null, which leaves nine keys. device_id is the largest u32 value, to show that it
// survives the round trip.
const std::string kRequiredOnlyText = R"({
  "device_id": 4294967295,
  "mac_fp": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "mac_short": "9F86D0",
  "device_token": "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5",
  "temp_one_shot": true,
  "cred_epoch": 1,
  "mac_soft": false,
  "created_at": "c",
  "updated_at": "u"
})";

TEST(HostJsonTest, FullRecordIsWrittenByteForByte) {
  auto text = full_record().to_json();
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, kFullText);
  auto back = HostIdentity::parse(kFullText, kPath);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, full_record());
}

// The input has no temp_one_shot key, so the true that is read and written back is the parser's
// default. The optional fields given as null load as empty, and the unknown extra key is dropped
// on write.
TEST(HostJsonTest, RequiredKeysOnlyLoadWithDefaultsAndWriteBackNineKeys) {
  // Shuffled, with nulls for the optional fields and an unknown key.
  const std::string text = R"(  {"updated_at": "u", "mac_soft": false, "access_code": null,
    "extra": {"nested": [1, 2, {"k": null}]}, "temp_token": null, "temp_expires_at": null,
    "temp_access_code": null, "cred_epoch": 1, "created_at": "c",
    "device_token": ")" + kToken +
                           R"(", "mac_short": "9F86D0", "mac_fp": ")" + kFp +
                           R"(", "device_id": 4294967295}
  )";
  auto record = HostIdentity::parse(text, kPath);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->device_id, 4294967295u);
  EXPECT_FALSE(record->access_code);
  EXPECT_FALSE(record->temp_access_code);
  EXPECT_FALSE(record->temp_token);
  EXPECT_FALSE(record->temp_expires_at);
  EXPECT_TRUE(record->temp_one_shot);
  auto written = record->to_json();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, kRequiredOnlyText);
}

/// A host.json text: the full record's keys in order, with `changes` applied (a
/// nullopt value removes the key; a key not in the record is appended).
std::string record_text(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  // Starting values in the writer's key order. Each value is JSON source text, so string values
  // carry their own quotes.
  std::vector<std::pair<std::string, std::optional<std::string>>> fields = {
      {"device_id", "42"},
      {"mac_fp", "\"" + kFp + "\""},
      {"mac_short", "\"9F86D0\""},
      {"device_token", "\"" + kToken + "\""},
      {"access_code", "\"aB3dE5gH7jK9\""},
      {"temp_access_code", "\"Zz23456789Ab\""},
      {"temp_token", "\"" + kTempToken + "\""},
      {"temp_expires_at", "1700007200"},
      {"temp_one_shot", "false"},
      {"cred_epoch", "3"},
      {"mac_soft", "true"},
      {"created_at", "\"c\""},
      {"updated_at", "\"u\""},
  };
  // A change to a key already present keeps that key's position, even when the change removes it.
  // A new key goes to the end, so {"x", ...} lands after updated_at.
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](auto& f) { return f.first == key; });
    if (it == fields.end()) {
      fields.emplace_back(key, value);
    } else {
      it->second = value;
    }
  }
  std::string text = "{";
  for (const auto& [key, value] : fields) {
    // Removed keys stay in the list as nullopt and are skipped only here, so a later change to the
    // same key can still find the key and restore it.
    if (!value) continue;
    // A size above 1 means something already follows the opening brace, so a separator is needed.
    // The result is one line, unlike the writer's layout.
    if (text.size() > 1) text += ", ";
    text += "\"" + key + "\": " + *value;
  }
  return text + "}";
}

// Expected message for a refused document: a fixed prefix naming kPath, then the reason.
std::string parse_failure(std::string_view why) {
  return "host.json 解析失败（/etc/ov/host.json）：" + std::string(why);
}

TEST(HostJsonTest, RefusesWhatTheReadingRulesRefuse) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // exact text, or the prefix when `prefix_only`
    bool prefix_only = false;
  };
  // With an empty reason this is only the prefix. Rows whose reason is the JSON library's own text
  // are checked against it with prefix_only, and the message must have something after the prefix.
  const std::string library = parse_failure("");
  // A number above u64 and a fraction such as 42.0 are type errors, not range errors, while
  // negative values count as out of range. Duplicates are refused even inside unknown keys. The
  // first row is not a full record, so the duplicate is reported before any missing-field check.
  // The mac_soft row shows that a wrong type is reported before a missing key.
  const Row rows[] = {
      {"duplicate device_id", R"({"device_id": 1, "device_id": 2})",
       parse_failure("duplicate field `device_id`")},
      {"duplicate nested key", record_text({{"x", R"({"a": 1, "b": {"a": 2, "a": 3}})"}}),
       parse_failure("duplicate field `a`")},
      {"negative device_id", record_text({{"device_id", "-1"}}),
       parse_failure("`device_id` out of range for u32: -1")},
      {"device_id above u32", record_text({{"device_id", "4294967296"}}),
       parse_failure("`device_id` out of range for u32: 4294967296")},
      {"device_id above u64", record_text({{"device_id", "18446744073709551616"}}),
       parse_failure("invalid type for `device_id`: expected u32, found number")},
      {"device_id fraction", record_text({{"device_id", "42.0"}}),
       parse_failure("invalid type for `device_id`: expected u32, found number")},
      {"device_id text", record_text({{"device_id", "\"42\""}}),
       parse_failure("invalid type for `device_id`: expected u32, found string")},
      {"device_id null", record_text({{"device_id", "null"}}),
       parse_failure("invalid type for `device_id`: expected u32, found null")},
      {"cred_epoch above u32", record_text({{"cred_epoch", "4294967296"}}),
       parse_failure("`cred_epoch` out of range for u32: 4294967296")},
      {"cred_epoch negative", record_text({{"cred_epoch", "-7"}}),
       parse_failure("`cred_epoch` out of range for u32: -7")},
      {"expiry above i64", record_text({{"temp_expires_at", "9223372036854775808"}}),
       parse_failure("`temp_expires_at` out of range for i64: 9223372036854775808")},
      {"expiry fraction", record_text({{"temp_expires_at", "1.5"}}),
       parse_failure("invalid type for `temp_expires_at`: expected i64, found number")},
      {"mac_soft text", record_text({{"mac_soft", "\"false\""}}),
       parse_failure("invalid type for `mac_soft`: expected a boolean, found string")},
      {"temp_one_shot null", record_text({{"temp_one_shot", "null"}}),
       parse_failure("invalid type for `temp_one_shot`: expected a boolean, found null")},
      {"access_code number", record_text({{"access_code", "12"}}),
       parse_failure("invalid type for `access_code`: expected a string, found number")},
      {"mac_fp null", record_text({{"mac_fp", "null"}}),
       parse_failure("invalid type for `mac_fp`: expected a string, found null")},
      {"missing mac_short", record_text({{"mac_short", std::nullopt}}),
       parse_failure("missing field `mac_short`")},
      {"missing updated_at", record_text({{"updated_at", std::nullopt}}),
       parse_failure("missing field `updated_at`")},
      {"type error before missing key",
       record_text({{"device_id", std::nullopt}, {"mac_soft", "0"}}),
       parse_failure("invalid type for `mac_soft`: expected a boolean, found number")},
      {"array", "[]",
       parse_failure("invalid type for `host.json`: expected an object, found array")},
      {"trailing garbage", record_text({}) + " x", library, true},
      {"second object", record_text({}) + "{}", library, true},
      {"comment", "/* c */" + record_text({}), library, true},
      {"empty", "", library, true},
      {"truncated", record_text({}).substr(0, 40), library, true},
      {"bad escape", record_text({{"created_at", R"("\x")"}}), library, true},
      {"lone surrogate escape", record_text({{"created_at", R"("\ud800")"}}), library, true},
  };
  for (const auto& row : rows) {
    auto result = HostIdentity::parse(row.text, kPath);
    ASSERT_FALSE(result) << row.name;
    // Every refusal, whether a syntax fault or a schema fault, is classed as the peer's fault.
    EXPECT_EQ(result.error().fault(), Fault::Peer) << row.name;
    const std::string shown = result.error().display();
    // Library messages are not pinned exactly. The fixed prefix must match and some reason must
    // follow it.
    if (row.prefix_only) {
      EXPECT_TRUE(shown.starts_with(row.error) && shown.size() > row.error.size())
          << row.name << ": " << shown;
    } else {
      EXPECT_EQ(shown, row.error) << row.name;
    }
  }
}

TEST(HostJsonTest, AcceptsWhatTheReadingRulesAllow) {
  struct Row {
    const char* name;
    std::string text;
  };
  // The bottom of the i64 range is accepted. Unknown keys may hold any JSON value, and the same
  // key in sibling objects is not a duplicate. -0 is accepted as an unsigned value.
  const Row rows[] = {
      {"trailing white space", record_text({}) + " \n\t\r "},
      {"unknown keys of any type", record_text({{"zz", "[1, {\"a\": null}]"}, {"n", "-1.5e300"}})},
      {"same key in sibling objects", record_text({{"x", R"([{"a": 1}, {"a": 2}])"}})},
      {"lowest i64 expiry", record_text({{"temp_expires_at", "-9223372036854775808"}})},
      {"negative zero epoch", record_text({{"cred_epoch", "-0"}, {"device_id", "1"}})},
      {"escapes and non-ASCII", record_text({{"created_at", R"("\u4e2d\n\"\\ 文")"}})},
  };
  for (const auto& row : rows) {
    auto result = HostIdentity::parse(row.text, kPath);
    ASSERT_TRUE(result) << row.name << ": " << result.error().display();
    // Writing and reparsing must give an equal record, so escapes and non-ASCII text have to
    // survive to_json.
    auto again = result->to_json();
    ASSERT_TRUE(again) << row.name;
    auto reparsed = HostIdentity::parse(*again, kPath);
    ASSERT_TRUE(reparsed) << row.name;
    EXPECT_EQ(*reparsed, *result) << row.name;
  }
}

// Checks that run after a successful parse stop at the first failure, in this order: device_id is
// nonzero, then device_token, then mac_fp. Each row also breaks the later rules, so only the order
// decides which message appears.
TEST(HostJsonTest, ValidatesInOrderAfterParsing) {
  // 63 characters, one short of the 64 the token check wants.
  const std::string hex63 = kToken.substr(0, 63);
  const std::string q = "\"";
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // The fingerprint row appends one character, giving 65 characters.
  const Row rows[] = {
      {"device_id 0 first",
       record_text({{"device_id", "0"}, {"device_token", "\"x\""}, {"mac_fp", "\"y\""}}),
       "host.json 中 device_id 不能为 0"},
      {"token before fingerprint",
       record_text({{"device_token", q + hex63 + q}, {"mac_fp", "\"y\""}}),
       "device_token 应为 64 hex"},
      {"fingerprint", record_text({{"mac_fp", q + kFp + "0" + q}}), "mac_fp 应为 64 hex"},
      // Lengths are bytes: 64 two-byte characters are 128 bytes.
      {"token in bytes",
       record_text({{"device_token", q +
                                         [] {
                                           std::string s;
                                           for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
                                           return s;
                                         }() +
                                         q}}),
       "device_token 应为 64 hex"},
  };
  for (const auto& row : rows) {
    auto result = HostIdentity::parse(row.text, kPath);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().display(), row.error) << row.name;
    EXPECT_EQ(result.error().fault(), Fault::Peer) << row.name;
  }
}

// The validation after parsing looks only at the token's length, so 64 letters g load. It is
// device_key's hex decoding that refuses them, with its own message.
TEST(HostJsonTest, NonHexTokenLoadsButHasNoKey) {
  auto record = HostIdentity::parse(
      record_text({{"device_token", "\"" + std::string(64, 'g') + "\""}}), kPath);
  ASSERT_TRUE(record) << record.error().display();
  auto key = record->device_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(), "非法 hex 字符");
}

TEST(HostJsonTest, TextThatCannotBeJsonIsNotWritten) {
  HostIdentity record = full_record();
  // A 0xFF byte cannot appear in UTF-8, so the string has no JSON form and to_json fails instead
  // of writing it.
  record.access_code = std::string("bad\xFF");
  auto text = record.to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().fault(), Fault::Peer);
}

}  // namespace
}  // namespace ov::identity

/*
 * Tests SessionStore, the per-device token file. It covers loading a missing, valid or malformed
 * file; saving in a fixed JSON layout with 0600 permissions; put, put_at and remove; and where
 * default_sessions_path places the file. The fixture writes text into a scratch folder and loads
 * it through SessionStore::load. parse_error turns a failed load into its display text, so each
 * malformed input can be compared with the exact message: the prefix naming the file, then a
 * reason and a position.
 */
#include "controller/store/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "controller/tests/scratch.h"

namespace ov::controller {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_text;

// kToken is 64 characters, the length of a 32-byte token in hex.
const std::string kToken(64, 'a');

// Returns a 32-byte token with every byte set to fill.
Bytes32 token_bytes(std::uint8_t fill) {
  Bytes32 b;
  b.fill(fill);
  return b;
}

/// The hex text of token_bytes(fill).
std::string hex_of(const char* pair) {
  // Repeats the two-character pair 32 times, giving 64 characters, since the store writes
  // lower-case hex.
  std::string s;
  for (int i = 0; i < 32; ++i) s += pair;
  return s;
}

// The length of this object-form entry fixes the column numbers in the error rows below, so
// changing its text shifts those expected columns.
std::string entry_json(std::string_view token = kToken) {
  return "{\"token\": \"" + std::string(token) +
         "\", \"mac_short\": null, \"saved_at\": \"2026-01-01T08:00:00+08:00\"}";
}

class SessionStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "ov-controller" / "sessions.json"; }
  // The folder is created first because load itself creates nothing.
  [[nodiscard]] Result<SessionStore> load_text(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    write_text(file(), text);
    return SessionStore::load(file());
  }
  std::string parse_error(const std::string& text) {
    auto loaded = load_text(text);
    // A marker is returned instead of a message, so an input that unexpectedly loads still fails
    // the comparison.
    if (loaded) return "<loaded>";
    return loaded.error().display();
  }
  std::string prefix() const { return "sessions.json 解析失败（" + file().string() + "）："; }

  ScratchDir dir_;
};

TEST_F(SessionStoreTest, MissingFileLoadsEmptyAndSavesAsBracesWithItsFolder) {
  auto store = SessionStore::load(file());
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_TRUE(store->entries().empty());
  EXPECT_EQ(store->path(), file());
  EXPECT_FALSE(std::filesystem::exists(file().parent_path())) << "load must create nothing";

  // save creates the missing folder and writes an empty map as {} with no trailing newline.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_text(file()), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionStoreTest, SavesEntriesInNumericOrderWithTheExactLayout) {
  SessionStore store(file());
  // put_at takes the time explicitly so saved_at is deterministic. The ids go in out of order to
  // show the writer sorts by number (9 before 10) and not as text, where "10" would come first.
  store.put_at(10, token_bytes(0xAB), std::nullopt, 1767227400);
  store.put_at(9, token_bytes(0x01), std::string("1A2B3C"), 1798747200);
  ASSERT_TRUE(store.save());
  // The layout uses a two-space indent, one field per line, null for a missing mac_short, and no
  // trailing newline.
  const std::string expected =
      "{\n"
      "  \"9\": {\n"
      "    \"token\": \"" +
      hex_of("01") +
      "\",\n"
      "    \"mac_short\": \"1A2B3C\",\n"
      "    \"saved_at\": \"2027-01-01T04:00:00+08:00\"\n"
      "  },\n"
      "  \"10\": {\n"
      "    \"token\": \"" +
      hex_of("ab") +
      "\",\n"
      "    \"mac_short\": null,\n"
      "    \"saved_at\": \"2026-01-01T08:30:00+08:00\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(read_text(file()), expected);

  auto back = SessionStore::load(file());
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->entries(), store.entries());
  const auto listed = back->list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, 9u);
  EXPECT_EQ(listed[1].first, 10u);
}

TEST_F(SessionStoreTest, PutReplacesTheWholeEntryAndStampsTheTimeAtPlusEight) {
  SessionStore store(file());
  store.put_at(7, token_bytes(1), std::string("AAAAAA"), 1767227400);
  // A second put for device 7 replaces token, mac_short and time together. The negative time -5 is
  // stamped as time zero shown at +08:00.
  store.put_at(7, token_bytes(2), std::nullopt, -5);
  ASSERT_EQ(store.entries().size(), 1u);
  const SessionEntry& e = store.entries().at(7);
  EXPECT_EQ(e.token, hex_of("02"));
  EXPECT_EQ(e.mac_short, std::nullopt);
  EXPECT_EQ(e.saved_at, "1970-01-01T08:00:00+08:00");

  store.put(8, token_bytes(3), std::nullopt);
  // put stamps the current time, so only the length is checked: 25 characters for the
  // YYYY-MM-DDTHH:MM:SS+08:00 form.
  EXPECT_EQ(store.entries().at(8).saved_at.size(), 25u);
}

TEST_F(SessionStoreTest, RemoveOfAnAbsentDeviceChangesNothingAndSaveStillRewrites) {
  SessionStore store(file());
  store.put_at(1, token_bytes(1), std::nullopt, 0);
  // Removing an id that is not present changes nothing.
  store.remove(2);
  EXPECT_EQ(store.entries().size(), 1u);
  store.remove(1);
  // The now-empty store still rewrites the file as {}.
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(SessionStoreTest, AStoreWithoutPathNeverWrites) {
  // A default-constructed store has no path: save reports success and writes no file.
  SessionStore store;
  store.put_at(1, token_bytes(1), std::nullopt, 0);
  EXPECT_TRUE(store.save());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SessionStoreTest, ReaderAcceptsTheFileVariants) {
  struct Row {
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  // The rows check four things. Whitespace around the map is allowed, and ids span the whole u32
  // range. mac_short may be missing, unknown keys with nested values are skipped, and the array
  // form is accepted with null or text. Field text is not checked to be hex.
  const std::vector<Row> rows = {
      {" \t\r\n{}\n ", {}},
      {"{\"0\": " + entry_json() + ", \"4294967295\": " + entry_json() + "}", {0, 4294967295u}},
      {"{\"5\": {\"token\": \"x\", \"saved_at\": \"y\"}}", {5}},  // no mac_short
      {"{\"5\": {\"saved_at\": \"y\", \"extra\": [1, {\"a\": null}], \"token\": \"x\"}}", {5}},
      {"{\"5\": [\"x\", null, \"y\"]}", {5}},
      {"{\"5\": [\"x\", \"1A2B3C\", \"y\"]}", {5}},
      {"{\"5\": {\"token\": \"\\u4e2d\\ud83d\\ude00\\n\", \"saved_at\": \"\"}}", {5}},
  };
  for (const Row& row : rows) {
    auto store = load_text(row.text);
    ASSERT_TRUE(store) << row.text << " → " << store.error().chain();
    std::vector<std::uint32_t> ids;
    // entries() iterates in ascending id order, which the expected vectors rely on.
    for (const auto& [id, entry] : store->entries()) ids.push_back(id);
    EXPECT_EQ(ids, row.ids) << row.text;
  }
}

TEST_F(SessionStoreTest, ReaderFillsEntriesAndTheLaterDuplicateWins) {
  // A duplicate device key is accepted, and the later entry replaces the earlier one whole, so its
  // missing mac_short clears the first entry's value.
  auto store = load_text(
      "{\"5\": [\"first\", \"AA\", \"t1\"], \"5\": {\"token\": \"second\", "
      "\"saved_at\": \"t2\", \"other\": 1}}");
  ASSERT_TRUE(store) << store.error().chain();
  ASSERT_EQ(store->entries().size(), 1u);
  EXPECT_EQ(store->entries().at(5), (SessionEntry{"second", std::nullopt, "t2"}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_text(file()).find("other"), std::string::npos) << "unknown keys are not kept";

  // JSON escapes, including a surrogate pair, decode into UTF-8 text.
  auto escaped = load_text("{\"1\": {\"token\": \"\\u4e2d\\ud83d\\ude00\", \"saved_at\": \"\"}}");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->entries().at(1).token, "中😀");
}

TEST_F(SessionStoreTest, ReaderRefusesEveryRuleBreakWithTheReasonAndPlace) {
  struct Row {
    std::string text;
    std::string reason;
  };
  // Each reason ends with the line and column where the reader stopped. A leading byte-order mark
  // is refused. Keys must be plain unsigned decimals that fit u32: no sign, leading zero, space,
  // exponent, fraction or escape. An entry needs token and saved_at exactly once, either as an
  // object or as an array of exactly three elements.
  const std::vector<Row> rows = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected a map at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\n}\nx", "trailing characters at line 3 column 1"},
      {"{5: 1}", "key must be a string at line 1 column 2"},
      {"{\"042\": " + entry_json() + "}",
       "invalid value: expected key to be a number in quotes at line 1 column 6"},
      {"{\"-1\": " + entry_json() + "}",
       "invalid value: expected key to be a number in quotes at line 1 column 5"},
      {"{\"1e3\": " + entry_json() + "}",
       "invalid value: expected key to be a number in quotes at line 1 column 6"},
      {"{\"42.0\": " + entry_json() + "}",
       "invalid value: expected key to be a number in quotes at line 1 column 7"},
      {"{\" 42\": " + entry_json() + "}",
       "invalid value: expected key to be a number in quotes at line 1 column 6"},
      {"{\"+1\": " + entry_json() + "}",
       "invalid value: expected key to be a number in quotes at line 1 column 5"},
      {"{\"\": " + entry_json() + "}",
       "invalid value: expected key to be a number in quotes at line 1 column 3"},
      {"{\"\\u0031\": " + entry_json() + "}",
       "invalid value: expected key to be a number in quotes at line 1 column 9"},
      {"{\"4294967296\": " + entry_json() + "}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 13"},
      {"{\"1\": {\"token\": \"x\"}}", "missing field `saved_at` at line 1 column 20"},
      {"{\"1\": {\"saved_at\": \"x\"}}", "missing field `token` at line 1 column 23"},
      {"{\"1\": {\"token\": \"x\", \"token\": \"y\", \"saved_at\": \"z\"}}",
       "duplicate field `token` at line 1 column 29"},
      {"{\"1\": {\"token\": 5, \"saved_at\": \"z\"}}",
       "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"{\"1\": {\"token\": \"x\", \"mac_short\": true, \"saved_at\": \"z\"}}",
       "invalid type: boolean `true`, expected a string at line 1 column 38"},
      {"{\"1\": 7}", "invalid type: integer `7`, expected struct SessionEntry at line 1 column 7"},
      {"{\"1\": \"x\"}",
       "invalid type: string \"x\", expected struct SessionEntry at line 1 column 9"},
      {"{\"1\": [\"x\", null]}",
       "invalid length 2, expected struct SessionEntry with 3 elements at line 1 column 17"},
      {"{\"1\": [\"x\", null, \"y\", \"z\"]}", "trailing characters at line 1 column 22"},
      {"{\"1\": " + entry_json() + ",}", "trailing comma at line 1 column 145"},
      {"{\"1\": " + entry_json(), "EOF while parsing an object at line 1 column 143"},
      {"{\"1\": {\"token\": \"x", "EOF while parsing a string at line 1 column 18"},
      {"{\"1\": {\"token\": \"a\x01\", \"saved_at\": \"\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {"{\"1\": {\"token\": \"\\q\", \"saved_at\": \"\"}}", "invalid escape at line 1 column 19"},
      {"{\"1\": {\"token\": \"\xFF\", \"saved_at\": \"\"}}",
       "invalid unicode code point at line 1 column 19"},
      {"{\"1\": {\"token\": \"\\ud800\", \"saved_at\": \"\"}}",
       "lone leading surrogate in hex escape at line 1 column 23"},
      {"{\"1\": {\"token\": \"x\", \"saved_at\": \"z\", \"other\": 01}}",
       "invalid number at line 1 column 49"},
      {"{\"1\": {\"token\": \"x\", \"saved_at\": \"z\", \"other\": nul}}",
       "expected ident at line 1 column 51"},
      {"{\"1\" " + entry_json() + "}", "expected `:` at line 1 column 6"},
      {"{\"1\": " + entry_json() + " \"2\"}", "expected `,` or `}` at line 1 column 145"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_error(row.text), prefix() + row.reason) << row.text;
  }
}

TEST_F(SessionStoreTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // The input has 100000 open brackets inside an unknown field. The reader must stop at its depth
  // limit and return an error rather than recurse that deep.
  const std::string deep =
      "{\"1\": {\"token\": \"x\", \"saved_at\": \"z\", \"o\": " + std::string(100000, '[') + "}}";
  auto store = load_text(deep);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().display().find("recursion limit exceeded"), std::string::npos);
}

TEST_F(SessionStoreTest, WriterEscapesControlCharactersAndKeepsOtherText) {
  SessionStore store(file());
  // mac_short mixes a quote, a backslash, the short escapes, other control bytes, DEL and
  // non-ASCII text.
  store.put_at(1, token_bytes(0), std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f中"), 0);
  ASSERT_TRUE(store.save());
  const std::string text = read_text(file());
  EXPECT_NE(text.find(R"("mac_short": "q\"b\\\b\t\n\f\r\u0001\u001f)"
                      "\x7f"
                      "中\""),
            std::string::npos)
      << text;
  auto back = SessionStore::load(file());
  ASSERT_TRUE(back) << back.error().chain();
  // Loading the written file gives back exactly the entries that were saved.
  EXPECT_EQ(back->entries(), store.entries());
}

TEST_F(SessionStoreTest, ReadAndWriteFailuresAreSystemErrors) {
  // A folder where the file should be: the read fails, and it is not a parse error.
  std::filesystem::create_directories(file());
  // Reading a folder as the file is a system fault, not a parse error, so the message lacks the
  // parse-failure prefix.
  auto unreadable = SessionStore::load(file());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().fault(), Fault::System);
  EXPECT_EQ(unreadable.error().display().find("sessions.json 解析失败"), std::string::npos);

  // A file where the folder should be: the save fails and writes nothing.
  const auto blocked = dir_.path() / "plain-file" / "sessions.json";
  write_text(dir_.path() / "plain-file", "x");
  SessionStore store(blocked);
  store.put_at(1, token_bytes(1), std::nullopt, 0);
  // save fails when a plain file stands where its folder should be, and it leaves that file
  // unchanged.
  EXPECT_FALSE(store.save());
  EXPECT_EQ(read_text(dir_.path() / "plain-file"), "x");
  auto missing_folder_of_file = SessionStore::load(blocked);
  EXPECT_TRUE(missing_folder_of_file) << "a path through a file reads as no file";
}

TEST(DefaultSessionsPathTest, FollowsAppdataElseTheUsersConfigFolder) {
  {
    // When APPDATA is set, the path goes under it, ending in ov-controller/sessions.json.
    ScopedEnv appdata("APPDATA", "/tmp/appdata-x");
    EXPECT_EQ(default_sessions_path(),
              std::filesystem::path("/tmp/appdata-x/ov-controller/sessions.json"));
  }
  {
    // With APPDATA unset, the path goes under XDG_CONFIG_HOME instead.
    ScopedEnv appdata("APPDATA", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/config-x");
    EXPECT_EQ(default_sessions_path(),
              std::filesystem::path("/tmp/config-x/ov-controller/sessions.json"));
  }
}

}  // namespace
}  // namespace ov::controller

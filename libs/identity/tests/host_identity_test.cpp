/*
 * Exercises HostIdentity from end to end: generation, the copy-returning changes to the long-lived
 * and temporary codes, and temporary-key liveness at given times. It covers token decoding, the
 * display id, and saving and loading with file mode and ownership checks. It also checks the
 * identity folder chosen from environment variables, and load_or_create_identity for first
 * creation, repeat reads, concurrent callers and files it must leave alone. Each test works in its
 * own TempDir, with scoped helpers for the environment, working folder and umask.
 */
#include "identity/host_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/time_text.h"
#include "crypto/credential.h"
#include "crypto/hash.h"
#include "identity/access_code.h"
#include "identity/primary_mac.h"
#include "identity/tests/test_support.h"

namespace ov::identity {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

bool is_time_text(const std::string& text) {
  // Matches the time-stamp form the records carry, with its fixed +08:00 offset.
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)");
  return std::regex_match(text, form);
}

// The expected device_token or temp_token for a code: lower-case hex of the code's SHA-256.
std::string token_of(std::string_view code) { return crypto::to_hex(crypto::sha256(code)); }

TEST(HostIdentityTest, GenerateMakesAFreshRecord) {
  const auto given = HostIdentity::generate(42, "aB3dE5gH7jK9");
  EXPECT_EQ(given.access_code, "aB3dE5gH7jK9");
  EXPECT_EQ(given.identity.device_id, 42u);

  const auto fresh = HostIdentity::generate();
  EXPECT_TRUE(is_valid_access_code(fresh.access_code)) << fresh.access_code;
  // With no device number given, the random one is never 0.
  EXPECT_NE(fresh.identity.device_id, 0u);

  // The given and generated records must hold the same invariants.
  for (const auto* g : {&given, &fresh}) {
    const HostIdentity& r = g->identity;
    EXPECT_EQ(r.access_code, g->access_code);
    EXPECT_EQ(r.device_token, token_of(g->access_code));
    EXPECT_FALSE(r.temp_access_code);
    EXPECT_FALSE(r.temp_token);
    EXPECT_FALSE(r.temp_expires_at);
    EXPECT_TRUE(r.temp_one_shot);
    EXPECT_EQ(r.cred_epoch, 1u);
    EXPECT_TRUE(is_time_text(r.created_at)) << r.created_at;
    EXPECT_EQ(r.created_at, r.updated_at);
    ASSERT_EQ(r.mac_fp.size(), 64u);
    EXPECT_EQ(r.mac_fp.find_first_not_of("0123456789abcdef"), std::string::npos) << r.mac_fp;
    // mac_short is the first 3 bytes (6 hex digits) of mac_fp, spelled in upper case.
    EXPECT_EQ(r.mac_short, crypto::to_hex_upper(*crypto::from_hex(r.mac_fp.substr(0, 6))));
    auto key = r.device_key();
    ASSERT_TRUE(key);
    // key_from_text of the clear code gives the same 32 bytes the stored token spells.
    EXPECT_EQ(*key, crypto::key_from_text(g->access_code));
  }

  // The fingerprint follows the machine: the primary adapter's MAC, else random bytes.
  if (auto mac = primary_mac()) {
    EXPECT_FALSE(fresh.identity.mac_soft);
    EXPECT_EQ(fresh.identity.mac_fp, crypto::to_hex(crypto::sha256(ByteView(*mac))));
    EXPECT_EQ(given.identity.mac_fp, fresh.identity.mac_fp);
  } else {
    EXPECT_TRUE(fresh.identity.mac_soft);
    EXPECT_NE(given.identity.mac_fp, fresh.identity.mac_fp);
  }
}

TEST(HostIdentityTest, WithAccessCodeBumpsTheEpochAndKeepsTheTemporaryCode) {
  const struct {
    std::uint32_t before;
    std::uint32_t after;
  } rows[] = {{1, 2}, {kMaxU32 - 1, kMaxU32}, {kMaxU32, kMaxU32}};
  auto base = HostIdentity::generate(7, "aB3dE5gH7jK9")
                  .identity.with_temp_code("Zz23456789Ab", 60, false)
                  .identity;
  // Set to a non-stamp value so the check below proves updated_at was rewritten.
  base.updated_at = "old";
  for (const auto& row : rows) {
    base.cred_epoch = row.before;
    const HostIdentity changed = base.with_access_code("Newcode23456");
    EXPECT_EQ(changed.cred_epoch, row.after) << row.before;
    EXPECT_EQ(changed.access_code, "Newcode23456");
    EXPECT_EQ(changed.device_token, token_of("Newcode23456"));
    EXPECT_TRUE(is_time_text(changed.updated_at)) << changed.updated_at;
    EXPECT_EQ(changed.created_at, base.created_at);
    // Changing the long-lived code leaves the temporary code, its token, its expiry and the
    // one-shot flag untouched.
    EXPECT_EQ(changed.temp_access_code, base.temp_access_code);
    EXPECT_EQ(changed.temp_token, base.temp_token);
    EXPECT_EQ(changed.temp_expires_at, base.temp_expires_at);
    EXPECT_EQ(changed.temp_one_shot, base.temp_one_shot);
  }
  // The code's form is the caller's business.
  EXPECT_EQ(base.with_access_code("").device_token, token_of(""));
}

TEST(HostIdentityTest, WithTempCodeSetsTheExpiry) {
  const HostIdentity base = HostIdentity::generate(7, "aB3dE5gH7jK9").identity;
  struct Row {
    const char* name;
    std::optional<std::uint64_t> lifetime;
    std::optional<std::int64_t> offset;  // expected expiry - now; none = no expiry
  };
  // A lifetime of none means 7200 s and 0 means no expiry; any other value is added to the current
  // time.
  const Row rows[] = {
      {"default", std::nullopt, 7200},
      {"never", 0, std::nullopt},
      {"one second", 1, 1},
      {"one day", 86400, 86400},
  };
  for (const auto& row : rows) {
    // Reading the clock before and after the call bounds the expiry, so a second ticking over
    // during the call still passes.
    const std::int64_t before = unix_now();
    const auto change = base.with_temp_code(std::nullopt, row.lifetime, true);
    const std::int64_t after = unix_now();
    const HostIdentity& r = change.identity;
    EXPECT_TRUE(is_valid_access_code(change.temp_code)) << row.name;
    EXPECT_EQ(r.temp_access_code, change.temp_code) << row.name;
    EXPECT_EQ(r.temp_token, token_of(change.temp_code)) << row.name;
    EXPECT_TRUE(r.temp_one_shot) << row.name;
    // A temporary code changes neither the epoch nor the long-lived token.
    EXPECT_EQ(r.cred_epoch, base.cred_epoch) << row.name;
    EXPECT_EQ(r.device_token, base.device_token) << row.name;
    if (row.offset) {
      ASSERT_TRUE(r.temp_expires_at) << row.name;
      EXPECT_GE(*r.temp_expires_at, before + *row.offset) << row.name;
      EXPECT_LE(*r.temp_expires_at, after + *row.offset) << row.name;
    } else {
      EXPECT_FALSE(r.temp_expires_at) << row.name;
      // With no expiry, the key is left out of the file form rather than written as null.
      auto text = r.to_json();
      ASSERT_TRUE(text);
      EXPECT_EQ(text->find("temp_expires_at"), std::string::npos);
    }
  }
  const auto given =
      base.with_temp_code("Zz23456789Ab", std::numeric_limits<std::uint64_t>::max(), false);
  EXPECT_EQ(given.temp_code, "Zz23456789Ab");
  EXPECT_FALSE(given.identity.temp_one_shot);
  EXPECT_EQ(given.identity.temp_expires_at, kMaxI64);  // saturates instead of wrapping
}

TEST(HostIdentityTest, TemporaryKeyOnlyWhileLive) {
  const HostIdentity base = HostIdentity::generate(7, "aB3dE5gH7jK9").identity;
  // The temporary key is the SHA-256 of the clear code, the 32 bytes temp_token spells.
  const Bytes32 expected = crypto::sha256(std::string_view("Zz23456789Ab"));
  // Lifetime 0 gives a code with no expiry, which the rows then alter.
  HostIdentity live = base.with_temp_code("Zz23456789Ab", 0, true).identity;
  // Copies live and applies one change, so each row differs from live in a single field.
  auto with = [&](auto change) {
    HostIdentity r = live;
    change(r);
    return r;
  };
  struct Row {
    const char* name;
    HostIdentity record;
    std::int64_t now;
    bool has_key;
  };
  // A key is live only when both code and token are present, the token is 64 hex digits in either
  // case, and now is strictly below temp_expires_at. For example, expiry 1000 is live at 999 and
  // over at 1000. At now 0, expiry 1 is live and expiry 0 is not.
  const Row rows[] = {
      {"no expiry, epoch", live, 0, true},
      {"no expiry, far future", live, kMaxI64, true},
      {"one second left", with([](HostIdentity& r) { r.temp_expires_at = 1000; }), 999, true},
      {"expiry equals now", with([](HostIdentity& r) { r.temp_expires_at = 1000; }), 1000, false},
      {"expired", with([](HostIdentity& r) { r.temp_expires_at = 1000; }), 5000, false},
      {"clock before 1970, expiry 1", with([](HostIdentity& r) { r.temp_expires_at = 1; }), 0,
       true},
      {"clock before 1970, expiry 0", with([](HostIdentity& r) { r.temp_expires_at = 0; }), 0,
       false},
      {"no code", with([](HostIdentity& r) { r.temp_access_code.reset(); }), 0, false},
      {"no token", with([](HostIdentity& r) { r.temp_token.reset(); }), 0, false},
      {"short token", with([](HostIdentity& r) { r.temp_token->pop_back(); }), 0, false},
      {"non-hex token", with([](HostIdentity& r) { (*r.temp_token)[5] = 'x'; }), 0, false},
      {"upper-case token", with([](HostIdentity& r) {
         r.temp_token = crypto::to_hex_upper(*crypto::from_hex(*r.temp_token));
       }),
       0, true},
  };
  for (const auto& row : rows) {
    auto key = row.record.active_temp_key_at(row.now);
    EXPECT_EQ(key.has_value(), row.has_key) << row.name;
    if (key) {
      EXPECT_EQ(*key, expected) << row.name;
    }
  }
  // Against the real clock: an expiry at the current second is already over.
  HostIdentity ends_now = live;
  ends_now.temp_expires_at = unix_now();
  EXPECT_FALSE(ends_now.active_temp_key());
  ends_now.temp_expires_at = unix_now() + 3600;
  EXPECT_TRUE(ends_now.active_temp_key());
}

TEST(HostIdentityTest, DeviceKeyErrors) {
  struct Row {
    std::string token;
    const char* error;  // nullptr: decodes
  };
  // Each failure has its own text: odd length, a non-hex digit, and an even length that does not
  // make 32 bytes (62, 66 or 0 digits).
  const Row rows[] = {
      {std::string(63, 'a'), "hex 串长度必须为偶数"},
      {std::string(62, 'a') + "zz", "非法 hex 字符"},
      {std::string(62, 'a'), "device_token 长度非法（应 64 hex = 32B）"},
      {std::string(66, 'a'), "device_token 长度非法（应 64 hex = 32B）"},
      {"", "device_token 长度非法（应 64 hex = 32B）"},
      {std::string(64, 'A'), nullptr},
  };
  HostIdentity record;
  for (const auto& row : rows) {
    record.device_token = row.token;
    auto key = record.device_key();
    if (row.error) {
      ASSERT_FALSE(key) << row.token;
      EXPECT_EQ(key.error().display(), row.error) << row.token;
      EXPECT_EQ(key.error().fault(), Fault::Peer);
    } else {
      ASSERT_TRUE(key) << row.token;
      // 64 'A' digits decode to bytes of 0xAA, which shows upper case is accepted.
      EXPECT_EQ((*key)[0], 0xAA);
    }
  }
}

TEST(HostIdentityTest, DisplayId) {
  HostIdentity record;
  record.device_id = 42;
  record.mac_short = "1A2B3C";
  EXPECT_EQ(record.display_id(), "42-1A2B3C");
  record.device_id = kMaxU32;
  // display_id joins the fields as stored, without upper-casing or checking mac_short.
  record.mac_short = "abc";  // as stored
  EXPECT_EQ(record.display_id(), "4294967295-abc");
}

TEST(HostIdentityTest, SaveWritesTheFileFormPrivatelyAndLoadReadsItBack) {
  TempDir dir;
  // Two missing folder levels show that save creates every missing parent.
  const fs::path path = dir.path() / "deep" / "er" / "host.json";
  const auto record = HostIdentity::generate(42, "aB3dE5gH7jK9")
                          .identity.with_temp_code(std::nullopt, std::nullopt, true)
                          .identity;
  ASSERT_TRUE(record.save(path));
  // The file holds the to_json text byte for byte.
  EXPECT_EQ(testing::read_file(path), *record.to_json());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = HostIdentity::load(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, record);

  // A second save replaces the whole file and leaves nothing else in the folder.
  const HostIdentity changed = record.with_access_code("Newcode23456");
  ASSERT_TRUE(changed.save(path));
  EXPECT_EQ(**HostIdentity::load(path), changed);
  // Only host.json remains in the folder, so save's temporary file is gone after the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A record that cannot be written leaves the old file as it was.
  HostIdentity bad = changed;
  // A lone 0xC3 byte is not UTF-8, so save fails in to_json, and the file keeps what the earlier
  // save wrote.
  bad.access_code = std::string("\xC3");
  EXPECT_FALSE(bad.save(path));
  EXPECT_EQ(**HostIdentity::load(path), changed);
}

TEST(HostIdentityTest, UnderAnOpenUmaskTheFileStaysOursAndATamperableOneIsRefused) {
  TempDir dir;
  const fs::path folder = dir.path() / "pd" / "ovalink";
  const fs::path path = folder / "host.json";
  const auto record = HostIdentity::generate(42, "aB3dE5gH7jK9").identity;
  {
    // Under umask 0 nothing masks group and other bits, so the modes checked below come from save
    // itself.
    testsupport::ScopedUmask open_mask(0);
    ASSERT_TRUE(record.save(path));
  }
  // Every folder save creates comes out 0700, not just the last one.
  EXPECT_EQ(testsupport::mode_bits(dir.path() / "pd"), 0700u);
  EXPECT_EQ(testsupport::mode_bits(folder), 0700u);
  EXPECT_EQ(testsupport::mode_bits(path), 0600u);
  ASSERT_TRUE(HostIdentity::load(path));

  struct Row {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  // Each row spoils one condition load must refuse, checks the refusal, then mends it so the next
  // row starts from a loadable file.
  const std::vector<Row> rows = {
      {"file writable by others", [&] { ::chmod(path.c_str(), 0666); },
       [&] { ::chmod(path.c_str(), 0600); }},
      {"folder writable by others", [&] { ::chmod(folder.c_str(), 0777); },
       [&] { ::chmod(folder.c_str(), 0700); }},
      {"file of another user",
       [&] { ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0); },
       [&] { ASSERT_EQ(::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0); }},
  };
  for (const Row& row : rows) {
    // Only root may give a file away, so this row runs only under euid 0.
    if (std::string_view(row.name) == "file of another user" && ::geteuid() != 0) continue;
    row.spoil();
    auto refused = HostIdentity::load(path);
    // Mended before any assert, so an early return from a failing ASSERT still leaves the file
    // mended.
    row.mend();
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().fault(), Fault::Peer) << row.name;
    EXPECT_TRUE(refused.error().display().starts_with(path.string() + " 不可信（"))
        << refused.error().display();
    EXPECT_TRUE(HostIdentity::load(path)) << row.name;
  }
}

TEST(HostIdentityTest, LoadOutcomes) {
  TempDir dir;
  // A missing file, even in a missing folder, is success with no record rather than an error.
  auto missing = HostIdentity::load(dir.path() / "nothing" / "host.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Reading a folder fails at the read and gives Fault::System, while content problems give
  // Fault::Peer.
  auto folder = HostIdentity::load(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().fault(), Fault::System);

  const fs::path latin1 = dir.path() / "latin1.json";
  std::string text = *HostIdentity::generate(5, "x").identity.to_json();
  // Replaces the first "+08:00", inside a time-stamp string, with one Latin-1 byte. The text stays
  // JSON-shaped but is no longer valid UTF-8.
  text.replace(text.find("+08:00"), 6, "\xE9");  // Latin-1 é inside a string
  testing::write_file(latin1, text);
  auto not_utf8 = HostIdentity::load(latin1);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().fault(), Fault::Peer);
  EXPECT_NE(not_utf8.error().display().find("UTF-8"), std::string::npos)
      << not_utf8.error().display();

  const fs::path broken = dir.path() / "broken.json";
  // Truncated JSON gives the parse-error prefix with the path inside it.
  testing::write_file(broken, "{\"device_id\": 1,");
  auto bad = HostIdentity::load(broken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("host.json 解析失败（" + broken.string() + "）："))
      << bad.error().display();
}

TEST(HostIdentityTest, IdentityPathFollowsProgramData) {
  struct Row {
    const char* value;
    fs::path dir;
  };
  // Unset, the machine's folder for root and the user's data folder for anyone else.
  const fs::path unset = ::getuid() == 0 ? "/t/machine/ovalink" : "/t/data/ovalink";
  // ProgramData is joined with "ovalink" as given, even when it is relative; an empty value counts
  // as unset.
  const Row rows[] = {
      {"/srv/pd", "/srv/pd/ovalink"},
      {"rel", "rel/ovalink"},
      {nullptr, unset},
      {"", unset},
  };
  ScopedEnv machine("OV_MACHINE_STATE_ROOT", "/t/machine");
  ScopedEnv data("XDG_DATA_HOME", "/t/data");
  for (const auto& row : rows) {
    ScopedEnv env("ProgramData", row.value);
    EXPECT_EQ(identity_dir(), row.dir) << (row.value ? row.value : "(unset)");
    EXPECT_EQ(default_identity_path(), row.dir / "host.json");
  }
}

TEST(HostIdentityTest, LoadOrCreateCreatesOnceAndThenReads) {
  TempDir dir;
  const fs::path path = dir.path() / "ovalink" / "host.json";
  // The first call on a missing file creates it and returns the clear code.
  auto first = load_or_create_identity(path);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->created_code);
  EXPECT_TRUE(is_valid_access_code(*first->created_code));
  EXPECT_EQ(first->identity.access_code, first->created_code);
  EXPECT_FALSE(first->identity.temp_access_code);
  EXPECT_TRUE(first->identity.temp_one_shot);

  // A second call reads the saved record: the same identity and no code.
  auto second = load_or_create_identity(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created_code);
  EXPECT_EQ(second->identity, first->identity);
}

// Without ProgramData every working folder finds the one identity, in a private folder.
TEST(HostIdentityTest, LoadOrCreateWithoutProgramDataNeverUsesTheWorkingFolder) {
  TempDir dir;
  const fs::path base = dir.path() / "base";
  ScopedEnv env("ProgramData", nullptr);
  ScopedEnv machine("OV_MACHINE_STATE_ROOT", base.c_str());
  ScopedEnv data("XDG_DATA_HOME", base.c_str());
  std::optional<HostIdentity> first;
  for (const char* start : {"a", "b"}) {
    fs::create_directory(dir.path() / start);
    ScopedCwd cwd(dir.path() / start);
    auto loaded = load_or_create_identity(default_identity_path());
    ASSERT_TRUE(loaded) << loaded.error().display();
    if (!first) first = loaded->identity;
    EXPECT_EQ(loaded->identity, *first) << start;
    // Nothing is created in the working folder, so the path never depends on it.
    EXPECT_TRUE(fs::is_empty(dir.path() / start)) << start;
  }
  EXPECT_EQ(**HostIdentity::load(base / "ovalink" / "host.json"), *first);
  // The created identity folder has owner-only permissions.
  EXPECT_EQ(fs::status(base / "ovalink").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Two starts at once on a machine without an identity (the application's page and its
// shared host, or the service) end with one identity: every caller gets the one on disk.
TEST(HostIdentityTest, LoadOrCreateRacingCallersAgreeOnOneIdentity) {
  // Repeated rounds give the callers more chances to interleave.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const fs::path path = dir.path() / "host.json";
    // Four callers start on the same missing path. A caller that fails leaves its slot empty,
    // which the ASSERT below then reports.
    constexpr int kCallers = 4;
    std::vector<std::optional<HostIdentity>> got(kCallers);
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          if (auto loaded = load_or_create_identity(path)) got[i] = std::move(loaded->identity);
        });
      }
    }
    const auto on_disk = HostIdentity::load(path);
    ASSERT_TRUE(on_disk && *on_disk);
    for (const auto& identity : got) {
      ASSERT_TRUE(identity);
      // Each caller's identity equals the file's, so no caller returned a record that was later
      // overwritten.
      EXPECT_EQ(*identity, **on_disk) << "round " << round;
    }
  }
}

TEST(HostIdentityTest, LoadOrCreateNeverReplacesABadFile) {
  TempDir dir;
  const fs::path corrupt = dir.path() / "host.json";
  // This file does not parse as a record: it lacks required fields and its device_id is 0. The
  // call fails and the file keeps its bytes instead of being regenerated.
  testing::write_file(corrupt, "{\"device_id\": 0}");
  EXPECT_FALSE(load_or_create_identity(corrupt));
  EXPECT_EQ(testing::read_file(corrupt), "{\"device_id\": 0}");

  // The folder cannot be made: the error comes back and nothing is created.
  const fs::path blocker = dir.path() / "blocker";
  // A plain file where the folder should be means the folder cannot be made, and that file is left
  // as it was.
  testing::write_file(blocker, "x");
  auto failed = load_or_create_identity(blocker / "host.json");
  ASSERT_FALSE(failed);
  EXPECT_EQ(testing::read_file(blocker), "x");
}

}  // namespace
}  // namespace ov::identity

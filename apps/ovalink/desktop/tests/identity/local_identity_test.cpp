/*
 * Tests the commands that read, create, renew and reset the host's identity record in host.json.
 * Each command runs through the fixture against a temporary ProgramData folder. A first call
 * creates the record, and later calls read it and write only when a temporary code has to be
 * renewed. Reset raises cred_epoch, and refresh replaces the temporary code. Failures to read,
 * parse or write must leave the file byte for byte as it was, and argument errors come before any
 * file access. The last test runs a live host to show that it takes up codes changed on disk.
 */
#include "desktop/identity/local_identity.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "base/time_text.h"
#include "controller/connect/lan_discovery.h"
#include "desktop/app/app_state.h"
#include "identity/access_code.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/host_under_test.h"
#include "tests/support/read_only_mount.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop {
namespace {

using identity::HostIdentity;

// The error every reset below expects when the given password is refused. In these tests that
// covers lengths 11 and 13, the characters 0, 1, I, i, L, l, O and o, a leading space, and a
// non-ASCII byte.
constexpr std::string_view kInvalidCode = "长久密码非法（需 12 位，字符集不含 0/O/1/I/l）";

// Each test gets its own temporary folder, a recording app handle, an empty AppState and a
// one-worker runtime, so nothing carries over between tests.
class LocalIdentityTest : public ::testing::Test {
 protected:
  // This is where the commands find the record once ProgramData points at dir_, which is what
  // program_data_ arranges.
  std::filesystem::path path() const { return dir_.path() / "ovalink" / "host.json"; }

  CommandResult run(asio::awaitable<CommandResult> (*command)(CommandContext, Json),
                    Json args = Json::object()) {
    // The command coroutine runs to completion on runtime_, with the fixture's app handle and
    // state in its context.
    return runtime_.block_on(command(CommandContext{&app_, &state_, "main"}, std::move(args)));
  }

  // Reads the record back through HostIdentity::load. A load that fails or finds no record is
  // reported as a test failure.
  HostIdentity on_disk() const {
    auto loaded = HostIdentity::load(path());
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }
  // Returns the raw bytes, so a test can prove that a command wrote nothing at all, not merely
  // nothing different.
  std::string file_text() const {
    std::ifstream in(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  /// A record on disk as the test wants it.
  HostIdentity save(std::function<void(HostIdentity&)> change) {
    // Starts from a freshly generated record, which the caller then edits before it is written.
    // The written record is returned so later checks can compare against it.
    auto record = HostIdentity::generate(std::nullopt, "ABCDEFGHJKMN").identity;
    change(record);
    EXPECT_TRUE(record.save(path()));
    return record;
  }

  testsupport::TempDir dir_;
  // Declared after dir_, so dir_ already exists when its path becomes ProgramData, since members
  // are built in declaration order.
  testsupport::ScopedEnv program_data_{"ProgramData", dir_.path().c_str()};
  testing::RecordingAppHandle app_;
  AppState state_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
};

TEST_F(LocalIdentityTest, FirstCallCreatesTheIdentityWithATemporaryCode) {
  // Taken before the call so the expiry can be bounded on both sides. It must lie 7200 seconds
  // after some moment between the start and the end of the call.
  const auto before = unix_now();
  auto first = run(local_identity_command);
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto record = on_disk();
  // There is no file yet, so the record is generated and written and created is true.
  EXPECT_EQ((*first)["created"], true);
  // display_id joins the device id and mac_short with a hyphen. For example, device 123 with
  // mac_short "1A2B3C" gives "123-1A2B3C".
  EXPECT_EQ((*first)["display_id"], fmt::format("{}-{}", record.device_id, record.mac_short));
  EXPECT_EQ((*first)["device_id"], record.device_id);
  EXPECT_NE(record.device_id, 0u);
  EXPECT_EQ((*first)["access_code"], *record.access_code);
  EXPECT_TRUE(identity::is_valid_access_code(*record.access_code));
  EXPECT_EQ((*first)["temp_access_code"], *record.temp_access_code);
  EXPECT_TRUE(identity::is_valid_access_code(*record.temp_access_code));
  const auto expires = (*first)["temp_expires_at"].get<std::int64_t>();
  EXPECT_GE(expires, before + 7200);
  EXPECT_LE(expires, unix_now() + 7200);
  EXPECT_EQ((*first)["temp_one_shot"], true);
  // A new record starts at epoch 1, and each reset raises it by one.
  EXPECT_EQ((*first)["cred_epoch"], 1);
  EXPECT_EQ((*first)["config_path"], path().string());

  // The members in their order.
  std::vector<std::string> keys;
  // Iterating items keeps the answer's own member order, which the comparison below pins down,
  // with temp_renew_error last.
  for (const auto& [key, value] : first->items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"display_id", "device_id", "mac_short", "access_code",
                                      "temp_access_code", "temp_expires_at", "temp_one_shot",
                                      "cred_epoch", "config_path", "created", "temp_renew_error"}));
  // This is null while nothing stands in the way of renewing a one-shot code.
  EXPECT_TRUE((*first)["temp_renew_error"].is_null());

  // The second call finds the file, so nothing is generated: the codes are the same and created is
  // false.
  auto second = run(local_identity_command);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["created"], false);
  EXPECT_EQ((*second)["access_code"], (*first)["access_code"]);
  EXPECT_EQ((*second)["temp_access_code"], (*first)["temp_access_code"]);
}

// A host grants a one-shot code only once its replacement is on file. While host.json's
// folder cannot take one (here a read-only mount), the answer says why, so that the page
// does not offer the code as live; a reusable code needs no replacement, and a folder that
// can be written again clears it.
TEST_F(LocalIdentityTest, AOneShotCodeWhoseReplacementCannotBeWrittenIsAnsweredWithTheReason) {
  // The read-only mount needs a private mount namespace. Outside one, the test hands itself over
  // to a rerun inside one and returns.
  if (!testsupport::in_private_mounts()) return testsupport::rerun_in_private_mounts();
  struct Row {
    bool one_shot;
    bool read_only;
    bool error;
  };
  // A one-shot code on a read-only folder gets a reason. A reusable code on a read-only folder and
  // a one-shot code on a writable folder get none.
  for (const Row& row : {Row{true, true, true}, Row{false, true, false}, Row{true, false, false}}) {
    const auto saved = save(
        [&](HostIdentity& r) { r = r.with_temp_code("TEMPCODE6789", 600, row.one_shot).identity; });
    std::optional<testsupport::ReadOnlyMount> frozen;
    if (row.read_only) {
      // Makes host.json's folder read-only. The mount is undone when frozen leaves scope at the
      // end of the row, before the next row saves again.
      auto made = testsupport::ReadOnlyMount::make(path().parent_path());
      ASSERT_TRUE(made) << made.error();
      frozen.emplace(std::move(*made));
    }
    auto answer = run(local_identity_command);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["temp_access_code"], "TEMPCODE6789");
    const Json& error = (*answer)["temp_renew_error"];
    EXPECT_EQ(error.is_string(), row.error) << error.dump();
    if (error.is_string()) {
      const auto text = error.get<std::string>();
      // The reason carries the system's error text between a prefix naming host.json and a fixed
      // ending.
      EXPECT_TRUE(text.starts_with("host.json 无法写入（")) << text;
      EXPECT_NE(text.find("Read-only file system"), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("）：临时密码用后无法换新，被控端不会接受它")) << text;
    }
    // After every row, the check must neither have changed host.json nor left a file beside it.
    EXPECT_EQ(on_disk(), saved) << "the check changed the file";
    const auto entries = std::distance(std::filesystem::directory_iterator(path().parent_path()),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1) << "the check left a file behind";
  }
}

TEST_F(LocalIdentityTest, AnInactiveTemporaryCodeIsRenewedAndNeverShown) {
  const auto now = unix_now();
  struct Row {
    const char* what;
    std::function<void(HostIdentity&)> change;
  };
  // These are four ways a temporary code counts as inactive: expired, expiring at this very second
  // (an expiry equal to now is already past), a token too short, or no code at all.
  const Row rows[] = {
      {"expired",
       [&](HostIdentity& r) {
         r = r.with_temp_code("OLDCODE23456", 60, true).identity;
         r.temp_expires_at = now - 10;
       }},
      {"expiring this second",
       [&](HostIdentity& r) {
         r = r.with_temp_code("OLDCODE23456", 60, true).identity;
         r.temp_expires_at = now;
       }},
      {"short token",
       [&](HostIdentity& r) {
         r = r.with_temp_code("OLDCODE23456", 600, true).identity;
         r.temp_token = "abcd";
       }},
      {"no code", [](HostIdentity&) {}},
  };
  for (const auto& row : rows) {
    const auto saved = save(row.change);
    auto answer = run(local_identity_command);
    ASSERT_TRUE(answer.has_value()) << row.what << ": " << answer.error();
    const auto record = on_disk();
    // Each inactive code is replaced by a one-shot code with the full 7200 seconds from now, and
    // the answer shows the new code.
    EXPECT_NE(record.temp_access_code, "OLDCODE23456") << row.what;
    EXPECT_EQ((*answer)["temp_access_code"], *record.temp_access_code) << row.what;
    EXPECT_GE((*answer)["temp_expires_at"].get<std::int64_t>(), now + 7200) << row.what;
    EXPECT_TRUE(record.temp_one_shot);
    // The long-lived code and the epoch stay.
    EXPECT_EQ(record.access_code, saved.access_code);
    // The device token also survives the renewal.
    EXPECT_EQ(record.device_token, saved.device_token);
    EXPECT_EQ(record.cred_epoch, saved.cred_epoch);
    EXPECT_EQ((*answer)["created"], false);
  }
}

TEST_F(LocalIdentityTest, AnActiveTemporaryCodeIsKept) {
  // A lifetime of 0 with one_shot false gives a reusable code whose answer has a null expiry. Such
  // a code is active and is kept as it is.
  save([](HostIdentity& r) { r = r.with_temp_code("KEEPCODE2345", 0, false).identity; });
  const auto text = file_text();
  auto answer = run(local_identity_command);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["temp_access_code"], "KEEPCODE2345");
  EXPECT_TRUE((*answer)["temp_expires_at"].is_null());
  EXPECT_EQ((*answer)["temp_one_shot"], false);
  EXPECT_EQ(file_text(), text);  // nothing written
}

TEST_F(LocalIdentityTest, MissingLongLivedCodeAnswersNull) {
  // The long-lived code is removed and the temporary code cleared. The answer then gives null for
  // access_code rather than failing.
  save([](HostIdentity& r) {
    r.access_code.reset();
    r = r.with_temp_code(std::nullopt, std::nullopt, true).identity;
  });
  auto answer = run(local_identity_command);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE((*answer)["access_code"].is_null());
}

TEST_F(LocalIdentityTest, RefreshReplacesEvenAnActiveCodeAndNeedsTheFile) {
  // Without host.json, refresh refuses and creates nothing, whereas the read command would found a
  // record.
  auto missing = run(refresh_temp_password_command);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "请先初始化本机身份");
  EXPECT_FALSE(std::filesystem::exists(path()));

  const auto saved =
      save([](HostIdentity& r) { r = r.with_temp_code("KEEPCODE2345", 0, false).identity; });
  auto answer = run(refresh_temp_password_command);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto record = on_disk();
  EXPECT_NE(record.temp_access_code, "KEEPCODE2345");
  EXPECT_EQ((*answer)["temp_access_code"], *record.temp_access_code);
  EXPECT_EQ((*answer)["temp_one_shot"], true);
  EXPECT_EQ((*answer)["created"], false);
  EXPECT_EQ(record.cred_epoch, saved.cred_epoch);
  EXPECT_EQ(record.access_code, saved.access_code);
}

TEST_F(LocalIdentityTest, ResetOnAnExistingIdentity) {
  struct Row {
    Json args;
    std::optional<std::string> stored;  // none: generated
  };
  // An absent, null or empty password each mean that a code is generated. Only a non-empty string
  // is stored as given.
  const Row rows[] = {{Json::object(), std::nullopt},
                      {Json{{"password", nullptr}}, std::nullopt},
                      {Json{{"password", ""}}, std::nullopt},
                      {Json{{"password", "Zyxwvu987654"}}, "Zyxwvu987654"}};
  for (const auto& row : rows) {
    const auto saved =
        save([](HostIdentity& r) { r = r.with_temp_code("TEMPCODE2345", 600, true).identity; });
    const auto& args = row.args;
    auto answer = run(reset_local_password_command, args);
    ASSERT_TRUE(answer.has_value()) << args.dump() << ": " << answer.error();
    const auto record = on_disk();
    if (row.stored) {
      EXPECT_EQ(record.access_code, *row.stored);
    } else {
      EXPECT_NE(record.access_code, saved.access_code);
      EXPECT_TRUE(identity::is_valid_access_code(*record.access_code));
    }
    EXPECT_EQ((*answer)["access_code"], *record.access_code);
    // Every reset raises cred_epoch by exactly one, in the file and in the answer, and leaves the
    // temporary code and its expiry as saved.
    EXPECT_EQ(record.cred_epoch, saved.cred_epoch + 1);
    EXPECT_EQ((*answer)["cred_epoch"], saved.cred_epoch + 1);
    EXPECT_EQ(record.temp_access_code, saved.temp_access_code);
    EXPECT_EQ(record.temp_expires_at, saved.temp_expires_at);
    EXPECT_EQ((*answer)["created"], false);
  }
}

TEST_F(LocalIdentityTest, ResetRefusesACodeOfTheWrongFormAndWritesNothing) {
  save([](HostIdentity&) {});
  const auto text = file_text();
  // Each of these is refused with the same message, and the file bytes stay identical.
  for (const char* bad : {"ABCDEFGHJKM", "ABCDEFGHJKMNP", "ABCDEFGHJKM0", "ABCDEFGHJKM1",
                          "ABCDEFGHJKMI", "ABCDEFGHJKMi", "ABCDEFGHJKML", "ABCDEFGHJKMl",
                          "ABCDEFGHJKMO", "ABCDEFGHJKMo", " ABCDEFGHJKM", "ABCDEFGHJKM\xE4"}) {
    auto answer = run(reset_local_password_command, Json{{"password", bad}});
    ASSERT_FALSE(answer.has_value()) << bad;
    EXPECT_EQ(answer.error(), kInvalidCode);
    EXPECT_EQ(file_text(), text) << bad;
  }
}

TEST_F(LocalIdentityTest, ResetWithoutTheFileCreatesIt) {
  // Reset without a file founds a new record with the given code, epoch 1, and a fresh temporary
  // code with an expiry.
  auto answer = run(reset_local_password_command, Json{{"password", "Abcdefghjkmn"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto record = on_disk();
  EXPECT_EQ(record.access_code, "Abcdefghjkmn");
  EXPECT_EQ((*answer)["created"], true);
  EXPECT_EQ((*answer)["cred_epoch"], 1);
  EXPECT_EQ((*answer)["temp_access_code"], *record.temp_access_code);
  EXPECT_FALSE((*answer)["temp_expires_at"].is_null());
}

TEST_F(LocalIdentityTest, ResetWithoutTheFileStillRefusesAWeakCode) {
  // A three-letter code would found an identity that anyone can guess.
  for (const char* weak : {"abc", " "}) {
    auto answer = run(reset_local_password_command, Json{{"password", weak}});
    ASSERT_FALSE(answer.has_value()) << weak;
    EXPECT_EQ(answer.error(), kInvalidCode);
    EXPECT_FALSE(std::filesystem::exists(path()));
  }
  // An empty password means that a code is generated, so it creates the file with a valid code.
  auto empty = run(reset_local_password_command, Json{{"password", ""}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(identity::is_valid_access_code(*on_disk().access_code));
}

TEST_F(LocalIdentityTest, ABrokenFileIsReportedAndKept) {
  std::filesystem::create_directories(path().parent_path());
  std::ofstream(path()) << "{not json";
  const auto text = file_text();
  for (auto command :
       {local_identity_command, refresh_temp_password_command, reset_local_password_command}) {
    auto answer = run(command);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("本机身份读取失败：host.json 解析失败（"))
        << answer.error();
    EXPECT_EQ(file_text(), text);
  }
}

/// While it lives, no file of this process may grow beyond `bytes` (root included): a write
/// past the limit fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Saves the old limit, ignores SIGXFSZ, then lowers only the soft limit. set() is true only when
  // setrlimit succeeded.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // Without this, a write past the limit would end the whole test process instead of failing
    // with EFBIG.
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // Restores the limit before the signal disposition, so there is no moment with the low limit in
  // force and SIGXFSZ at its former setting.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  // Copying is deleted because two objects would each restore the saved limit and handler.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit before_{};
  void (*previous_signal_)(int) = SIG_DFL;
  bool set_ = false;
};

TEST_F(LocalIdentityTest, AFailedSaveLeavesTheFileAsItWas) {
  save([](HostIdentity&) {});
  const auto text = file_text();
  CommandResult refresh;
  CommandResult reset;
  {
    // Every record is far longer than this: each save fails half way through its write.
    const FileSizeLimit limit(16);
    // Without the limit in force the saves would succeed and the test would prove nothing.
    ASSERT_TRUE(limit.set());
    // Both commands run inside the block, so the limit is lifted before anything else writes a
    // file.
    refresh = run(refresh_temp_password_command);
    reset = run(reset_local_password_command, Json{{"password", nullptr}});
  }
  ASSERT_FALSE(refresh.has_value());
  EXPECT_TRUE(refresh.error().starts_with("临时密码写入失败：")) << refresh.error();
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(reset.error().starts_with("本机身份写入失败：")) << reset.error();
  // host.json keeps its old bytes after both failed saves.
  EXPECT_EQ(file_text(), text);
  // Nothing half written is left beside it either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(LocalIdentityTest, AMistypedPasswordIsAnArgumentErrorBeforeTheFileIsRead) {
  // A number where a string or null is expected fails with a message naming the command and the
  // argument. Since no file appears, the type check runs before host.json is touched.
  auto answer = run(reset_local_password_command, Json{{"password", 12}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("reset_local_password"), std::string::npos);
  EXPECT_NE(answer.error().find("password"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace ov::desktop

namespace ov::desktop {
namespace {

/// Whether a discovery round on loopback with `code` finds the host.
bool host_answers(rt::Runtime& runtime, const testsupport::HostUnderTest& host,
                  const std::string& code) {
  std::vector<discovery::Ipv4Endpoint> targets{{0x7F000001, host.discovery_port()}};
  // Waits 150 ms for answers. Success needs exactly one device, and that device must be this host.
  auto found = runtime.block_on(controller::discover_devices(code, 150, std::move(targets)));
  return found && found->size() == 1 && (*found)[0].device_id == host.device_id();
}

TEST(LocalIdentityWithHost, ARunningHostTakesOverTheChangedCodes) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  testsupport::HostUnderTest host(runtime);
  const auto old_code = host.access_code();
  // The host must answer its starting code before anything changes, or the later checks would mean
  // nothing.
  ASSERT_TRUE(host_answers(runtime, host, old_code));

  // Writes straight to the running host's identity file, so the host has to notice the change on
  // its own.
  auto reset = reset_local_password_at(host.identity_path(), std::string("Nevcade23456"));
  ASSERT_TRUE(reset.has_value()) << reset.error();
  EXPECT_EQ((*reset)["cred_epoch"], host.initial_identity().cred_epoch + 1);
  // eventually keeps retrying for up to 10 seconds, because the host takes up the new code at its
  // own pace.
  EXPECT_TRUE(testsupport::eventually([&] { return host_answers(runtime, host, "Nevcade23456"); },
                                      std::chrono::seconds(10)));
  // Once the new code works, the old one must no longer find the host.
  EXPECT_FALSE(host_answers(runtime, host, old_code));

  auto refreshed = refresh_temp_password_at(host.identity_path());
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  const auto temp = (*refreshed)["temp_access_code"].get<std::string>();
  EXPECT_TRUE(testsupport::eventually([&] { return host_answers(runtime, host, temp); },
                                      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ov::desktop

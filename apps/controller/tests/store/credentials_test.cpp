/*
 * Tests the controller's credential handling around the session store. It covers which credential
 * choose_credential presents for a device, how open_session_store reports a broken file and keeps
 * the no-save flag, when add_session_hint appends its hint, and when save_granted_session writes a
 * granted token. The save tests need a real SessionLink, so the fixture first completes a scripted
 * handshake and then fills the link's token slot by hand.
 */
#include "controller/store/credentials.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "controller/tests/connected.h"
#include "controller/tests/scratch.h"
#include "runtime/runtime.h"

namespace ov::controller {
namespace {

using crypto::CredentialKind;
using testing::read_text;
using testing::ScratchDir;
using testing::write_text;

// This is the exact suffix add_session_hint appends to the display text. It starts with a newline
// so the hint lands on its own line.
constexpr const char* kHint =
    "\n提示：免密会话可能已失效（被控端重启或访问码已更换），请用 --password <访问码> 重新验证";

TEST(ChooseCredentialTest, FirstMatchWins) {
  ScratchDir dir;
  const auto file = dir.path() / "s.json";
  // Both entries use the array form [token, mac_short, saved_at]; device 42 has a saved token and
  // device 7 has none.
  write_text(file, "{\"42\": [\"SAVED\", null, \"t\"], \"43\": [\"" + std::string(64, '0') +
                       "\", null, \"t\"]}");
  auto opened = open_session_store(file, false);
  ASSERT_TRUE(opened) << opened.error().chain();

  struct Row {
    const char* name;
    CredentialOptions options;
    std::uint32_t device;
    CredentialChoice expected;
  };
  // The rows fix the order: access code, then a saved token for this device, then the user token,
  // then the pass phrase. Only the access code is of kind Access and only a saved token is of kind
  // Session; the rest are Legacy.
  const std::vector<Row> rows = {
      {"access code beats a saved token",
       {"CODE", "USER", "PASS"},
       42,
       {"CODE", CredentialKind::Access}},
      {"saved token beats the user token",
       {std::nullopt, "USER", "PASS"},
       42,
       {"SAVED", CredentialKind::Session}},
      {"another device's token is not used",
       {std::nullopt, std::nullopt, "PASS"},
       7,
       {"PASS", CredentialKind::Legacy}},
      {"user token beats the pass phrase",
       {std::nullopt, "USER", "PASS"},
       7,
       {"USER", CredentialKind::Legacy}},
      {"an all-zero saved token is never presented",
       {std::nullopt, "USER", "PASS"},
       43,
       {"USER", CredentialKind::Legacy}},
  };
  for (const Row& row : rows) {
    const auto got = choose_credential(*opened, row.options, row.device);
    EXPECT_EQ(got.text, row.expected.text) << row.name;
    EXPECT_EQ(got.kind, row.expected.kind) << row.name;
  }
}

TEST(OpenSessionStoreTest, ReadsTheNamedFileAndKeepsTheNoSaveFlag) {
  ScratchDir dir;
  const auto file = dir.path() / "broken.json";
  write_text(file, "{");
  auto broken = open_session_store(file, true);
  // Even with no_save set, an unparsable file is an error rather than an empty store, and the
  // message names the file's path.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "sessions.json 解析失败（" + file.string() +
                                          "）：EOF while parsing an object at line 1 column 1");

  // A missing file opens as an empty store that is still bound to that path.
  auto fresh = open_session_store(dir.path() / "none.json", true);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->no_save);
  EXPECT_EQ(fresh->store.path(), dir.path() / "none.json");
}

TEST(SessionHintTest, OnlyASavedTokenGetsTheHintOverTheWholeChain) {
  const Error failed = Error("IO 错误: connection refused").context("直连失败");
  // The hint is folded into one error: display keeps the context and cause text, and cause() is
  // null.
  const Error hinted = add_session_hint({"t", CredentialKind::Session}, failed);
  EXPECT_EQ(hinted.display(), std::string("直连失败: IO 错误: connection refused") + kHint);
  EXPECT_EQ(hinted.cause(), nullptr);
  // For access and legacy logins the error comes back with an unchanged chain.
  for (CredentialKind kind : {CredentialKind::Access, CredentialKind::Legacy}) {
    EXPECT_EQ(add_session_hint({"t", kind}, failed).chain(), failed.chain());
  }
}

class SaveGrantedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp asserts, so a failed handshake stops the test before c_ or opened_ are used.
    auto made = scripted::connect_scripted(rt_);
    ASSERT_TRUE(made);
    c_.emplace(std::move(*made));
    auto opened = open_session_store(file(), false);
    ASSERT_TRUE(opened);
    opened_.emplace(std::move(*opened));
  }
  // The nested folder does not exist yet, so a successful save must create it.
  std::filesystem::path file() const { return dir_.path() / "ov-controller" / "sessions.json"; }
  void grant(std::uint8_t fill) {
    Bytes32 token;
    token.fill(fill);
    // This fills the link's token slot directly, as if the host had granted a token during the
    // session.
    c_->link.token_slot() = crypto::Secret32(token);
  }

  ScratchDir dir_;
  // rt_ is declared before c_, so it is destroyed after the connection that was built on its
  // executor.
  rt::Runtime rt_{{.worker_threads = 1}};
  std::optional<scripted::Connected> c_;
  std::optional<OpenedStore> opened_;
  std::ostringstream out_;
};

TEST_F(SaveGrantedSessionTest, AnAccessLoginSavesTheGrantedTokenAndSaysWhere) {
  grant(0xCD);
  ASSERT_TRUE(save_granted_session(*opened_, 42, c_->link, {"CODE", CredentialKind::Access}, out_));
  EXPECT_EQ(out_.str(), "免密会话已保存：设备 42（" + file().string() + "）\n");
  EXPECT_FALSE(c_->link.granted_token()) << "the token is taken out of the link";
  auto back = SessionStore::load(file());
  ASSERT_TRUE(back);
  ASSERT_NE(back->find(42), nullptr);
  std::string hex;
  // The expected token is 32 bytes of 0xCD written as 64 lower-case hex characters.
  for (int i = 0; i < 32; ++i) hex += "cd";
  EXPECT_EQ(back->find(42)->token, hex);
  EXPECT_EQ(back->find(42)->mac_short, std::nullopt);
}

TEST_F(SaveGrantedSessionTest, NothingIsSavedWithoutAGrantAnAccessCodeOrPermission) {
  struct Row {
    const char* name;
    bool granted;
    CredentialKind kind;
    bool no_save;
    std::uint8_t fill = 1;  ///< every byte of the granted token
  };
  // Each row breaks exactly one condition for saving, and in each case the save must still succeed
  // while printing nothing and creating no file.
  const std::vector<Row> rows = {
      {"no token granted", false, CredentialKind::Access, false},
      {"saved-token login", true, CredentialKind::Session, false},
      {"legacy login", true, CredentialKind::Legacy, false},
      {"--no-session", true, CredentialKind::Access, true},
      {"an all-zero token", true, CredentialKind::Access, false, 0},
  };
  for (const Row& row : rows) {
    // The slot left by the previous row is cleared first, so a row with granted false really has
    // no token.
    c_->link.token_slot().reset();
    if (row.granted) grant(row.fill);
    opened_->no_save = row.no_save;
    ASSERT_TRUE(save_granted_session(*opened_, 42, c_->link, {"x", row.kind}, out_)) << row.name;
    EXPECT_EQ(out_.str(), "") << row.name;
    EXPECT_FALSE(std::filesystem::exists(file())) << row.name;
  }
}

TEST_F(SaveGrantedSessionTest, ASaveFailureIsReturnedWithoutTheLine) {
  // A plain file sits where the store's folder should go, so the save fails. No success line may
  // be printed and the file must be left as it was.
  write_text(dir_.path() / "ov-controller", "a file where the folder goes");
  grant(2);
  auto saved = save_granted_session(*opened_, 42, c_->link, {"CODE", CredentialKind::Access}, out_);
  EXPECT_FALSE(saved);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(read_text(dir_.path() / "ov-controller"), "a file where the folder goes");
}

}  // namespace
}  // namespace ov::controller

/*
 * Tests show_identity and change_access_code against a host.json in a fresh temporary directory,
 * with FakeChannel standing in for the running service's pipe. show prints the stored identity, or
 * one line when there is none; passwd either sends the code through the pipe while the service
 * runs and leaves the file to it, or writes the file itself, raising the credential epoch by one.
 * Tests compare the file with sample() to prove it untouched.
 */
#include "host/cli/identity_cmds.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/tests/test_support.h"
#include "identity/access_code.h"
#include "identity/host_identity.h"

namespace ov::host {
namespace {

using identity::HostIdentity;
using testing::TempDir;

// Fixed identity whose epoch 3 and display id 4242-1A2B3C the expected texts depend on.
HostIdentity sample() {
  HostIdentity id;
  id.device_id = 4242;
  id.mac_fp = std::string(64, 'f');
  id.mac_short = "1A2B3C";
  id.device_token = std::string(64, '0');
  id.access_code = "Ab3dEf7gHj9k";
  id.cred_epoch = 3;
  id.created_at = "2026-01-01T08:00:00+08:00";
  id.updated_at = "2026-02-01T08:00:00+08:00";
  return id;
}

/// A channel whose service state and pipe reply the test chooses; it records the codes.
struct FakeChannel {
  bool running = false;
  // Unset leaves send_passwd empty, as when no pipe exists; set, every send returns it.
  std::optional<Result<std::string>> reply;
  std::vector<std::string> sent;

  // The lambdas capture this, so the FakeChannel must outlive the returned channel.
  PasswdChannel channel() {
    PasswdChannel c;
    c.service_running = [this] { return running; };
    if (reply) {
      c.send_passwd = [this](std::string_view code) {
        sent.emplace_back(code);
        return *reply;
      };
    }
    return c;
  }
};

class IdentityCmdsTest : public ::testing::Test {
 protected:
  // Every command reads and writes the temporary path, never the user's identity.
  IdentityCmdsTest() { args_.config = path_.string(); }
  void write(const HostIdentity& id) { ASSERT_TRUE(id.save(path_)); }
  HostIdentity stored() const {
    auto loaded = HostIdentity::load(path_);
    // Fails the test when the file is missing or empty, yet returns a default identity so the
    // comparison can still run.
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : HostIdentity{};
  }
  [[nodiscard]] Result<void> passwd(std::optional<std::string> code, FakeChannel& fake) {
    return change_access_code(args_, std::move(code), out_, err_, fake.channel());
  }

  TempDir dir_;
  // The sub directory does not exist at first, which lets tests show that nothing was created.
  std::filesystem::path path_ = dir_.path() / "sub" / "host.json";
  Args args_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(IdentityCmdsTest, ShowWithoutAFilePrintsOneLineAndSucceeds) {
  ASSERT_TRUE(show_identity(args_, out_));
  EXPECT_EQ(out_.str(),
            "未初始化：" + path_.string() + "（首次运行 host / 打开 GUI 会自动生成）\n");
  // Showing never creates the file.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(IdentityCmdsTest, ShowPrintsEveryLineInOrder) {
  write(sample());
  ASSERT_TRUE(show_identity(args_, out_));
  EXPECT_EQ(out_.str(),
            "展示 ID：4242-1A2B3C\n"
            "设备 ID：4242\n"
            "访问码：Ab3dEf7gHj9k\n"
            "MAC 短码：1A2B3C\n"
            "MAC 指纹：" +
                std::string(64, 'f') +
                "（物理网卡）\n"
                "凭据纪元：3\n"
                "创建时间：2026-01-01T08:00:00+08:00\n"
                "更新时间：2026-02-01T08:00:00+08:00\n"
                "host.json：" +
                path_.string() +
                "\n"
                "更换访问码：`ovalink host passwd`（或 GUI「重置访问码」）\n");
}

TEST_F(IdentityCmdsTest, ShowMarksAMissingCodeAndASoftFingerprint) {
  HostIdentity id = sample();
  id.access_code.reset();
  id.mac_soft = true;
  write(id);
  ASSERT_TRUE(show_identity(args_, out_));
  const std::string text = out_.str();
  EXPECT_NE(text.find("访问码：（旧版未保存，请执行 `ovalink host passwd` 重新生成）\n"),
            std::string::npos);
  EXPECT_NE(text.find("（软件生成）\n"), std::string::npos);
}

TEST_F(IdentityCmdsTest, PasswdWithoutAFileFailsAndCreatesNothing) {
  FakeChannel fake;
  auto result = passwd(std::nullopt, fake);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "host.json 未初始化：" + path_.string() + "（请先运行一次 host 生成设备身份）");
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(IdentityCmdsTest, LocalPasswdGeneratesAndShowsTheCodeOnce) {
  write(sample());
  FakeChannel fake;
  ASSERT_TRUE(passwd(std::nullopt, fake));
  const HostIdentity after = stored();
  // Epoch 3 becomes 4, and the generated code is valid, differs from the old one and is printed
  // once.
  EXPECT_EQ(after.cred_epoch, 4u);
  ASSERT_TRUE(after.access_code);
  EXPECT_TRUE(identity::is_valid_access_code(*after.access_code));
  EXPECT_NE(after.access_code, sample().access_code);
  EXPECT_EQ(out_.str(),
            "访问码已更新（凭据纪元 3 → 4）\n"
            "  设备：4242-1A2B3C\n"
            "  新访问码：" +
                *after.access_code +
                "\n"
                "  生效：旧访问码即刻失效；全部免密会话作废；\n"
                "        运行中的 host ≤1s 内热载，活动会话将收到 SessionRevoked 并断开\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(IdentityCmdsTest, LocalPasswdStoresAGivenCodeUnalteredAndNeverPrintsIt) {
  write(sample());
  FakeChannel fake;
  ASSERT_TRUE(passwd(std::string("Gv2345678abc"), fake));
  EXPECT_EQ(stored().access_code, "Gv2345678abc");
  // A code the user typed is stored as is but never echoed.
  EXPECT_EQ(out_.str().find("Gv2345678abc"), std::string::npos);
  EXPECT_EQ(out_.str().find("新访问码"), std::string::npos);
}

TEST_F(IdentityCmdsTest, LocalPasswdRefusesAWeakCodeWithThePipesTextAndWritesNothing) {
  for (std::string_view weak : testing::kWeakCodes) {
    write(sample());
    // Output is cleared per row so each row's empty output is checked alone.
    out_.str("");
    FakeChannel fake;
    auto result = passwd(std::string(weak), fake);
    ASSERT_FALSE(result) << weak;
    EXPECT_EQ(result.error().chain(), testing::kInvalidCodeText) << weak;
    EXPECT_EQ(stored(), sample()) << weak;
    EXPECT_EQ(out_.str(), "") << weak;
  }
  // A pipe that cannot be used falls back to the local road, which applies the rule too.
  FakeChannel broken{true, Result<std::string>(std::unexpected(Error("无法打开管道"))), {}};
  EXPECT_FALSE(passwd(std::string("1234"), broken));
  EXPECT_EQ(stored(), sample());
}

TEST_F(IdentityCmdsTest, WhileTheServiceRunsThePipeAnswersAndTheFileIsLeftToIt) {
  struct Row {
    const char* reply;
    std::optional<std::string> code;
    std::string expected_tail;
  };
  const std::vector<Row> rows = {
      {"OK epoch=4", "Nw2345678abc",
       "  设备：4242-1A2B3C\n"
       "  生效：服务已即时热载（凭据纪元 3 → 新纪元），无需等待轮询\n"
       "        旧访问码即刻失效；全部免密会话作废；活动会话收到 SessionRevoked 断开\n"},
      {"ERR invalid access code", "abc", ""},
  };
  for (const Row& row : rows) {
    write(sample());
    out_.str("");
    FakeChannel fake{true, Result<std::string>(row.reply), {}};
    ASSERT_TRUE(passwd(row.code, fake)) << row.reply;
    // The pipe's reply is printed first, then the tail: after OK the device and effect lines,
    // after ERR nothing, and the call still succeeds.
    EXPECT_EQ(out_.str(), std::string(row.reply) + "\n" + row.expected_tail) << row.reply;
    // The code is sent once, as given, even the weak "abc": here the service, not passwd, judges
    // it.
    EXPECT_EQ(fake.sent, std::vector<std::string>{*row.code});
    EXPECT_EQ(stored(), sample()) << "the in-session host writes the file, not passwd";
  }

  // A generated code is shown once after an OK.
  write(sample());
  out_.str("");
  FakeChannel fake{true, Result<std::string>("OK epoch=4"), {}};
  ASSERT_TRUE(passwd(std::nullopt, fake));
  ASSERT_EQ(fake.sent.size(), 1u);
  // A generated code sent through the pipe is the one shown to the user.
  EXPECT_NE(out_.str().find("  新访问码：" + fake.sent[0] + "\n"), std::string::npos);
}

TEST_F(IdentityCmdsTest, AnUnusablePipeFallsBackToTheLocalWriteWithAWarning) {
  write(sample());
  FakeChannel broken{
      true,
      Result<std::string>(std::unexpected(Error("无法打开管道").context("pipe exchange"))),
      {}};
  ASSERT_TRUE(passwd(std::string("Nw2345678abc"), broken));
  // The warning names the error's context "pipe exchange", not its message; then the local write
  // stores the code and raises the epoch from 3 to 4.
  EXPECT_EQ(err_.str(), "命名管道通道不可用（pipe exchange），回退本地写盘\n");
  EXPECT_EQ(stored().access_code, "Nw2345678abc");
  EXPECT_EQ(stored().cred_epoch, 4u);

  err_.str("");
  // A running service with no send_passwd at all also falls back, with a warning.
  FakeChannel no_pipe{true, std::nullopt, {}};
  ASSERT_TRUE(passwd(std::string("Xy2345678abc"), no_pipe));
  EXPECT_TRUE(err_.str().starts_with("命名管道通道不可用（")) << err_.str();
  EXPECT_EQ(stored().access_code, "Xy2345678abc");
}

}  // namespace
}  // namespace ov::host

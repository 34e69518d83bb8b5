/*
 * Tests for the hold subcommand. In each test the command runs as a task on the fixture's runtime
 * while the test plays the host: the host accepts the TCP connection, completes the direct v2
 * handshake, then sends session messages or closes the connection. The tests compare the captured
 * console text with the exact expected lines. They cover what ends a hold (a revocation, a closed
 * connection, or the deadline) and the failures before any output (a refused saved token, a
 * damaged sessions file).
 */
#include "controller/cli/cmd_hold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/tests/cmd_fixture.h"
#include "crypto/credential.h"
#include "crypto/labels.h"
#include "crypto/random.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using scripted::HostPeer;
using scripted::kCode;
using scripted::kDevice;
using scripted::Listener;
using session::SessionMessage;

// Session id that the scripted host assigns in its v2 answer; nothing in these tests reads it
// back.
constexpr std::uint32_t kSession = 0x80000003;

class HoldCommandTest : public ::testing::Test, protected testing::CommandFixture {
 protected:
  // Builds a hold aimed at the test's listener for kDevice, lasting at most `secs` seconds.
  ControllerCommand::Hold hold(std::uint64_t secs) const {
    return {listener_.endpoint(), kDevice, secs};
  }
  /// Starts the command and completes the handshake as a host holding `credential`.
  std::optional<session::SessionKey> start(const ControllerCommand::Hold& command,
                                           const std::string& credential = kCode) {
    command_ = command;
    // The task dials the listener first, so the accept below pairs the host with this command's
    // connection.
    task_ = rt_.spawn(run_hold(args_, *command_, &ctx_));
    host_ = std::make_unique<HostPeer>(rt_.block_on(listener_.accept()));
    // Returns nullopt when the command's proof does not match `credential`, so tests can expect a
    // refused handshake.
    return rt_.block_on(
        host_->accept_v2(crypto::key_from_text(credential), crypto::kDirectV2Label, kSession));
  }
  [[nodiscard]] Result<void> finish() {
    // A failed join is reported only through the EXPECT. The returned empty Result counts as
    // success, so callers do not also fail on it.
    auto joined = rt_.block_on(task_->join());
    EXPECT_TRUE(joined);
    return joined ? std::move(*joined) : Result<void>();
  }
  // The "25s" is written into the text, so this header matches only commands built with hold(25).
  // `kind` is the credential type the command reports.
  std::string head(const char* kind) const {
    return "保持直连会话 " + endpoint_text(listener_.endpoint()) + "（设备 " +
           std::to_string(kDevice) + "，最多 25s），等待 SessionRevoked...\n已连接（凭据型：" +
           kind + "）。保持中...\n";
  }

  Listener listener_{rt_.executor()};
  std::optional<ControllerCommand::Hold> command_;
  std::optional<rt::Task<Result<void>>> task_;
  std::unique_ptr<HostPeer> host_;
};

TEST_F(HoldCommandTest, ReportsOtherMessagesAndEndsAtTheRevocation) {
  // With a password set, the command logs in with the access code and reports the "Access"
  // credential type.
  args_.password = kCode;
  auto key = start(hold(25));
  ASSERT_TRUE(key);
  const Bytes32 token = crypto::random_32();
  // The grant prints nothing. Text and Bye each print a line and the hold goes on. Only the
  // revocation ends it, with its reason.
  for (const SessionMessage& m :
       {SessionMessage(SessionMessage::SessionGrant{crypto::Secret32(token)}),
        SessionMessage(SessionMessage::Text{"hi"}), SessionMessage(SessionMessage::Bye{"bye"}),
        SessionMessage(SessionMessage::SessionRevoked{"访问码已更换"})}) {
    ASSERT_TRUE(rt_.block_on(host_->send(*key, m)));
  }
  ASSERT_TRUE(finish());
  EXPECT_EQ(out_.str(), head("Access") +
                            "会话消息：Text，继续等待\n"
                            "会话消息：Bye，继续等待\n"
                            "收到 SessionRevoked：访问码已更换\n");
  EXPECT_FALSE(std::filesystem::exists(*args_.sessions)) << "hold never writes sessions.json";
}

TEST_F(HoldCommandTest, TheRevocationReasonIsPrintedEscaped) {
  // No password and no saved token: the command falls back to the fixture's token_pass and reports
  // the "Legacy" type.
  auto key = start(hold(25), std::string(kDefaultTokenPass));
  ASSERT_TRUE(key);
  const SessionMessage revoked(
      SessionMessage::SessionRevoked{"\x1b[2J\x1b"
                                     "c换了\r\n\n伪造行"});
  ASSERT_TRUE(rt_.block_on(host_->send(*key, revoked)));
  ASSERT_TRUE(finish());
  EXPECT_EQ(out_.str(),
            head("Legacy") + "收到 SessionRevoked：\\x1b[2J\\x1bc换了\\r\\n\\n伪造行\n");
}

TEST_F(HoldCommandTest, AClosedConnectionEndsTheHoldWithSuccess) {
  auto key = start(hold(25), std::string(kDefaultTokenPass));
  ASSERT_TRUE(key);
  // Closing the host side ends the hold. The command still returns success and prints the
  // interruption line.
  host_->close();
  ASSERT_TRUE(finish());
  const std::string text = out_.str();
  EXPECT_TRUE(text.starts_with(head("Legacy") + "连接中断：")) << text;
  EXPECT_TRUE(text.ends_with("（对端已关闭，视为会话终止）\n")) << text;
}

TEST_F(HoldCommandTest, TheDeadlineEndsQuietHolds) {
  struct Row {
    std::uint64_t secs;
    std::chrono::milliseconds round;
  };
  // Row 0 uses a 5 s read round with a 0 s hold. Ending under 3 s shows that the deadline cuts a
  // round short. Row 1 needs several 300 ms rounds to reach 1 s.
  for (const Row& row : {Row{0, 5000ms}, Row{1, 300ms}}) {
    // Each row reuses the fixture, so the previous row's output is cleared first. start() replaces
    // the task and the host.
    out_.str("");
    ctx_.hold_round = row.round;
    args_.password = kCode;
    const auto started = std::chrono::steady_clock::now();
    auto key = start(hold(row.secs));
    ASSERT_TRUE(key);
    ASSERT_TRUE(finish());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::seconds(row.secs));
    EXPECT_LT(took, std::chrono::seconds(row.secs) + 3s);
    const std::string expected_end =
        "保持结束：" + std::to_string(row.secs) + "s 内未收到 SessionRevoked\n";
    // Only the tail is checked, because head() assumes 25 s and these holds last 0 or 1 s.
    EXPECT_TRUE(out_.str().ends_with("）。保持中...\n" + expected_end)) << out_.str();
  }
}

TEST_F(HoldCommandTest, ASavedTokenThatFailsEndsWithTheHint) {
  const std::string saved(64, 'b');
  // A saved token for the device is used in place of token_pass. The host checks the proof against
  // kCode, so the handshake fails.
  save_token(kDevice, saved);
  auto key = start(hold(25), kCode);  // the host does not know the saved token
  EXPECT_FALSE(key);
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with("握手 v2 认证失败")) << result.error().chain();
  EXPECT_TRUE(result.error().display().ends_with(
      "\n提示：免密会话可能已失效（被控端重启或访问码已更换），请用 --password <访问码> 重新验证"));
  // The "connected" line is never printed when authentication fails.
  EXPECT_EQ(out_.str().find("已连接"), std::string::npos);
}

TEST_F(HoldCommandTest, ADamagedSessionFileStopsBeforeAnyLine) {
  // "[" is not valid JSON, so loading the sessions file fails.
  testing::write_text(*args_.sessions, "[");
  args_.password = kCode;
  // Awaited directly with no host, because the command stops at the sessions file before it dials.
  auto result = rt_.block_on(run_hold(args_, hold(25), &ctx_));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with("sessions.json 解析失败"))
      << result.error().chain();
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace ov::controller

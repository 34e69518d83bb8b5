/*
 * Tests for the direct stream subcommand against a scripted host. The host authenticates the
 * command, expects StreamStart, optionally grants a session token, sends video, statistics and an
 * end message, then expects StreamStop. The tests check the console lines in order: the first
 * line, the statistics block, and the save line that follows only when a grant arrived during a
 * completed read. They also check whether sessions.json was written. Further cases cover a host
 * that stays silent, a revocation, a grant of all zero bytes, a refused or broken saved-token
 * session, a failed save, and device discovery when no address is given.
 */
#include "controller/cli/cmd_stream_direct.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "controller/store/session_store.h"
#include "controller/tests/cmd_fixture.h"
#include "controller/tests/stream_clip.h"
#include "crypto/credential.h"
#include "crypto/hash.h"
#include "crypto/labels.h"
#include "crypto/random.h"
#include "tests/support/eventually.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using scripted::HostPeer;
using scripted::kCode;
using scripted::kDevice;
using scripted::Listener;
using session::SessionMessage;
using testing::lines_of;

// The re-login hint that ends authentication errors for a saved-token session; a broken stream
// must not carry it.
constexpr const char* kStreamHint =
    "\n提示：免密会话可能已失效（被控端重启或访问码已更换），请用 --password <访问码> 重新验证";

class StreamDirectCommandTest : public ::testing::Test, protected testing::CommandFixture {
 protected:
  // The default rate of 30 fps reaches the host as StreamStart{30, 1}. Tests change command_
  // before calling start().
  StreamDirectCommandTest() { command_ = {listener_.endpoint(), kDevice, 30, 10}; }

  std::optional<session::SessionKey> start(const std::string& credential) {
    task_ = rt_.spawn(run_stream_direct(args_, command_, &ctx_));
    host_ = std::make_unique<HostPeer>(rt_.block_on(listener_.accept()));
    return rt_.block_on(
        host_->accept_v2(crypto::key_from_text(credential), crypto::kDirectV2Label, 0x80000001));
  }
  bool host_sends(const session::SessionKey& key, SessionMessage message) {
    return rt_.block_on(host_->send(key, std::move(message)));
  }
  std::optional<SessionMessage> host_receives(const session::SessionKey& key) {
    return rt_.block_on(host_->receive(key));
  }
  // A failed join shows only through the EXPECT. The empty Result it returns counts as success.
  [[nodiscard]] Result<void> finish() {
    auto joined = rt_.block_on(task_->join());
    EXPECT_TRUE(joined);
    return joined ? std::move(*joined) : Result<void>();
  }
  // `variant` is inserted before the closing bracket; the saved-token tests pass "，免密会话" to mark a
  // session that uses a saved token.
  std::string first_line(std::string_view variant = "") const {
    return "直连 " + endpoint_text(listener_.endpoint()) + "（设备 " + std::to_string(kDevice) +
           std::string(variant) + "）并收流 " + std::to_string(command_.secs) + "s @ " +
           std::to_string(command_.fps) + "fps...";
  }
  // The save line names the sessions path, so it follows whatever args_.sessions points at.
  std::string saved_line() const {
    return "免密会话已保存：设备 " + std::to_string(kDevice) + "（" + args_.sessions->string() +
           "）";
  }

  Listener listener_{rt_.executor()};
  ControllerCommand::StreamDirect command_;
  std::optional<rt::Task<Result<void>>> task_;
  std::unique_ptr<HostPeer> host_;
};

TEST_F(StreamDirectCommandTest, AnAccessLoginStreamsPrintsTheBlockAndThenSavesTheGrant) {
  // Two encoded packets; the expected block counts 2 packets with 1 keyframe, both decoded.
  const auto clip = testing::encode_clip(2);
  ASSERT_FALSE(clip.empty());
  args_.password = kCode;
  command_.fps = 120;
  auto key = start(kCode);
  ASSERT_TRUE(key);
  // The command's fps setting travels in StreamStart, here 120.
  EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStart{120, 1}));
  const Bytes32 token = crypto::random_32();
  ASSERT_TRUE(host_sends(*key, SessionMessage::SessionGrant{crypto::Secret32(token)}));
  for (const auto& packet : clip) {
    ASSERT_TRUE(
        host_sends(*key, SessionMessage::Video{packet.key, packet.timestamp_ms, packet.data}));
  }
  // Host statistics report 305 fps×10, printed below as 30.5 fps.
  ASSERT_TRUE(host_sends(*key, SessionMessage::Stats{305, 4980, 7, 12}));
  // Bye ends the read. The command then sends StreamStop before printing.
  ASSERT_TRUE(host_sends(*key, SessionMessage::Bye{"够了"}));
  EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStop{}));
  auto result = finish();
  ASSERT_TRUE(result) << result.error().chain();

  const auto lines = lines_of(out_.str());
  // Ten lines: the first line, the blank line that opens the block, the header, packets, decoded,
  // fps, rate, the host report header, one report row, and the save line.
  ASSERT_EQ(lines.size(), 10u) << out_.str();
  EXPECT_EQ(lines[0], first_line());
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "==== 收流统计（P1 直连）====");
  EXPECT_EQ(lines[3], "视频包:" + std::string(18, ' ') + " 2（关键帧 1，含关键帧: true）");
  EXPECT_EQ(lines[4], "解码帧数:" + std::string(17, ' ') + " 2");
  // Frame and bit rate depend on timing, so only their labels are checked.
  EXPECT_TRUE(lines[5].starts_with("帧率:")) << lines[5];
  EXPECT_TRUE(lines[6].starts_with("码率:")) << lines[6];
  EXPECT_EQ(lines[7],
            "被控端上报:" + std::string(16, ' ') + " 共 1 条（fps×10 / kbps / 捕获ms / 编码ms）");
  EXPECT_EQ(lines[8], "  [ 1]  30.5 fps /  4980 kbps / 捕获  7ms / 编码  12ms");
  EXPECT_EQ(lines[9], saved_line());
  auto saved = SessionStore::load(*args_.sessions);
  ASSERT_TRUE(saved);
  // The token is stored as lowercase-free hex text of the 32 granted bytes, as produced by to_hex.
  EXPECT_EQ(saved->find(kDevice)->token, crypto::to_hex(ByteView(token)));
}

// With zero seconds the command reads nothing, so a grant already sent is never seen and nothing
// is saved.
TEST_F(StreamDirectCommandTest, ZeroSecondsReadsNothingSoTheGrantIsNotSaved) {
  args_.password = kCode;
  command_.secs = 0;
  command_.fps = 0;
  auto key = start(kCode);
  ASSERT_TRUE(key);
  // The grant is sent before StreamStart is read; it sits unread while the command stops at once.
  ASSERT_TRUE(
      host_sends(*key, SessionMessage::SessionGrant{crypto::Secret32(crypto::random_32())}));
  EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStart{0, 1}));
  EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStop{}));
  ASSERT_TRUE(finish());
  const auto lines = lines_of(out_.str());
  // Seven lines, the block with all-zero counts and no save line.
  ASSERT_EQ(lines.size(), 7u) << out_.str();
  EXPECT_EQ(lines[0], first_line());
  EXPECT_EQ(lines[3], "视频包:" + std::string(18, ' ') + " 0（关键帧 0，含关键帧: false）");
  EXPECT_EQ(lines[6], "码率:" + std::string(19, ' ') + " 0 kbps（0 KB 码流 / 0.0s）");
  EXPECT_FALSE(std::filesystem::exists(*args_.sessions));
}

TEST_F(StreamDirectCommandTest, ASilentHostStillEndsAtSecsWithTheBlockAndTheSave) {
  args_.password = kCode;
  command_.secs = 1;
  auto key = start(kCode);
  ASSERT_TRUE(key);
  EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStart{30, 1}));
  // Timing starts after StreamStart, so the handshake is not counted against the 1 s limit.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      host_sends(*key, SessionMessage::SessionGrant{crypto::Secret32(crypto::random_32())}));
  // Then nothing, with the connection open.
  const bool ended = testsupport::eventually([&] { return task_->is_finished(); }, 10s);
  const auto took = std::chrono::steady_clock::now() - asked;
  if (!ended) {
    // Aborts the runaway task so the fixture can tear down, then reports the failure.
    task_->abort();
    ASSERT_TRUE(testsupport::eventually([&] { return task_->is_finished(); }));
    FAIL() << "the stream outlasted --secs";
  }
  EXPECT_LT(took, 2s) << "within --secs + 1 s";
  ASSERT_TRUE(finish());
  // StreamStop still reaches the host when the read ends by time rather than by a host message.
  EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStop{}));
  const auto lines = lines_of(out_.str());
  // Eight lines: the seven-line block and the save line, because a grant read before the deadline
  // is saved.
  ASSERT_EQ(lines.size(), 8u) << out_.str();
  EXPECT_EQ(lines[2], "==== 收流统计（P1 直连）====");
  EXPECT_EQ(lines[7], saved_line());
}

TEST_F(StreamDirectCommandTest, ARevokedStreamOrAnAllZeroGrantSavesNothing) {
  const auto clip = testing::encode_clip(2);
  ASSERT_FALSE(clip.empty());
  const struct Row {
    const char* name;
    Bytes32 token;
    SessionMessage end;
  } rows[] = {
      {"revoked mid-stream", crypto::random_32(),
       SessionMessage::SessionRevoked{"\x1b[2J访问码已更换\r\n"}},
      {"all-zero grant", Bytes32{}, SessionMessage::Bye{"够了"}},
  };
  args_.password = kCode;
  for (const Row& row : rows) {
    // The listener and the sessions path are shared across rows. Output is reset, and each row
    // must leave no file behind.
    out_.str("");
    auto key = start(kCode);
    ASSERT_TRUE(key) << row.name;
    EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStart{30, 1}));
    ASSERT_TRUE(host_sends(*key, SessionMessage::SessionGrant{crypto::Secret32(row.token)}));
    for (const auto& packet : clip) {
      ASSERT_TRUE(
          host_sends(*key, SessionMessage::Video{packet.key, packet.timestamp_ms, packet.data}));
    }
    ASSERT_TRUE(host_sends(*key, row.end));
    EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStop{})) << row.name;
    ASSERT_TRUE(finish()) << row.name;
    const auto lines = lines_of(out_.str());
    // Seven lines: the block with no save line, though video was received.
    ASSERT_EQ(lines.size(), 7u) << row.name << ": " << out_.str();
    EXPECT_EQ(lines[3], "视频包:" + std::string(18, ' ') + " 2（关键帧 1，含关键帧: true）")
        << row.name;
    EXPECT_FALSE(std::filesystem::exists(*args_.sessions)) << row.name;
  }
}

TEST_F(StreamDirectCommandTest, ASavedTokenPrintsTheSessionVariantAndARefusalGetsTheHint) {
  const std::string token(64, 'c');
  // With a saved token the command authenticates with it instead of the access code; the host
  // expects kCode, so the handshake fails.
  save_token(kDevice, token);
  EXPECT_FALSE(start(kCode));  // the host knows another credential
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with("握手 v2 认证失败")) << result.error().chain();
  EXPECT_TRUE(result.error().display().ends_with(kStreamHint));
  // Only the first line, marked as a saved-token session, is printed before the failure.
  EXPECT_EQ(out_.str(), first_line("，免密会话") + "\n");
}

TEST_F(StreamDirectCommandTest, ABrokenStreamEndsWithoutHintBlockOrSave) {
  const std::string token = crypto::to_hex(ByteView(crypto::random_32()));
  save_token(kDevice, token);
  // The host accepts the same token text, so the handshake succeeds.
  auto key = start(token);
  ASSERT_TRUE(key);
  EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStart{30, 1}));
  // Closing after StreamStart breaks the read. That is an I/O error, not an authentication one, so
  // no hint, statistics block or save follows.
  host_->close();
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().display().ends_with(kStreamHint)) << result.error().chain();
  EXPECT_TRUE(result.error().chain().starts_with("IO 错误: ")) << result.error().chain();
  EXPECT_EQ(out_.str(), first_line("，免密会话") + "\n");
}

TEST_F(StreamDirectCommandTest, AFailedSaveComesAfterTheBlock) {
  // A regular file stands where a directory is needed, so sessions.json cannot be written under
  // it.
  const std::filesystem::path blocker = dir_.path() / "not-a-folder";
  testing::write_text(blocker, "x");
  args_.sessions = blocker / "sessions.json";
  args_.password = kCode;
  auto key = start(kCode);
  ASSERT_TRUE(key);
  EXPECT_EQ(host_receives(*key), SessionMessage(SessionMessage::StreamStart{30, 1}));
  ASSERT_TRUE(
      host_sends(*key, SessionMessage::SessionGrant{crypto::Secret32(crypto::random_32())}));
  ASSERT_TRUE(host_sends(*key, SessionMessage::Bye{"x"}));
  auto result = finish();
  ASSERT_FALSE(result);
  const auto lines = lines_of(out_.str());
  // The block is printed before the save is tried. A failed save adds no line but still fails the
  // command.
  ASSERT_EQ(lines.size(), 7u) << out_.str();
  EXPECT_EQ(lines[2], "==== 收流统计（P1 直连）====");
}

TEST_F(StreamDirectCommandTest, WithoutAddressTheDeviceIsLookedUpFirst) {
  // Without an address the command first runs discovery. NoDevices answers with an empty list, so
  // the command fails after its one discovery line.
  command_.addr.reset();
  testing::NoDevices none;
  ctx_.discover = none.fn();
  auto result = rt_.block_on(run_stream_direct(args_, command_, &ctx_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "发现列表中没有设备 " + std::to_string(kDevice) + "（被控端在线？发现端口对？）");
  EXPECT_EQ(out_.str(), "未指定 --addr，UDP 发现设备 " + std::to_string(kDevice) + " ...\n");
}

}  // namespace
}  // namespace ov::controller

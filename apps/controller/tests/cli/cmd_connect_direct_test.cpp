#include "controller/cli/cmd_connect_direct.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "controller/store/session_store.h"
#include "controller/tests/cmd_fixture.h"
#include "crypto/credential.h"
#include "crypto/hash.h"
#include "crypto/labels.h"
#include "crypto/random.h"

namespace ov::controller {
namespace {

using scripted::HostPeer;
using scripted::kCode;
using scripted::kDevice;
using scripted::Listener;
using session::SessionMessage;

constexpr const char* kHint =
    "\n提示：免密会话可能已失效（被控端重启或访问码已更换），请用 --password <访问码> 重新验证";

class ConnectDirectCommandTest : public ::testing::Test, protected testing::CommandFixture {
 protected:
  ConnectDirectCommandTest() {
    command_ = {listener_.endpoint(), kDevice, std::nullopt, "hello direct"};
  }

  std::optional<session::SessionKey> start(const std::string& credential) {
    task_ = rt_.spawn(run_connect_direct(args_, command_, &ctx_));
    host_ = std::make_unique<HostPeer>(rt_.block_on(listener_.accept()));
    return rt_.block_on(
        host_->accept_v2(crypto::key_from_text(credential), crypto::kDirectV2Label, 0x80000001));
  }
  /// Plays the host's echo, granting `token` first when given.
  void echo(const session::SessionKey& key, std::optional<Bytes32> token) {
    if (token) {
      ASSERT_TRUE(rt_.block_on(host_->send(
          key, SessionMessage(SessionMessage::SessionGrant{crypto::Secret32(*token)}))));
    }
    auto got = rt_.block_on(host_->receive(key));
    ASSERT_TRUE(got);
    const auto* text = std::get_if<SessionMessage::Text>(&got->value);
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(
        rt_.block_on(host_->send(key, SessionMessage(SessionMessage::Text{"re: " + text->text}))));
  }
  [[nodiscard]] Result<void> finish() {
    auto joined = rt_.block_on(task_->join());
    EXPECT_TRUE(joined);
    return joined ? std::move(*joined) : Result<void>();
  }
  std::string addr() const { return endpoint_text(listener_.endpoint()); }

  Listener listener_{rt_.executor()};
  ControllerCommand::ConnectDirect command_;
  std::optional<rt::Task<Result<void>>> task_;
  std::unique_ptr<HostPeer> host_;
};

TEST_F(ConnectDirectCommandTest, AnAccessLoginEchoesAndSavesTheGrantedToken) {
  save_token(kDevice, std::string(64, 'e'));  // replaced by the new grant
  args_.password = kCode;
  auto key = start(kCode);
  ASSERT_TRUE(key);
  const Bytes32 token = crypto::random_32();
  echo(*key, token);
  ASSERT_TRUE(finish());
  EXPECT_EQ(out_.str(), "直连 " + addr() + "（设备 " + std::to_string(kDevice) +
                            "）...\n收到加密回复: re: hello direct\n免密会话已保存：设备 " +
                            std::to_string(kDevice) + "（" + args_.sessions->string() + "）\n");
  auto saved = SessionStore::load(*args_.sessions);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find(kDevice)->token, crypto::to_hex(ByteView(token)));
}

TEST_F(ConnectDirectCommandTest, ASavedTokenIsPresentedAndNothingIsSavedAgain) {
  const std::string token = crypto::to_hex(ByteView(crypto::random_32()));
  save_token(kDevice, token);
  auto key = start(token);
  ASSERT_TRUE(key) << "the saved token's 64 hex digits are the key";
  echo(*key, crypto::random_32());
  ASSERT_TRUE(finish());
  EXPECT_EQ(out_.str(), "直连 " + addr() + "（设备 " + std::to_string(kDevice) +
                            "，免密会话）...\n收到加密回复: re: hello direct\n");
  EXPECT_EQ(SessionStore::load(*args_.sessions)->find(kDevice)->token, token);
}

TEST_F(ConnectDirectCommandTest, ARefusedSavedTokenGetsTheHintAndStaysInTheFile) {
  const std::string token(64, 'c');
  save_token(kDevice, token);
  EXPECT_FALSE(start(kCode));
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with("握手 v2 认证失败")) << result.error().chain();
  EXPECT_TRUE(result.error().display().ends_with(kHint));
  EXPECT_EQ(SessionStore::load(*args_.sessions)->find(kDevice)->token, token);
}

TEST_F(ConnectDirectCommandTest, AFailedEchoHasNoHintAndNoSave) {
  const std::string token = crypto::to_hex(ByteView(crypto::random_32()));
  save_token(kDevice, token);
  ctx_.echo_wait = std::chrono::milliseconds(200);
  ASSERT_TRUE(start(token));
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "等待 echo 超时");
}

TEST_F(ConnectDirectCommandTest, TheEchoIsPrintedEscaped) {
  command_.message = "\x1b]0;title\x07\x1b[?1049h\r\n错误：伪造";
  auto key = start(std::string(kDefaultTokenPass));
  ASSERT_TRUE(key);
  echo(*key, std::nullopt);
  ASSERT_TRUE(finish());
  EXPECT_EQ(out_.str(),
            "直连 " + addr() + "（设备 " + std::to_string(kDevice) +
                "）...\n收到加密回复: re: \\x1b]0;title\\x07\\x1b[?1049h\\r\\n错误：伪造\n");
}

TEST_F(ConnectDirectCommandTest, ARevokedOrAllZeroGrantIsNotSaved) {
  const struct Row {
    const char* name;
    Bytes32 token;
    bool revoked;  ///< SessionRevoked follows the grant, before the echo
  } rows[] = {
      {"revoked after the grant", crypto::random_32(), true},
      {"all-zero token", Bytes32{}, false},
  };
  for (const Row& row : rows) {
    args_.password = kCode;
    auto key = start(kCode);
    ASSERT_TRUE(key) << row.name;
    ASSERT_TRUE(rt_.block_on(host_->send(
        *key, SessionMessage(SessionMessage::SessionGrant{crypto::Secret32(row.token)}))));
    if (row.revoked) {
      ASSERT_TRUE(
          rt_.block_on(host_->send(*key, SessionMessage(SessionMessage::SessionRevoked{"换码"}))));
    }
    echo(*key, std::nullopt);
    ASSERT_TRUE(finish()) << row.name;
    EXPECT_EQ(out_.str(), "直连 " + addr() + "（设备 " + std::to_string(kDevice) +
                              "）...\n收到加密回复: re: hello direct\n")
        << row.name;
    EXPECT_FALSE(std::filesystem::exists(*args_.sessions)) << row.name;
    out_.str("");
  }
}

TEST_F(ConnectDirectCommandTest, WithoutAddressTheDeviceIsLookedUpFirst) {
  command_.addr.reset();
  testing::NoDevices none;
  ctx_.discover = none.fn();
  args_.password = kCode;
  auto result = rt_.block_on(run_connect_direct(args_, command_, &ctx_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "发现列表中没有设备 " + std::to_string(kDevice) + "（被控端在线？发现端口对？）");
  EXPECT_EQ(*none.credential, kCode);
  EXPECT_EQ(out_.str(), "未指定 --addr，UDP 发现设备 " + std::to_string(kDevice) + " ...\n");
}

}  // namespace
}  // namespace ov::controller

/*
 * Tests for the two one-shot gateway requests, login and the device list. The ask() helper spawns
 * a request and accepts its single connection as the gateway. It reads the one frame the request
 * sends into received_, so the test can decode what went out, then writes the scripted answer or
 * stays silent. Finally it joins the task and returns its result. The tests check the frames sent,
 * the results on success, and the exact error text for each failure and timeout.
 */
#include "controller/connect/gateway_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/tests/scripted_host.h"
#include "crypto/credential.h"
#include "crypto/hash.h"
#include "protocol/gateway_payloads.h"
#include "runtime/runtime.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using protocol::Frame;
using protocol::FrameType;
using scripted::HostPeer;
using scripted::Listener;

/// A gateway played by the test for one request.
class GatewayRequestsTest : public ::testing::Test {
 protected:
  /// Runs `request` against a gateway that reads one frame (kept in `received_`) and
  /// answers with `answer` (none: it stays silent).
  template <class T>
  Result<T> ask(asio::awaitable<Result<T>> request, std::optional<Frame> answer) {
    // The request dials the listener, so the accept below gets its connection.
    auto task = rt_.spawn(std::move(request));
    HostPeer gateway(rt_.block_on(listener_.accept()));
    auto frame = rt_.block_on(gateway.read());
    EXPECT_TRUE(frame);
    // Keeps the request's frame for the test to decode after the task ends.
    if (frame) received_ = std::move(*frame);
    if (answer) {
      EXPECT_TRUE(rt_.block_on(gateway.write(std::move(*answer))));
    }
    auto joined = rt_.block_on(task.join());
    // Turns a task that did not join into an error so the test fails on the result, not on a
    // missing value.
    if (!joined) return std::unexpected(Error("the request task did not finish"));
    return std::move(*joined);
  }

  rt::Runtime rt_{{.worker_threads = 2}};
  Listener listener_{rt_.executor()};
  // A placeholder until ask() stores the frame actually read.
  Frame received_{FrameType::Heartbeat, {}};
};

Frame login_ack(std::uint8_t status, std::optional<Bytes32> token) {
  return protocol::make_frame(protocol::LoginAck{status, 17, token});
}

TEST_F(GatewayRequestsTest, LoginSendsTheTextsAsTypedAndPrintsTheTokenInHex) {
  Bytes32 token{};
  // Token bytes 0xa0 to 0xbf; the result is their hex text, 64 characters.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xa0 + i);
  // Name and password with spaces go out untrimmed, as the decoded LoginReq shows.
  auto issued = ask(gateway_login(listener_.endpoint(), " 用户 ", "p w"), login_ack(0, token));
  ASSERT_TRUE(issued) << issued.error().chain();
  EXPECT_EQ(*issued, crypto::to_hex(ByteView(token)));
  EXPECT_EQ(issued->size(), 64u);
  ASSERT_EQ(received_.frame_type, FrameType::LoginReq);
  EXPECT_EQ(protocol::LoginReq::decode(received_.payload), (protocol::LoginReq{" 用户 ", "p w"}));
}

TEST_F(GatewayRequestsTest, LoginFailuresSayWhatTheGatewayAnswered) {
  Bytes32 token{};
  token.fill(1);
  const std::vector<std::pair<std::optional<Frame>, std::string>> cases = {
      {login_ack(3, std::nullopt), "登录失败：BUSY"},
      {login_ack(9, token), "登录失败：UNKNOWN"},
      {login_ack(0, std::nullopt), "LoginAck 成功但缺少 token"},
      {protocol::make_frame(protocol::Heartbeat{1}), "期望 LoginAck，收到 Heartbeat"},
      {Frame{FrameType::LoginAck, {0, 0, 0, 0}}, "载荷截断: raw"},
  };
  for (const auto& [answer, error] : cases) {
    SCOPED_TRACE(error);
    auto issued = ask(gateway_login(listener_.endpoint(), "u", "p"), answer);
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().chain(), error);
  }
}

// A throttled sign-in is answered late: the user is told the gateway kept silent, and for
// how long, in the program's own words.
TEST_F(GatewayRequestsTest, ASilentGatewayEndsTheRequestAtTheWaitSayingSo) {
  auto issued = ask(gateway_login(listener_.endpoint(), "u", "p", 200ms), std::nullopt);
  ASSERT_FALSE(issued);
  // The wait is printed in seconds with one decimal place for 200 ms. The error is classed as a
  // system fault.
  EXPECT_EQ(issued.error().chain(), "网关未在 0.2 秒内应答");
  EXPECT_EQ(issued.error().fault(), Fault::System);
  auto listed = ask(fetch_device_list(listener_.endpoint(), "x", 1s), std::nullopt);
  ASSERT_FALSE(listed);
  // A whole second is printed without a decimal part.
  EXPECT_EQ(listed.error().chain(), "网关未在 1 秒内应答");
}

TEST_F(GatewayRequestsTest, ListSendsTheCredentialsKeyWithoutAFilterAndKeepsTheOrder) {
  const std::vector<protocol::DeviceListEntry> entries = {
      {7, "书房", "default", true, "127.0.0.1:5000"}, {3, "b", "g", false, std::nullopt}};
  const std::string hex_token(64, 'A');
  // A 64-character hex string and a pass phrase both go through key_from_text; the request sends
  // the key, not the text.
  for (const std::string& credential : {hex_token, std::string("pass phrase")}) {
    auto listed = ask(fetch_device_list(listener_.endpoint(), credential),
                      protocol::make_frame(protocol::DeviceList{entries}));
    ASSERT_TRUE(listed) << listed.error().chain();
    // The entries come back in the gateway's order, 7 before 3, not sorted by id.
    EXPECT_EQ(*listed, entries);
    ASSERT_EQ(received_.frame_type, FrameType::ListDevices);
    // 33 bytes, one more than the 32-byte key, for a request with no filter.
    EXPECT_EQ(received_.payload.size(), 33u);
    EXPECT_EQ(protocol::ListDevices::decode(received_.payload),
              (protocol::ListDevices{crypto::key_from_text(credential), std::nullopt}));
  }
  // Any frame type other than DeviceList is refused by name.
  auto wrong = ask(fetch_device_list(listener_.endpoint(), "x"),
                   protocol::make_frame(protocol::LoginAck{0, 0, std::nullopt}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain(), "期望 DeviceList，收到 LoginAck");
}

}  // namespace
}  // namespace ov::controller

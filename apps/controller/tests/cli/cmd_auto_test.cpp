// `connect-auto` and `stream-auto` against a host reachable directly and through a gateway,
// both scripted: the echo's three rounds, and a stream that goes on over a rebuilt link.

#include "controller/cli/cmd_auto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "controller/tests/cmd_fixture.h"
#include "controller/tests/scripted_roads.h"
#include "log/testing.h"
#include "runtime/timeout.h"
#include "tests/support/log_count.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using scripted::kCode;
using scripted::kDevice;
using session::SessionMessage;
using testing::lines_of;
using testsupport::count_containing;

class AutoCommandTest : public ::testing::Test, protected testing::CommandFixture {
 protected:
  AutoCommandTest() {
    args_.gateway = roads_.gateway().endpoint();
    args_.password = kCode;  // the one credential: gateway and host alike
  }

  /// The next message the host's end of the current link gets, within 10 s.
  std::optional<SessionMessage> host_receives(const session::SessionKey& key) {
    auto got = rt_.block_on(rt::with_timeout(10s, roads_.host().receive(key)));
    return got ? *got : std::nullopt;
  }
  bool host_sends(const session::SessionKey& key, SessionMessage message) {
    return rt_.block_on(roads_.host().send(key, std::move(message)));
  }
  /// Starts connect-auto with rounds of 1 s; the session key of the host's direct end once
  /// it took the connection.
  std::optional<session::SessionKey> start_connect_auto() {
    ctx_.echo_round = 1s;
    const ControllerCommand::ConnectAuto command{kDevice, roads_.direct().endpoint(), "hello auto"};
    task_ = rt_.spawn(run_connect_auto(args_, command, &ctx_));
    return roads_.host_accepts_direct(1);
  }
  [[nodiscard]] Result<void> finish() {
    auto joined = rt_.block_on(task_->join());
    EXPECT_TRUE(joined);
    return joined ? std::move(*joined) : Result<void>();
  }

  log::testing::Capture log_{"ov_controller"};
  scripted::ScriptedRoads roads_{rt_};
  std::optional<rt::Task<Result<void>>> task_;
};

const SessionMessage kStreamStart(SessionMessage::StreamStart{30, 1});
const SessionMessage kEchoText(SessionMessage::Text{"hello auto"});

// The direct link breaks inside a receive and the session moves to the bridge: the stream is
// asked for again there at once, not after the receive's wait, and the label tells the road.
TEST_F(AutoCommandTest, StreamAutoAsksTheNewLinkForTheStreamAndCountsTheRebuild) {
  const ControllerCommand::StreamAuto command{kDevice, roads_.direct().endpoint(), 30, 60};
  task_ = rt_.spawn(run_stream_auto(args_, command, &ctx_));
  auto direct = roads_.host_accepts_direct(1);
  ASSERT_TRUE(direct);
  EXPECT_EQ(host_receives(*direct), kStreamStart);
  roads_.host().close();
  EXPECT_FALSE(roads_.host_accepts_direct(2, "some other code")) << "the direct retry";
  auto bridged = roads_.gateway_bridges(3);
  ASSERT_TRUE(bridged);
  EXPECT_EQ(host_receives(*bridged), kStreamStart) << "not asked again on the new link";
  ASSERT_TRUE(host_sends(*bridged, SessionMessage::Stats{305, 4980, 7, 12}));
  ASSERT_TRUE(host_sends(*bridged, SessionMessage::Bye{"done"}));
  EXPECT_EQ(host_receives(*bridged), SessionMessage(SessionMessage::StreamStop{}));
  ASSERT_TRUE(finish());

  const auto lines = lines_of(out_.str());
  ASSERT_GE(lines.size(), 9u) << out_.str();
  EXPECT_EQ(lines[0], "连接设备 " + std::to_string(kDevice) + " 并托管收流 60s @ 30fps...");
  EXPECT_EQ(lines[1], "初始路径: P1 直连（会话 1）");
  EXPECT_EQ(lines[3], "==== 收流统计（P1 直连 → 降级 P2 网关桥接（重建 1 次））====");
  EXPECT_NE(out_.str().find("  [ 1]  30.5 fps /  4980 kbps / 捕获  7ms / 编码  12ms\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(count_containing(log_, "会话已重建（gen=1），重发 StreamStart"), 1u);
  EXPECT_EQ(count_containing(log_, "会话已重建"), 1u);
}

TEST_F(AutoCommandTest, ConnectAutoSendsThreeRoundsThenGivesUp) {
  auto key = start_connect_auto();
  ASSERT_TRUE(key);
  EXPECT_EQ(host_receives(*key), kEchoText);
  // Another text and another kind keep a round waiting; they are no reply.
  ASSERT_TRUE(host_sends(*key, SessionMessage::Text{"unrelated"}));
  ASSERT_TRUE(host_sends(*key, SessionMessage::Stats{305, 4980, 7, 12}));
  EXPECT_EQ(host_receives(*key), kEchoText);
  EXPECT_EQ(host_receives(*key), kEchoText);
  const auto given_up = finish();
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().chain(), "echo 三轮重发后仍未收到回复");

  EXPECT_EQ(lines_of(out_.str()).size(), 2u) << out_.str();
  for (const char* round : {"1", "2", "3"}) {
    EXPECT_EQ(count_containing(log_, std::string("echo 第 ") + round + " 轮超时，重发..."), 1u)
        << round;
  }
  EXPECT_EQ(count_containing(log_, "echo 第 4 轮"), 0u);
  EXPECT_EQ(count_containing(log_, "）：unrelated，继续等待"), 1u);
  EXPECT_EQ(count_containing(log_, "等待 echo 期间收到 Stats，跳过"), 1u);
}

// The text sent on a link that breaks is lost: the round runs out on the new link and the
// next round sends it there; the reply tells of the rebuild.
TEST_F(AutoCommandTest, ConnectAutoRepeatsTheEchoOnTheRebuiltLink) {
  auto first = start_connect_auto();
  ASSERT_TRUE(first);
  EXPECT_EQ(host_receives(*first), kEchoText);
  roads_.host().close();
  auto second = roads_.host_accepts_direct(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(host_receives(*second), kEchoText);
  const std::string reply = "host-echo[" + std::to_string(kDevice) + "]: hello auto";
  ASSERT_TRUE(host_sends(*second, SessionMessage::Text{reply}));
  ASSERT_TRUE(finish());

  const auto lines = lines_of(out_.str());
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  EXPECT_EQ(lines[1], "路径: P1 直连（会话 1）");
  EXPECT_EQ(lines[2], "收到加密回复: " + reply);
  EXPECT_EQ(lines[3], "（会话经历过 1 次重建降级）");
  EXPECT_EQ(count_containing(log_, "echo 第 1 轮超时，重发..."), 1u);
  EXPECT_EQ(count_containing(log_, "echo 第 2 轮超时"), 0u);
}

}  // namespace
}  // namespace ov::controller

// The deadlines of a connection request, through a real gateway on a real database file: a
// host that never answers, and a session that no bridge connection reaches, end as timed out
// instead of waiting for one of their control connections to close; the requester of the
// first is told, the rows of both end.

#include "gateway/server/control/session_deadline.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/server/stored_gateway_test.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::FrameType;
using testsupport::eventually;

class SessionDeadlineTest : public StoredGatewayTest {
 protected:
  /// The end reason of session `id`'s row ("NULL" while it runs).
  std::string end_of(std::uint32_t id) {
    return raw_.value(fmt::format("SELECT end_reason FROM sessions WHERE session_id = {}", id));
  }

  /// Asks for device 7 and reads the ConnectRelay that the host gets: the session id.
  std::uint32_t request() {
    EXPECT_TRUE(controller_->send(connect_req_frame(7, admin_token())));
    auto relay = next_frame_of(*host_, FrameType::ConnectRelay);
    EXPECT_TRUE(relay);
    if (!relay) return 0;
    auto decoded = protocol::ConnectRelay::decode(relay->payload);
    return decoded ? decoded->session_id : 0;
  }

  GatewayUnderTest gateway_{[this] {
    GatewayOptions options;
    options.store = store_;
    options.timing.silence_limit = std::chrono::hours(1);
    options.timing.host_answer_wait = 2s;
    options.timing.attach_wait = 300ms;
    return options;
  }()};
  std::unique_ptr<testsupport::RawPeer> host_ = register_host(gateway_, 7);
  std::unique_ptr<testsupport::RawPeer> controller_ = gateway_.connect();
};

TEST_F(SessionDeadlineTest, AHostThatDoesNotAnswerEndsTheRequestAndItsRequesterIsTold) {
  const std::uint32_t session = request();
  ASSERT_EQ(session, 1u);
  auto told = next_frame_of(*controller_, FrameType::ConnectAck);
  ASSERT_TRUE(told) << "the requester of an unanswered request waits for ever";
  EXPECT_EQ(protocol::ConnectAck::decode(told->payload),
            (protocol::ConnectAck{session, 2, std::nullopt}))
      << "the session's own id, with the status of a host that cannot be reached";
  EXPECT_EQ(gateway_.state().pending.size(), 0u);
  EXPECT_TRUE(log_.wait_for("会话 1 被控端未在 2 秒内应答，已移除", kWait));
  EXPECT_TRUE(eventually([&] { return end_of(session) == "timeout"; }, kSlowWait))
      << end_of(session);
  // A late answer finds nothing to answer.
  ASSERT_TRUE(host_->send(protocol::make_frame(protocol::ConnectAck{session, 0, std::nullopt})));
  EXPECT_TRUE(log_.wait_for("ConnectAck 对应会话 1 不存在", kWait));
  EXPECT_FALSE(next_frame_of(*controller_, FrameType::ConnectAck, 300ms));
}

TEST_F(SessionDeadlineTest, AnAnsweredSessionThatNoBridgeConnectionReachesEnds) {
  // Nobody attaches at all.
  const std::uint32_t unattached = open_session(*controller_, *host_, 7);
  EXPECT_TRUE(eventually([&] { return end_of(unattached) == "timeout"; }, kSlowWait))
      << end_of(unattached);
  EXPECT_TRUE(log_.contains(fmt::format("会话 {} 桥接连接未在 0.3 秒内到达，已移除", unattached)));
  auto late = gateway_.connect();
  ASSERT_TRUE(late->send(attach_frame(unattached, 1, admin_token())));
  EXPECT_EQ(attach_status(*late), 2) << "a session that ended takes no attach";

  // One side attaches and waits in vain: the session waits one more attach wait for a new
  // attach, then ends.
  const std::uint32_t lonely = open_session(*controller_, *host_, 7);
  auto side = gateway_.connect();
  ASSERT_TRUE(side->send(attach_frame(lonely, 2, host_key())));
  EXPECT_EQ(attach_status(*side), 2);
  EXPECT_TRUE(eventually([&] { return end_of(lonely) == "timeout"; }, kSlowWait)) << end_of(lonely);
  EXPECT_EQ(gateway_.state().pending.size(), 0u);
  // The requester's connection stays open throughout: it is not what ended them.
  EXPECT_FALSE(controller_->wait_closed(10ms));
}

}  // namespace
}  // namespace ov::gateway

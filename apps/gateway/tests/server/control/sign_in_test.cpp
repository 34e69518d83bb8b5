// The order of password checks at a gateway with a real database file: a user signing in
// again from a site it signed in from is checked before a crowd of strangers from other
// sites, and a wrong password from that site does not keep the site known.

#include "gateway/server/control/sign_in.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/server/stored_gateway_test.h"
#include "tests/support/eventually.h"

namespace ov::gateway {
namespace {

using namespace testing;
using testsupport::eventually;
using testsupport::RawPeer;

/// Stands in for the store's password check: notes the user name of each check as it starts,
/// holds it until the test lets it go (or kSlowWait passes), then checks with the store.
class HeldChecks {
 public:
  PasswordCheck check() {
    return [this](const Store& store, std::string_view user, std::string_view password) {
      {
        std::unique_lock lock(mutex_);
        started_.emplace_back(user);
        (void)let_go_.wait_for(lock, kSlowWait, [this] { return free_ > 0; });
        if (free_ > 0) --free_;
      }
      return store.verify_login(user, password);
    };
  }
  /// Lets `count` more checks go.
  void let_go(std::size_t count) {
    std::lock_guard lock(mutex_);
    free_ += count;
    let_go_.notify_all();
  }
  /// Lets every check go from now on.
  void open() { let_go(1'000'000); }
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable let_go_;
  std::size_t free_ = 0;
  std::vector<std::string> started_;
};

class SignInOrderTest : public StoredGatewayTest {
 protected:
  SignInOrderTest() {
    add_full_control_users(*store_, {"alice"});
    GatewayOptions options;
    options.store = store_;
    options.timing.unauthenticated_wait = std::chrono::seconds(30);
    options.limits.password_checks = 1;
    options.check_password = checks_.check();
    gateway_ = std::make_unique<GatewayUnderTest>(options);
  }
  // No check stays held while the gateway stops.
  ~SignInOrderTest() override { checks_.open(); }

  HeldChecks checks_;
  std::unique_ptr<GatewayUnderTest> gateway_;
};

TEST_F(SignInOrderTest, AUserSigningInAgainFromItsSiteIsCheckedBeforeACrowdOfStrangers) {
  checks_.let_go(1);
  auto first = connect_from(*gateway_, "127.0.0.1");
  auto ack = sign_in(*first, "alice", "alice-pass");
  ASSERT_TRUE(ack && ack->status == 0);

  // One stranger's check runs, the others' wait, each from a /24 of its own.
  const AsyncGate& gate = gateway_->state().password_checks;
  constexpr int kStrangers = 12;
  std::vector<std::unique_ptr<RawPeer>> strangers;
  for (int n = 1; n <= kStrangers; ++n) {
    strangers.push_back(connect_from(*gateway_, fmt::format("127.0.{}.1", n)));
    const protocol::LoginReq guess{fmt::format("stranger-{}", n), "guess"};
    ASSERT_TRUE(strangers.back()->send(protocol::make_frame(guess)));
    ASSERT_TRUE(eventually(
        [&] {
          return checks_.started().size() + gate.waiting() == static_cast<std::size_t>(n) + 1;
        },
        kSlowWait));
  }
  auto again = connect_from(*gateway_, "127.0.0.2");
  ASSERT_TRUE(again->send(protocol::make_frame(protocol::LoginReq{"alice", "alice-pass"})));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == kStrangers; }, kSlowWait));

  checks_.open();
  auto second = next_frame_of(*again, protocol::FrameType::LoginAck, kSlowWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(protocol::LoginAck::decode(second->payload)->status, 0);
  for (const auto& stranger : strangers) {
    auto refused = next_frame_of(*stranger, protocol::FrameType::LoginAck, kSlowWait);
    ASSERT_TRUE(refused);
    EXPECT_EQ(protocol::LoginAck::decode(refused->payload)->status, 1);
  }
  const std::vector<std::string> started = checks_.started();
  ASSERT_EQ(started.size(), kStrangers + 2u);
  EXPECT_EQ(started[0], "alice");
  EXPECT_EQ(started[1], "stranger-1");
  EXPECT_EQ(started[2], "alice");
}

TEST_F(SignInOrderTest, AWrongPasswordFromAKnownSiteNeitherRenewsNorForgetsThePair) {
  checks_.open();
  const Clock::time_point before = Clock::now();
  auto user = connect_from(*gateway_, "127.0.0.1");
  auto ack = sign_in(*user, "alice", "alice-pass");
  ASSERT_TRUE(ack && ack->status == 0);
  const Clock::time_point answered = Clock::now();

  auto guesser = connect_from(*gateway_, "127.0.0.3");
  auto refused = sign_in(*guesser, "alice", "guess");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 1);
  const KnownSignIns& known = gateway_->state().known_sign_ins;
  const Clock::duration known_for = gateway_->state().limits.known_sign_ins.known_for;
  EXPECT_TRUE(
      known.known("alice", "127.0.0.0/24", before + known_for - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(known.known("alice", "127.0.0.0/24", answered + known_for));
}

}  // namespace
}  // namespace ov::gateway

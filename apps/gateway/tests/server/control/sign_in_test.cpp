// The order of password checks at a gateway with a real database file: a user signing in
// again from a site it signed in from is checked before a crowd of strangers from other
// sites, and from the address it signed in from before guesses under its name from the rest
// of its site; a stranger from a network not seen before new sites of a busy one; a wrong
// password makes nothing known and does not keep what is known.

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

/// Stands in for the store's password check: notes the user name and the password of each
/// check as it starts, holds it until the test lets it go (or kSlowWait passes), then checks
/// with the store.
class HeldChecks {
 public:
  PasswordCheck check() {
    return [this](const Store& store, std::string_view user, std::string_view password) {
      {
        std::unique_lock lock(mutex_);
        started_.emplace_back(user);
        tried_.emplace_back(password);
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
  /// The passwords of the checks started, in the same order.
  std::vector<std::string> tried() const {
    std::lock_guard lock(mutex_);
    return tried_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable let_go_;
  std::size_t free_ = 0;
  std::vector<std::string> started_;
  std::vector<std::string> tried_;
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

  /// A sign-in on a connection of its own.
  struct Try {
    std::string from;
    std::string user;
    std::string password;
  };
  /// `count` strangers, each from the address `format` makes of its number (from 1), under a
  /// name of its own.
  static std::vector<Try> strangers(std::string_view format, int count) {
    std::vector<Try> tries;
    for (int n = 1; n <= count; ++n) {
      tries.push_back({fmt::format(fmt::runtime(format), n), fmt::format("stranger-{}", n),
                       fmt::format("guess-{}", n)});
    }
    return tries;
  }
  /// alice signs in from 127.0.0.1; then each of `tries` (wrong passwords) is sent while the
  /// first of them is checked, each seen waiting before the next goes, and alice again from
  /// `from` last; then every check is let go. Each try is refused, alice signs in, and her
  /// check comes right after the first try's.
  void expect_alice_next(const std::vector<Try>& tries, const std::string& from) {
    checks_.let_go(1);
    auto first = connect_from(*gateway_, "127.0.0.1");
    auto ack = sign_in(*first, "alice", "alice-pass");
    ASSERT_TRUE(ack && ack->status == 0);
    const AsyncGate& gate = gateway_->state().password_checks;
    std::vector<std::unique_ptr<RawPeer>> peers;
    const auto send = [&](const Try& next) {
      peers.push_back(connect_from(*gateway_, next.from));
      ASSERT_TRUE(
          peers.back()->send(protocol::make_frame(protocol::LoginReq{next.user, next.password})));
      ASSERT_TRUE(eventually(
          [&] { return checks_.tried().size() + gate.waiting() == peers.size() + 1; }, kSlowWait))
          << next.user << " from " << next.from;
    };
    for (const Try& next : tries) send(next);
    send({from, "alice", "alice-pass"});
    checks_.open();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      auto answer = next_frame_of(*peers[i], protocol::FrameType::LoginAck, kSlowWait);
      ASSERT_TRUE(answer) << i;
      auto decoded = protocol::LoginAck::decode(answer->payload);
      ASSERT_TRUE(decoded) << i;
      EXPECT_EQ(decoded->status, i < tries.size() ? 1 : 0) << i;
    }
    const std::vector<std::string> tried = checks_.tried();
    ASSERT_EQ(tried.size(), tries.size() + 2u);
    EXPECT_EQ(tried[0], "alice-pass");
    EXPECT_EQ(tried[1], tries[0].password);
    EXPECT_EQ(tried[2], "alice-pass");
  }

  HeldChecks checks_;
  std::unique_ptr<GatewayUnderTest> gateway_;
};

TEST_F(SignInOrderTest, AUserSigningInAgainFromItsSiteIsCheckedBeforeACrowdOfStrangers) {
  // Each stranger from a /24 of its own; alice from another address of her site.
  expect_alice_next(strangers("127.0.{}.1", 12), "127.0.0.2");
}

TEST_F(SignInOrderTest, AUserSigningInAgainFromItsAddressIsCheckedBeforeGuessesFromItsSite) {
  // Each guess under her name from another address of her /24; alice from her own.
  std::vector<Try> guesses;
  for (int n = 1; n <= 5; ++n) {
    guesses.push_back({fmt::format("127.0.0.{}", n + 1), "alice", fmt::format("guess-{}", n)});
  }
  expect_alice_next(guesses, "127.0.0.1");
}

TEST_F(SignInOrderTest, ANewcomerFromAnotherNetworkIsCheckedBeforeNewSitesOfABusyOne) {
  // Each stranger from a /24 of its own, all of 127.1.0.0/16; alice, a stranger there too,
  // from a /16 never seen.
  expect_alice_next(strangers("127.1.{}.1", 6), "127.2.0.1");
}

TEST_F(SignInOrderTest, AWrongPasswordNeitherMakesNorRenewsNorForgetsAPair) {
  checks_.open();
  const KnownSignIns& known = gateway_->state().known_sign_ins;
  const Clock::duration known_for = gateway_->state().limits.known_sign_ins.known_for;
  using Known = KnownSignIns::Known;
  auto guesser = connect_from(*gateway_, "127.0.0.1");
  auto refused = sign_in(*guesser, "alice", "guess");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 1);
  EXPECT_EQ(known.known("alice", "127.0.0.1", "127.0.0.0/24", Clock::now()), Known::None);

  const Clock::time_point before = Clock::now();
  auto user = connect_from(*gateway_, "127.0.0.1");
  auto ack = sign_in(*user, "alice", "alice-pass");
  ASSERT_TRUE(ack && ack->status == 0);
  const Clock::time_point answered = Clock::now();

  // Wrong passwords from her own address and from another of her site.
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    auto again = connect_from(*gateway_, from);
    refused = sign_in(*again, "alice", "guess");
    ASSERT_TRUE(refused) << from;
    EXPECT_EQ(refused->status, 1) << from;
  }
  const Clock::time_point last = before + known_for - std::chrono::nanoseconds(1);
  EXPECT_EQ(known.known("alice", "127.0.0.1", "127.0.0.0/24", last), Known::Source);
  EXPECT_EQ(known.known("alice", "127.0.0.3", "127.0.0.0/24", last), Known::Site);
  EXPECT_EQ(known.known("alice", "127.0.0.1", "127.0.0.0/24", answered + known_for), Known::None);
}

}  // namespace
}  // namespace ov::gateway

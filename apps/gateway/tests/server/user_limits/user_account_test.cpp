/*
 * Exercises one user's allowances against a fixed clock: requests come as a burst then one per
 * interval, refilling up to the burst; future turns can be reserved up to a given wait; sessions
 * have a rate of their own; open requests are places held by movable handles; queued bytes are
 * capped. UserAccounts hands out one shared account per user id and forgets idle ones that nothing
 * else holds.
 */
#include "gateway/server/user_limits/user_account.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "gateway/server/user_limits/user_accounts.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = UserAccount::Clock;

const Clock::time_point kStart{std::chrono::hours(1)};

// Small bounds so that each is reached within a few steps.
UserPolicy small_policy() {
  UserPolicy policy;
  policy.request_burst = 3;
  policy.request_interval = 100ms;
  policy.open_requests = 2;
  policy.queued_bytes = 1000;
  policy.sessions = {2, 1s};
  return policy;
}

TEST(UserAccountTest, RequestsComeInABurstThenOneAnInterval) {
  auto account = std::make_shared<UserAccount>(7, small_policy(), kStart);
  struct Step {
    Clock::duration at;
    bool granted;
  };
  // Three at 0 ms spend the burst, so 0 and 99 ms are refused; 100 ms renews one turn; by 1000 ms
  // the burst is whole again but holds no more than 3, so the fourth is refused.
  const Step steps[] = {{0ms, true},    {0ms, true},    {0ms, true},    {0ms, false},
                        {99ms, false},  {100ms, true},  {100ms, false}, {1000ms, true},
                        {1000ms, true}, {1000ms, true}, {1000ms, false}};
  for (const Step& step : steps) {
    EXPECT_EQ(account->take_request(kStart + step.at), step.granted)
        << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count();
  }
  // Just spent at 1000 ms; three intervals later, at 1300 ms, the burst is whole and the account
  // idle.
  EXPECT_FALSE(account->idle(kStart + 1000ms));
  EXPECT_TRUE(account->idle(kStart + 1300ms));
}

TEST(UserAccountTest, ReservedTurnsComeInOrderAtTheRateAndNoneFurtherOffThanAsked) {
  auto account = std::make_shared<UserAccount>(7, small_policy(), kStart);
  struct Step {
    Clock::duration asked_at;
    Clock::duration most;
    std::optional<Clock::duration> turn;
  };
  // After the burst, turns fall at 100 and 200 ms; asked at 10 ms the next, 300 ms, is 290 ms off,
  // past 250, so none is held; asked at 150 ms it is 150 ms off and granted.
  const Step steps[] = {
      {0ms, 0ms, 0ms},       {0ms, 0ms, 0ms},     {0ms, 0ms, 0ms},
      {0ms, 99ms, {}},  // the next turn, 100 ms off, is not held for a wait of 99 ms
      {0ms, 250ms, 100ms},   {0ms, 250ms, 200ms}, {10ms, 250ms, {}},
      {150ms, 250ms, 300ms},
  };
  for (const Step& step : steps) {
    const auto turn = account->reserve_request(kStart + step.asked_at, step.most);
    const std::optional<Clock::time_point> expected =
        step.turn ? std::optional(kStart + *step.turn) : std::nullopt;
    EXPECT_EQ(turn, expected)
        << std::chrono::duration_cast<std::chrono::milliseconds>(step.asked_at).count();
  }
  // Reserved turns are spent: a request that does not wait finds none.
  EXPECT_FALSE(account->take_request(kStart + 250ms));
  // By 1000 ms every reserved turn is past and the burst has renewed, so a turn comes with no
  // wait.
  EXPECT_EQ(account->reserve_request(kStart + 1000ms, 0ms), kStart + 1000ms) << "renewed";
}

TEST(UserAccountTest, SessionsHaveARateOfTheirOwnAndTheUserIsQuietOnceItIsWhole) {
  auto account = std::make_shared<UserAccount>(7, small_policy(), kStart);
  EXPECT_TRUE(account->quiet(kStart));
  EXPECT_TRUE(account->take_session(kStart));
  account->give_back_session();
  EXPECT_TRUE(account->quiet(kStart)) << "a grant given back was never spent";
  EXPECT_TRUE(account->take_session(kStart));
  EXPECT_FALSE(account->quiet(kStart));
  EXPECT_TRUE(account->take_session(kStart));
  EXPECT_FALSE(account->take_session(kStart + 999ms));
  EXPECT_TRUE(account->take_request(kStart)) << "requests keep their own rate";
  // Two sessions at the start spend the allowance of 2; one renews at 1000 ms, so it is whole
  // again only at 3000 ms.
  EXPECT_TRUE(account->take_session(kStart + 1000ms));
  EXPECT_FALSE(account->idle(kStart + 2500ms)) << "not while its sessions' allowance renews";
  EXPECT_FALSE(account->quiet(kStart + 2999ms));
  EXPECT_TRUE(account->quiet(kStart + 3000ms));
  EXPECT_TRUE(account->idle(kStart + 3000ms));
}

TEST(UserAccountTest, OpenRequestsAreBoundedAndGivenBackWhenDropped) {
  auto account = std::make_shared<UserAccount>(7, small_policy(), kStart);
  std::vector<OpenRequest> open;
  for (int i = 0; i < 2; ++i) {
    auto place = account->open_request();
    ASSERT_TRUE(place) << i;
    open.push_back(std::move(*place));
  }
  EXPECT_FALSE(account->open_request());
  // The move leaves the place with the moved handle; assigning an empty handle over it gives the
  // place back.
  OpenRequest moved = std::move(open.back());
  open.pop_back();
  EXPECT_EQ(account->open_requests(), 2u) << "a move keeps the place";
  moved = OpenRequest();
  EXPECT_EQ(account->open_requests(), 1u);
  EXPECT_TRUE(account->open_request());
}

TEST(UserAccountTest, QueuedBytesAreBoundedExceptForAConnectionsFirstFrame) {
  UserAccount account(7, small_policy(), kStart);
  EXPECT_TRUE(account.charge(600, false));
  // 600 plus 401 passes 1000, so nothing is charged; 400 reaches exactly 1000 and is allowed.
  EXPECT_FALSE(account.charge(401, false));
  EXPECT_EQ(account.queued(), 600u);
  EXPECT_TRUE(account.charge(400, false));
  EXPECT_TRUE(account.charge(5000, true)) << "a connection with nothing queued";
  account.discharge(6000);
  EXPECT_EQ(account.queued(), 0u);
  // Discharging more than is queued stops at zero.
  account.discharge(10);
  EXPECT_EQ(account.queued(), 0u);
}

TEST(UserAccountsTest, AnAccountOutlivesItsConnectionsUntilItsAllowanceIsWhole) {
  UserAccounts accounts(small_policy());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(accounts.of(1, kStart)->take_request(kStart));
  EXPECT_FALSE(accounts.of(1, kStart)->take_request(kStart)) << "nothing renewed it";
  // Many other users later: idle accounts that nothing holds are forgotten, the rest stay.
  const std::shared_ptr<UserAccount> held = accounts.of(2, kStart);
  // By 10 s user 1's burst has renewed, so it is idle and may be forgotten; user 2 stays because a
  // pointer still holds it.
  for (std::int64_t user = 10; user < 1000; ++user) (void)accounts.of(user, kStart + 10s);
  EXPECT_LT(accounts.size(), 600u);
  EXPECT_EQ(accounts.of(2, kStart + 10s), held);
}

}  // namespace
}  // namespace ov::gateway

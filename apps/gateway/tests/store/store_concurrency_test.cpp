#include "gateway/store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tests/store_fixture.h"

namespace ov::gateway {
namespace {

using testing::bytes32_of;
using testing::StoreTest;

// The server calls one Store from every runtime worker while an administrative subcommand
// may work on the same file through a second connection: every operation must come out
// whole, with no lost row and no error.
TEST_F(StoreTest, ManyThreadsAndASecondConnectionShareTheFile) {
  auto second = Store::open(db_path(), [clock = clock_] { return clock->load(); });
  ASSERT_TRUE(second) << second.error().chain();
  auto alice = store_.add_user("alice", "secret1", "operator");
  ASSERT_TRUE(alice);
  auto token = store_.issue_token(*alice);
  ASSERT_TRUE(token);
  ASSERT_TRUE(store_.upsert_device(7, "pc", bytes32_of(1), bytes32_of(2)));

  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Store& store = t % 2 == 0 ? store_ : *second;
      const std::string actor = "device-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        store.audit(actor, "heartbeat", std::to_string(i));
        // A batch's transaction takes the write lock beside the other connection's.
        std::vector<BatchJob> seen;
        seen.emplace_back([&](const StoreWrites& writes) {
          const SeenDevice device{7, clock_->load() + i, std::nullopt};
          auto recorded = writes.record_seen(std::span(&device, 1));
          if (!recorded || recorded->count > 0) fail(actor + " could not record device 7 seen");
          return recorded.has_value();
        });
        if (auto written = store.write_batch(seen); !written) fail(written.error().chain());
        auto user = store.token_user(token->bytes());
        if (!user) {
          fail(user.error().chain());
        } else if (*user != UserAuth(*alice, "operator")) {
          fail(actor + " lost the token");
        }
        // Names of one connection only: a find-or-insert is whole within one Store.
        auto group = store.ensure_group(fmt::format("{}{}", t % 2 == 0 ? "a" : "b", i % 3));
        if (!group) fail(group.error().chain());
      }
      // Argon2id work runs beside the other threads' statements.
      auto login = store.verify_login("alice", "secret1");
      if (!login || *login != UserAuth(*alice, "operator")) fail(actor + " could not sign in");
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures, std::vector<std::string>());
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM audit_events"), std::to_string(kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM audit_events WHERE actor = 'device-" +
                         std::to_string(t) + "'"),
              std::to_string(kRounds));
  }
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM groups"), "7");  // default, a0..a2, b0..b2
}

}  // namespace
}  // namespace ov::gateway

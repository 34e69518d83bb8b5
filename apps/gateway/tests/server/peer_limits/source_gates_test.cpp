#include "gateway/server/peer_limits/source_gates.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "tests/support/eventually.h"

namespace ov::gateway {
namespace {

/// Holds a place of `source` until `release` fires; counts itself in `holding` meanwhile.
asio::awaitable<void> hold(SourceGates* gates, std::string source,
                           std::shared_ptr<std::atomic<int>> holding,
                           rt::OneShotReceiver<void> release) {
  SourceGates::Pass pass = co_await gates->enter(std::move(source));
  ++*holding;
  (void)co_await release.recv();
  --*holding;
}

TEST(SourceGatesTest, EachSourceHoldsItsShareAndWaitersLeaveNoTrace) {
  rt::Runtime runtime({.worker_threads = 2});
  SourceGates gates(2);
  struct Holder {
    std::shared_ptr<std::atomic<int>> holding = std::make_shared<std::atomic<int>>(0);
    rt::OneShotSender<void> release;
    rt::Task<void> task;
  };
  const auto start = [&](const std::string& source) {
    Holder holder;
    auto signal = rt::oneshot<void>();
    holder.release = std::move(signal.sender);
    holder.task = runtime.spawn(hold(&gates, source, holder.holding, std::move(signal.receiver)));
    return holder;
  };
  std::vector<Holder> a;
  for (int i = 0; i < 3; ++i) a.push_back(start("10.0.0.1"));
  Holder b = start("10.0.0.2");
  const auto holding = [&a] { return *a[0].holding + *a[1].holding + *a[2].holding; };
  // Two of the first source hold (whichever came first), the third waits; another source is
  // not held back.
  ASSERT_TRUE(testsupport::eventually([&] { return holding() == 2; }));
  ASSERT_TRUE(testsupport::eventually([&] { return *b.holding == 1; }));
  std::size_t waiting = 0;
  while (*a[waiting].holding == 1) ++waiting;
  const std::size_t first = waiting == 0 ? 1 : 0;
  // A waiter cancelled leaves nothing held; one that leaves lets the next in.
  Holder d = start("10.0.0.1");
  d.task.abort();
  EXPECT_TRUE(runtime.block_on(d.task.join()).error().is_aborted());
  EXPECT_EQ(holding(), 2);
  a[first].release.send();
  ASSERT_TRUE(testsupport::eventually([&] { return *a[waiting].holding == 1; }));
  EXPECT_EQ(gates.sources(), 2u);
  // Once nobody of a source waits or holds, the table forgets it.
  for (Holder& holder : a) holder.release.send();
  b.release.send();
  for (Holder* holder : {&a[0], &a[1], &a[2], &b}) {
    EXPECT_TRUE(runtime.block_on(holder->task.join()).has_value());
  }
  EXPECT_EQ(gates.sources(), 0u);
}

}  // namespace
}  // namespace ov::gateway

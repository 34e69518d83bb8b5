// A clean stop of a real gateway (stop_gateway): the failure audit's summaries reach the store
// and the log whether their write was queued when the stop began or their failures are counted
// while the store writer stops.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "gateway/server/failure_audit.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using testsupport::eventually;
using Clock = std::chrono::steady_clock;

/// Failures of one source, each counted into its summary.
void count_failures(GatewayState& state, int count) {
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(state.failures.note("192.0.2.7", "login_fail", Clock::now()),
              FailureAudit::Verdict::Counted);
  }
}

std::string summary_of(int count) {
  return "from 192.0.2.7: 另有 " + std::to_string(count) + " 次（已合并）";
}

TEST(GatewayStopTest, FailureSummariesTakenBeforeTheStopOrCountedDuringItAllReachStoreAndLog) {
  for (const bool queued_at_stop : {false, true}) {
    SCOPED_TRACE(queued_at_stop ? "a summary write queued when the stop begins"
                                : "failures counted while the writer stops");
    log::testing::Capture log("ov_gateway");
    testsupport::ScratchDir dir;
    const std::string path = (dir.path() / "gateway.db").string();
    GatewayOptions options;
    options.store = open_shared_store(path);
    // After its first write the writer holds every later one until the stop, which writes them.
    options.timing.store_commit_spacing = std::chrono::hours(1);
    options.timing.last_seen_period = std::chrono::hours(1);
    // Every failure goes into its source's summary, taken every 20 ms.
    options.limits.failure_audit = {.rows = 0, .period = std::chrono::milliseconds(20)};
    GatewayUnderTest gateway(options);
    GatewayState& state = gateway.state();
    StoreWriter& writer = *state.store_writer;
    RawDb raw(path);
    auto first = [](const StoreWrites& writes) { return writes.audit("test", "first", ""); };
    ASSERT_TRUE(gateway.runtime().block_on(writer.write(first)));

    if (queued_at_stop) {
      // The audit's task takes their summary and waits for its write.
      count_failures(state, 2);
      ASSERT_TRUE(eventually([&] { return writer.queued() == 1; }));
    }
    // Within the stop's last batch, failures are counted while the writer stops. The audit's
    // task, were it still running, would take their summary then and see its write refused.
    const std::shared_ptr<rt::detail::TaskCore> audit = gateway.running().failure_audit.core();
    std::atomic<bool> audit_ended{false};
    auto during_stop = [&](const StoreWrites& writes) {
      count_failures(state, 3);
      (void)eventually([&] { return audit->is_finished() || log.contains("汇总审计记录写入失败"); },
                       kWait);
      audit_ended = audit->is_finished();
      return writes.audit("test", "during the stop", "");
    };
    rt::Task<Result<void>> probe = gateway.runtime().spawn(writer.write(during_stop));
    ASSERT_TRUE(eventually([&] { return writer.queued() == (queued_at_stop ? 2u : 1u); }));

    gateway.stop();
    const auto heard = gateway.runtime().block_on(probe.join());
    ASSERT_TRUE(heard);
    EXPECT_TRUE(*heard);
    EXPECT_TRUE(audit_ended) << "the audit's task ends before the writer stops";
    EXPECT_FALSE(log.contains("汇总审计记录写入失败"));
    RawRows summaries{{summary_of(3)}};
    if (queued_at_stop) summaries.insert(summaries.begin(), {summary_of(2)});
    EXPECT_EQ(raw.rows("SELECT detail FROM audit_events WHERE action = 'login_fail' ORDER BY id"),
              summaries);
    // Each summary's line with its row, the one whose write the stopped task left queued too.
    for (const int count : {2, 3}) {
      EXPECT_EQ(
          log.contains(fmt::format("192.0.2.7 另有 {} 次 login_fail，已合并为一条审计记录", count)),
          count == 3 || queued_at_stop)
          << count;
    }
  }
}

}  // namespace
}  // namespace ov::gateway

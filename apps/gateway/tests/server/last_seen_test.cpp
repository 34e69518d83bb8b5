// Devices' last-seen times in the store: renewed in memory at each heartbeat, written for all
// the devices seen in one transaction a period, with the registrations of known devices.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::FrameType;
using testsupport::RawPeer;

TEST(LastSeenTest, TheBeatsOfManyDevicesReachTheStoreInOneTransactionWithTheLatestTime) {
  log::testing::Capture log("ov_gateway");
  testsupport::ScratchDir dir;
  const std::string path = (dir.path() / "gateway.db").string();
  auto now = std::make_shared<std::atomic<std::int64_t>>(kFixtureStart);
  auto store = Store::open(path, [now] { return now->load(); });
  ASSERT_TRUE(store);
  auto shared = std::make_shared<const Store>(std::move(*store));
  GatewayOptions options;
  options.store = shared;
  options.timing.silence_limit = std::chrono::hours(1);
  options.timing.heartbeat_spacing = GatewayTiming::Duration::zero();
  // No period ends within the test: the writer's stop writes what a period's end would.
  options.timing.last_seen_period = std::chrono::hours(1);
  GatewayUnderTest gateway(options);
  RawDb raw(path);

  // Devices never seen are written at once, their key's digest with them.
  constexpr std::uint32_t kDevices = 50;
  std::vector<std::unique_ptr<RawPeer>> hosts;
  for (std::uint32_t id = 1; id <= kDevices; ++id) hosts.push_back(register_host(gateway, id));
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM devices"), std::to_string(kDevices));
  // A known device registers again under a new name: its row changes with the beats'.
  *now = kFixtureStart + 3;
  auto renamed = register_host(gateway, 7, host_key(), "renamed");
  const std::uint64_t before = shared->commits();

  const protocol::Frame beat = protocol::make_frame(protocol::Heartbeat{1});
  for (const std::int64_t at : {kFixtureStart + 5, kFixtureStart + 7}) {
    *now = at;
    for (const auto& host : hosts) ASSERT_TRUE(host->send(beat));
    // Frames are served in order: a list answered on a connection comes after its beat.
    for (const auto& host : hosts) {
      ASSERT_TRUE(host->send(list_frame(admin_token())));
      ASSERT_TRUE(next_frame_of(*host, FrameType::DeviceList, kSlowWait));
    }
  }
  EXPECT_EQ(shared->commits(), before) << "a beat writes nothing by itself";
  EXPECT_EQ(raw.rows("SELECT COUNT(*), last_seen FROM devices WHERE name = 'host' GROUP BY 2"),
            (RawRows{{std::to_string(kDevices), std::to_string(kFixtureStart)}}));

  gateway.state().store_writer->stop();
  EXPECT_EQ(shared->commits(), before + 1);
  EXPECT_EQ(raw.rows("SELECT COUNT(*), last_seen FROM devices GROUP BY last_seen"),
            (RawRows{{std::to_string(kDevices), std::to_string(kFixtureStart + 7)}}));
  EXPECT_EQ(raw.rows("SELECT device_id FROM devices WHERE name = 'renamed'"), (RawRows{{"7"}}));
}

}  // namespace
}  // namespace ov::gateway

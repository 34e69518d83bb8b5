#include "host/state/host_json_watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/tests/test_support.h"
#include "identity/host_identity.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "runtime/unbounded_channel.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using log::testing::Capture;
using testing::TempDir;

constexpr auto kPeriod = 50ms;
constexpr auto kWait = 3000ms;  // generous: many periods

class WatcherTest : public ::testing::Test {
 protected:
  void write_identity(std::string_view code) {
    if (identity_.device_id == 0) {
      identity_ = identity::HostIdentity::generate(42, std::string(code)).identity;
    } else {
      identity_ = identity_.with_access_code(code);
    }
    ASSERT_TRUE(identity_.save(path_));
  }
  void start(std::optional<ReloadSignal> signal = std::nullopt,
             std::chrono::steady_clock::duration period = kPeriod) {
    disturb();
    task_ = rt::AbortOnDrop<void>(rt::spawn(
        runtime_.executor(), host_json_watcher_task(path_, state_, std::move(signal), period)));
  }
  /// Makes the next reload visible: the state no longer agrees with any file.
  void disturb() { state_->store_cred_epoch(99); }
  /// The first check reloads the file the watcher started with.
  bool first_check_done() { return capture_.wait_for("host.json 热重载完成：epoch 1", kWait); }

  Capture capture_{"ov_host"};
  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "host.json";
  identity::HostIdentity identity_;
  std::shared_ptr<HostState> state_ = HostState::create(42, 5000, make_shared_flag(true));
  rt::Runtime runtime_{rt::RuntimeOptions{2, 1}};
  rt::AbortOnDrop<void> task_;
};

TEST_F(WatcherTest, FirstCheckReloadsThenAnUntouchedFileIsLeftAlone) {
  write_identity("LONGCODE2345");
  start();
  ASSERT_TRUE(first_check_done());
  disturb();
  std::this_thread::sleep_for(6 * kPeriod);  // a negative check: several periods pass
  EXPECT_EQ(state_->cred_epoch(), 99u);
}

TEST_F(WatcherTest, RewrittenFileIsReloadedAtTheNextCheck) {
  write_identity("LONGCODE2345");
  start();
  ASSERT_TRUE(first_check_done());
  write_identity("NEWCODE23456");
  EXPECT_TRUE(capture_.wait_for("host.json 热重载完成：epoch 2", kWait));
  EXPECT_EQ(state_->cred_epoch(), 2u);
}

TEST_F(WatcherTest, MissingFileIsPickedUpOnceItExists) {
  start();
  std::this_thread::sleep_for(4 * kPeriod);
  EXPECT_EQ(state_->cred_epoch(), 99u) << "a missing file changes nothing";
  write_identity("LONGCODE2345");
  EXPECT_TRUE(capture_.wait_for("host.json 热重载完成：epoch 1", kWait));
}

TEST_F(WatcherTest, EarlierLastWriteTimeCountsAsAChange) {
  write_identity("LONGCODE2345");
  start();
  ASSERT_TRUE(first_check_done());
  disturb();
  capture_.clear();
  std::filesystem::last_write_time(path_, std::filesystem::last_write_time(path_) - 1h);
  EXPECT_TRUE(capture_.wait_for("host.json 热重载完成：epoch 1", kWait));
}

TEST_F(WatcherTest, EachNoticeReloadsEvenWithoutAChangedTime) {
  write_identity("LONGCODE2345");
  auto channel = rt::unbounded_channel<ReloadNotice>();
  start(std::move(channel.receiver), std::chrono::hours(1));  // no timed check interferes
  for (int round = 0; round < 2; ++round) {
    disturb();
    capture_.clear();
    ASSERT_TRUE(channel.sender.send(ReloadNotice{}));
    EXPECT_TRUE(capture_.wait_for("host.json 热重载完成：epoch 1", kWait)) << "round " << round;
  }
}

TEST_F(WatcherTest, WithoutNoticeSendersTheChecksGoOn) {
  write_identity("LONGCODE2345");
  auto channel = rt::unbounded_channel<ReloadNotice>();
  channel.sender = rt::UnboundedSender<ReloadNotice>();
  start(std::move(channel.receiver));
  ASSERT_TRUE(first_check_done());
  write_identity("NEWCODE23456");
  EXPECT_TRUE(capture_.wait_for("host.json 热重载完成：epoch 2", kWait));
}

}  // namespace
}  // namespace ov::host

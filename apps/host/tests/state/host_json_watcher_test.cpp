/*
 * Tests the background task that watches host.json and reloads its credentials into a shared
 * HostState, either on a timed check or when a reload notice arrives. Each test saves an identity
 * file, spawns the watcher on a runtime with a 50 ms period, and waits for the captured log line
 * that reports a finished reload at a given epoch. Before any reload is expected, disturb() stores
 * epoch 99, so a reload shows as the epoch returning to the file's value. A test that expects no
 * reload checks that the epoch is still 99.
 */
#include "host/state/host_json_watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/state/credentials.h"
#include "host/tests/test_support.h"
#include "identity/host_identity.h"
#include "log/testing.h"
#include "platform/folder_lock.h"
#include "runtime/runtime.h"
#include "runtime/unbounded_channel.h"
#include "tests/support/log_count.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using log::testing::Capture;
using testing::TempDir;

// The watcher's timed check interval; negative checks sleep for a few multiples of it.
constexpr auto kPeriod = 50ms;
constexpr auto kWait = 3000ms;  // generous: many periods

class WatcherTest : public ::testing::Test {
 protected:
  void write_identity(std::string_view code) {
    // A zero device id marks that nothing has been generated yet. Later calls keep the same
    // identity and only swap the code, and RewrittenFileIsReloadedAtTheNextCheck expects this to
    // raise the saved epoch to 2.
    if (identity_.device_id == 0) {
      identity_ = identity::HostIdentity::generate(42, std::string(code)).identity;
    } else {
      identity_ = identity_.with_access_code(code);
    }
    // A fatal assertion in a void helper returns only from the helper, so the calling test carries
    // on after a failed save.
    ASSERT_TRUE(identity_.save(path_));
  }
  // The optional signal is the receiving end of the notice channel, and the watcher keeps it.
  // Disturbing before the spawn lets the first check's reload be seen as the epoch moving from 99
  // to 1.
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
  // Device 42 matches the id that write_identity generates.
  std::shared_ptr<HostState> state_ = HostState::create(42, 5000, make_shared_flag(true));
  rt::Runtime runtime_{rt::RuntimeOptions{2, 1}};
  // Members are destroyed in reverse order, so the watcher task goes first, then the runtime, and
  // only after that the state, the directory and the log capture it uses.
  rt::AbortOnDrop<void> task_;
};

// The first check reloads even an unchanged file. After that, six quiet periods must leave the
// disturbed epoch at 99.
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

// With no file, the checks do nothing rather than fail. The first write is then loaded at epoch 1.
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
  // Clearing drops the first check's epoch-1 line, so the wait below can only match a new reload.
  capture_.clear();
  // The time moves backwards by an hour, which shows that any differing write time counts, not
  // only a newer one.
  std::filesystem::last_write_time(path_, std::filesystem::last_write_time(path_) - 1h);
  EXPECT_TRUE(capture_.wait_for("host.json 热重载完成：epoch 1", kWait));
}

TEST_F(WatcherTest, EachNoticeReloadsEvenWithoutAChangedTime) {
  write_identity("LONGCODE2345");
  auto channel = rt::unbounded_channel<ReloadNotice>();
  // With a one-hour period, only the notices can cause the reloads below.
  start(std::move(channel.receiver), std::chrono::hours(1));  // no timed check interferes
  for (int round = 0; round < 2; ++round) {
    disturb();
    // Cleared each round, so round 1 cannot match round 0's line.
    capture_.clear();
    ASSERT_TRUE(channel.sender.send(ReloadNotice{}));
    EXPECT_TRUE(capture_.wait_for("host.json 热重载完成：epoch 1", kWait)) << "round " << round;
  }
}

TEST_F(WatcherTest, WithoutNoticeSendersTheChecksGoOn) {
  write_identity("LONGCODE2345");
  auto channel = rt::unbounded_channel<ReloadNotice>();
  // Overwriting the only sender with an empty one closes the channel before the watcher starts.
  // The timed checks must still run.
  channel.sender = rt::UnboundedSender<ReloadNotice>();
  start(std::move(channel.receiver));
  ASSERT_TRUE(first_check_done());
  write_identity("NEWCODE23456");
  EXPECT_TRUE(capture_.wait_for("host.json 热重载完成：epoch 2", kWait));
}

// A used one-time code whose replacement could not take the folder's lock is replaced by the
// watcher once the lock is free: host.json names another code, which the host accepts.
TEST_F(WatcherTest, AUsedCodeWhoseReplacementFailedIsReplacedOnceTheLockIsFree) {
  write_identity("LONGCODE2345");
  // A one-shot temporary code (the third argument is true) with no lifetime, saved and applied,
  // then claimed once so that it is used up.
  identity_ = identity_.with_temp_code("TEMPCODE6789", std::nullopt, true).identity;
  ASSERT_TRUE(identity_.save(path_));
  state_->set_identity_path(path_);
  state_->apply_identity(identity_);
  const Bytes32 used = testing::digest_of_code("TEMPCODE6789");
  ASSERT_EQ(state_->claim_credential(used), CredentialKind::Temporary);
  {
    // A zero timeout makes the lock attempt immediate. Holding the lock stands in for another
    // writer, so the rotation's save cannot take it within its 20 ms.
    auto other_writer = platform::FolderLock::acquire(dir_.path(), 0ms);
    ASSERT_TRUE(other_writer);
    EXPECT_FALSE(rotate_temp_password(*state_, 20ms)) << "a failed save must refuse the login";
    ASSERT_TRUE(capture_.contains("临时密码轮换写盘失败："));
    // The watcher starts while the lock is still held, and the lock is released when this block
    // ends.
    start();
  }

  // This waits for the log line announcing that a replacement code was saved.
  ASSERT_TRUE(capture_.wait_for("临时密码已用完并换新（新码已落盘，长度 12）", kWait));
  auto loaded = identity::HostIdentity::load(path_);
  ASSERT_TRUE(loaded && *loaded);
  const auto& saved = **loaded;
  ASSERT_TRUE(saved.temp_access_code);
  EXPECT_NE(*saved.temp_access_code, "TEMPCODE6789");
  EXPECT_EQ(state_->temp_digest(), testing::digest_of_code(*saved.temp_access_code));
  EXPECT_EQ(state_->claim_credential(used), CredentialKind::None);
  // Exactly one save-failure line means the watcher's replacement logged no failure of its own.
  EXPECT_EQ(testsupport::count_containing(capture_, "临时密码轮换写盘失败："), 1u);
}

}  // namespace
}  // namespace ov::host

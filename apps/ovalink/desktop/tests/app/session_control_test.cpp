#include "desktop/app/session_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "apps/ovalink/desktop/tests/support/endless_task.h"
#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/app_commands.h"
#include "desktop/app/app_state.h"
#include "log/testing.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "tests/support/eventually.h"

namespace ov::desktop {
namespace {

using namespace std::chrono_literals;
using testing::wait_forever;
using testsupport::eventually;

class SessionControlTest : public ::testing::Test {
 protected:
  /// A live session whose receive task waits until aborted.
  struct Fake {
    // This flag is handed to wait_forever for the receive task; the tests poll it to see that task
    // end once the session is stopped.
    std::shared_ptr<std::atomic<bool>> recv_ended = std::make_shared<std::atomic<bool>>(false);
    // The test keeps these receivers so it can see both channels report closed once the session
    // drops its senders.
    rt::Receiver<controller::SenderCommand> outbound_rx;
    rt::Receiver<DocCommand> doc_rx;
  };

  // Stores a session with device 42, session id 7, a name, a path and the given quality, whose
  // receive task waits until aborted; it returns the flag and receivers the tests check.
  Fake store_session(std::uint8_t quality = 2) {
    Fake fake;
    auto [out_tx, out_rx] = rt::unbounded_channel<controller::SenderCommand>();
    auto [doc_tx, doc_rx] = rt::unbounded_channel<DocCommand>();
    fake.outbound_rx = std::move(out_rx);
    fake.doc_rx = std::move(doc_rx);
    ActiveSession session;
    session.name = "办公室";
    session.path = "P1 直连";
    session.recv_task = runtime_.spawn(wait_forever(fake.recv_ended));
    session.outbound_tx = std::move(out_tx);
    session.doc_tx = std::move(doc_tx);
    session.seq = 1;
    session.device = 42;
    session.session_id = 7;
    session.quality = quality;
    state_.session = std::move(session);
    return fake;
  }

  CommandContext context() { return {&app_, &state_, "main"}; }

  testing::RecordingAppHandle app_;
  AppState state_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

// This is the record that status and disconnect send; not_connected_status on its own lacks the
// two quality keys.
constexpr const char* kNotConnectedFull =
    R"({"connected":false,"device":null,"name":null,"path":null,"session_id":null,)"
    R"("quality":null,"quality_label":null})";

TEST_F(SessionControlTest, StatusBeforeAnyConnection) {
  auto status = runtime_.block_on(status_command(context(), Json::object()));
  EXPECT_EQ(status.value().dump(), kNotConnectedFull);
  EXPECT_EQ(not_connected_status().dump(),
            R"({"connected":false,"device":null,"name":null,"path":null,"session_id":null})");
}

TEST_F(SessionControlTest, StatusOfALiveSessionInFieldOrder) {
  // Quality 2 maps to "高清", while the unknown level 9 falls back to "均衡".
  for (auto [quality, label] : {std::pair<int, const char*>{2, "高清"}, {9, "均衡"}}) {
    auto fake = store_session(static_cast<std::uint8_t>(quality));
    auto status = runtime_.block_on(status_command(context(), Json::object()));
    EXPECT_EQ(status.value().dump(),
              fmt::format(R"({{"connected":true,"device":42,"name":"办公室","path":"P1 直连",)"
                          R"("session_id":7,"quality":{},"quality_label":"{}"}})",
                          quality, label));
    // The session is stopped so the next iteration stores its own session from a clean state.
    runtime_.block_on(stop_viewer_session(&state_));
  }
}

// Even with no session, disconnect logs "断开连接" at info and then sends exactly two events: the log
// event first, then the full not-connected status.
TEST_F(SessionControlTest, DisconnectWithoutSessionLogsAndSendsTheFullNotConnectedStatus) {
  log::testing::Capture capture{"ovalink_gui::commands"};
  auto answer = runtime_.block_on(disconnect_command(context(), Json::object()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(capture.contains("断开连接"));
  auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "gui://log");
  EXPECT_EQ(events[0].payload["level"], "info");
  EXPECT_EQ(events[0].payload["msg"], "断开连接");
  EXPECT_EQ(events[1].event, "gui://status");
  EXPECT_EQ(events[1].payload.dump(), kNotConnectedFull);
}

TEST_F(SessionControlTest, DisconnectEndsTheSessionAndItsChannels) {
  auto fake = store_session();
  auto answer = runtime_.block_on(disconnect_command(context(), Json::object()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(state_.session.has_value());
  // The flag is polled until the aborted receive task has finished.
  EXPECT_TRUE(eventually([&] { return fake.recv_ended->load(); }));
  // Both senders were dropped with the session: the channels report closed.
  EXPECT_EQ(fake.outbound_rx.try_recv().error(), rt::RecvFailure::Closed);
  EXPECT_EQ(fake.doc_rx.try_recv().error(), rt::RecvFailure::Closed);
  EXPECT_EQ(app_.payloads("gui://status").back().dump(), kNotConnectedFull);
}

// Unlike disconnect, stopping when there is no session emits no event at all.
TEST_F(SessionControlTest, StopWithoutSessionSendsNothing) {
  runtime_.block_on(stop_viewer_session(&state_));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(SessionControlTest, EmitStatusSendsTheFullRecord) {
  // With quality 0, the emitted record must carry the label "流畅".
  auto fake = store_session(0);
  runtime_.block_on(emit_status(&app_, &state_));
  auto sent = app_.payloads("gui://status");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["connected"], true);
  EXPECT_EQ(sent[0]["quality_label"], "流畅");
}

// The fake connect takes session_lock and holds it until released; status must wait for the lock
// and then report the session stored under it, never the state before it.
TEST_F(SessionControlTest, StatusWaitsWhileAConnectAttemptHoldsTheSlot) {
  auto [release_tx, release_rx] = rt::oneshot<void>();
  std::atomic<bool> holding{false};
  auto connect = [](AppState* state, std::atomic<bool>* holding,
                    rt::OneShotReceiver<void> release) -> asio::awaitable<void> {
    auto guard = co_await state->session_lock.lock();
    holding->store(true);
    (void)co_await release.recv();
    ActiveSession session;
    session.name = "新会话";
    session.device = 9;
    state->session = std::move(session);
  };
  auto attempt = runtime_.spawn(connect(&state_, &holding, std::move(release_rx)));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  auto status = runtime_.spawn(status_command(context(), Json::object()));
  EXPECT_FALSE(status.is_finished());
  (void)release_tx.send();
  // join yields the command's own result, so the JSON is reached through a second value().
  auto answer = runtime_.block_on(status.join());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value()["connected"], true);
  EXPECT_EQ(answer->value()["name"], "新会话");
}

// Shutdown aborts the session and host tasks and clears both slots, but it does not finish or set
// the exit code until the host's closed receiver fires.
TEST_F(SessionControlTest, ShutdownEndsSessionAndEmbeddedHostThenExitsWithZeroOnceTheHostClosed) {
  auto fake = store_session();
  auto host_ended = std::make_shared<std::atomic<bool>>(false);
  auto closed = rt::oneshot();
  state_.embedded_host = EmbeddedHost{runtime_.spawn(wait_forever(host_ended)), "127.0.0.1:1",
                                      std::move(closed.receiver)};
  auto shutdown = runtime_.spawn(shutdown_all(&app_, &state_));
  EXPECT_TRUE(eventually([&] { return fake.recv_ended->load() && host_ended->load(); }));
  EXPECT_FALSE(state_.session.has_value());
  EXPECT_FALSE(state_.embedded_host.has_value());
  // The stopped host still closes (its sessions told, its threads joined) on the runtime,
  // which goes down with the loop: the loop is not ended before that is done.
  EXPECT_FALSE(app_.exit_code().has_value());
  EXPECT_FALSE(shutdown.is_finished());
  (void)closed.sender.send();
  EXPECT_TRUE(runtime_.block_on(shutdown.join()).has_value());
  EXPECT_EQ(app_.exit_code(), 0);
}

// With neither a session nor a host to wait on, shutdown_all completes at once and still exits
// with 0.
TEST_F(SessionControlTest, ShutdownWithNothingRunningStillExitsWithZero) {
  runtime_.block_on(shutdown_all(&app_, &state_));
  EXPECT_EQ(app_.exit_code(), 0);
}

}  // namespace
}  // namespace ov::desktop

/*
 * Tests the service side of the host: how relaunches of a session host are paced, the argument
 * list it is started with, the launcher loop that starts it in the active console session, and the
 * service control handler, log notice and dispatcher. The pacer tests drive RelaunchPacer with a
 * clock moved by hand, calling launched, ended and may_launch in that order. The launcher tests
 * run run_session_host on its own thread with a stub ConsoleSessionProvider and a shared atomic
 * stop flag. They then set the flag and join. launcher_lines returns the launcher's captured log
 * lines so the tests can count fragments in them.
 */
#include "host/service/session_launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "host/service/service_run.h"
#include "identity/host_identity.h"
#include "log/testing.h"
#include "tests/support/scoped_state.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using Clock = RelaunchPacer::Clock;

// Each round launches the host, ends it 100 ms later and then steps forward in 100 ms until
// may_launch allows the next launch, so every pause is measured at 100 ms resolution.
TEST(RelaunchPacerTest, AHostThatKeepsEndingWaitsLongerEachTimeUpToHalfAMinute) {
  RelaunchPacer pacer;
  Clock::time_point now{};
  EXPECT_TRUE(pacer.may_launch(now)) << "the first launch does not wait";
  std::vector<Clock::duration> pauses;
  for (int i = 0; i < 8; ++i) {
    pacer.launched(now);
    now += 100ms;  // ends at once
    pacer.ended(now);
    EXPECT_TRUE(pacer.looping());
    Clock::time_point next = now;
    while (!pacer.may_launch(next)) next += 100ms;
    // The pause is counted from the launch, not the end: now - 100ms is the launch time, so a 1 s
    // pause means the next launch comes 900 ms after the host ended.
    pauses.push_back(next - (now - 100ms));
    now = next;
  }
  // Each pause doubles the last one: 1, 2, 4, 8 and 16 s. The sixth would be 32 s but is held at
  // 30 s, as is every pause after it.
  const std::vector<Clock::duration> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(pauses, expected);

  // A host that ran for a minute is relaunched at once, and the pause starts over.
  pacer.launched(now);
  // A 61 s run is longer than the minute named above, so ended must clear looping and pause() must
  // go back to its first value.
  now += 61s;
  pacer.ended(now);
  EXPECT_FALSE(pacer.looping());
  EXPECT_TRUE(pacer.may_launch(now));
  EXPECT_EQ(pacer.pause(), 1s);
}

TEST(RelaunchPacerTest, AHostKilledAfterItsFirstSecondIsRelaunchedAtOnce) {
  RelaunchPacer pacer;
  const Clock::time_point start{};
  pacer.launched(start);
  // The host ends 1.5 s after launch, which is already past a first pause of 1 s counted from the
  // launch, so no wait is expected before the relaunch.
  pacer.ended(start + 1500ms);
  EXPECT_TRUE(pacer.may_launch(start + 1500ms));
}

TEST(SessionLauncherTest, EveryServiceWordAndOnlyItIsLeftOut) {
  LauncherOptions options;
  options.program = "/opt/ovalink/ovalink";
  // Only the exact word --service is removed, both times it appears. --Service differs in case and
  // --service=1 carries a value, so both are kept. "a b" stays one argument, and the program path
  // becomes the first element.
  options.arguments = {"--service", "host",        "--Service", "--direct",
                       "--service", "--service=1", "--name",    "a b"};
  EXPECT_EQ(session_host_argv(options),
            (std::vector<std::string>{"/opt/ovalink/ovalink", "host", "--Service", "--direct",
                                      "--service=1", "--name", "a b"}));
}

/// A provider that never reports a session.
struct NoConsoleSession final : platform::ConsoleSessionProvider {
  std::optional<platform::ConsoleSession> active() override { return std::nullopt; }
};

TEST(SessionLauncherTest, WithoutASessionNothingStartsAndAStopReturnsPromptly) {
  LauncherOptions options;
  options.program = "/nonexistent/ovalink";
  // No session is ever reported, so the launcher never tries the nonexistent program and only
  // waits out its cycles.
  options.sessions = std::make_shared<NoConsoleSession>();
  options.cycle = 50ms;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread gets its own copy of options and shares the stop flag through the shared_ptr.
  std::thread launcher(run_session_host, stop, options);
  std::this_thread::sleep_for(120ms);
  const auto stopped_at = Clock::now();
  stop->store(true);
  launcher.join();
  // The stop must be noticed within a second, although the launcher is in the middle of its 50 ms
  // cycles when the flag is set.
  EXPECT_LT(Clock::now() - stopped_at, 1s);
}

/// A provider that always reports one session.
struct FixedConsoleSession final : platform::ConsoleSessionProvider {
  std::optional<platform::ConsoleSession> active() override {
    // Session 3 is the number the log fragments below look for.
    return platform::ConsoleSession{3, ":99", std::nullopt};
  }
};

/// Runs the launcher on `program` for `span`, then stops it; the launcher's log lines.
std::vector<std::string> launcher_lines(const std::filesystem::path& program,
                                        std::chrono::milliseconds span) {
  // The capture starts before the thread does, so no launcher line is missed. texts() is read
  // after the join, when the launcher can write no more.
  log::testing::Capture capture("ov_host::session_host");
  LauncherOptions options;
  options.program = program;
  options.sessions = std::make_shared<FixedConsoleSession>();
  // With 20 ms cycles, a 400 ms run gives about 20 cycles, and each of them retries the launch.
  options.cycle = 20ms;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread launcher(run_session_host, stop, options);
  std::this_thread::sleep_for(span);
  stop->store(true);
  launcher.join();
  return capture.texts();
}

std::size_t count_launcher_lines(const std::vector<std::string>& lines, std::string_view fragment) {
  // Counts the lines that contain the fragment anywhere, not only lines that equal it.
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(fragment) != std::string::npos;
  }));
}

TEST(SessionLauncherTest, AFailureThatRepeatsEveryCycleIsLoggedOnce) {
  // The spawn of the missing program fails on every cycle, yet the failure line for session 3 must
  // appear exactly once.
  const auto lines = launcher_lines("/nonexistent/ovalink", 400ms);
  EXPECT_EQ(count_launcher_lines(lines, "控制台会话 3 拉起被控失败：posix_spawn: "), 1u)
      << ::testing::PrintToString(lines);
}

TEST(SessionLauncherTest, AHostThatEndsAtOnceIsRelaunchedWithPausesAndLoggedSparingly) {
  // Launched at 0 s, after 1 s and after 3 s (the next pause is 4 s); of the relaunches in a
  // loop only the first is logged within the quiet period.
  const auto lines = launcher_lines("/bin/false", 4500ms);
  // The launches at 0, 1 and 3 s fit in 4.5 s, but the next one, at 7 s, does not. The first
  // launch and the first relaunch are logged and the one at 3 s is not, which gives 2.
  EXPECT_EQ(count_launcher_lines(lines, "已在控制台会话 3 启动被控 pid="), 2u)
      << ::testing::PrintToString(lines);
}

TEST(ServiceRunTest, TheHandlerStopsOnStopOrShutdownAndRefusesTheRest) {
  struct Row {
    std::uint32_t control;
    std::uint32_t answer;
    bool stops;
  };
  // Only codes 1 and 5 set the flag. Code 4 is answered with 0 and does not stop anything. Every
  // other code, including 0 and 99, gets 120 and leaves the flag clear.
  for (const Row row : {Row{1, 0, true}, Row{5, 0, true}, Row{4, 0, false}, Row{2, 120, false},
                        Row{3, 120, false}, Row{0, 120, false}, Row{99, 120, false}}) {
    // Each row gets a fresh flag, so a stop from one row cannot carry into the next.
    std::atomic<bool> stop{false};
    EXPECT_EQ(service_control_handler(row.control, stop), row.answer) << row.control;
    EXPECT_EQ(stop.load(), row.stops) << row.control;
  }
}

TEST(ServiceRunTest, TheLoggedNoticeNeverHoldsTheAccessCode) {
  testsupport::ScratchDir dir;
  const auto path = dir.path() / "host.json";
  auto made = identity::HostIdentity::generate(4242);
  ASSERT_TRUE(made.identity.save(path));
  const std::string code = *made.identity.access_code;
  // The code appears twice, so the check proves every occurrence is removed, not just the first.
  // The heading line must survive.
  const std::string notice = "首次运行已生成设备身份\n  访问码：" + code + "\n  再次：" + code;
  const std::string logged = notice_for_log(notice, path);
  EXPECT_EQ(logged.find(code), std::string::npos) << logged;
  EXPECT_NE(logged.find("首次运行已生成设备身份"), std::string::npos);
  // With no identity path, the notice is returned unchanged.
  EXPECT_EQ(notice_for_log(notice, std::nullopt), notice) << "legacy mode: no identity";
}

TEST(ServiceRunTest, StartedFromAConsoleTheDispatcherFails) {
  // OV_SERVICE_CONTROL_FD is removed for the scope of the test, as when the program is started
  // from a console, so the dispatcher's error is expected.
  testsupport::ScopedEnv env("OV_SERVICE_CONTROL_FD", nullptr);
  auto ran = run_as_service(HostConfig{}, std::nullopt);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().display().starts_with("service dispatcher failed: "))
      << ran.error().display();
}

}  // namespace
}  // namespace ov::host

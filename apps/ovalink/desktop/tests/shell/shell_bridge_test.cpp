// The shell with real windows under a private X screen: pages of ours reach the native side
// through the bridge, get answers from any thread, hear events in every window and receive
// channel bytes, whose answer the sender hears, both through the pages' extension and, without
// it, as text; their inline script stays blocked.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "apps/ovalink/desktop/tests/support/x_windows.h"
#include "desktop/shell/shell.h"
#include "log/testing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace ov::desktop {

// Supplies the pages handed to Shell::create below as its assets.
std::span<const WebAsset> shell_test_pages();

namespace {

using json = nlohmann::ordered_json;

// All three windows load the same bridge.html, so each page reports itself by its label. Viewer
// and ball start hidden, yet the pongs checked below must still come from all three windows.
constexpr std::array<WindowConfig, 3> kBridgeWindows{{
    {.label = kMainWindow, .page = "bridge.html", .size = {640, 480}, .min_size = std::nullopt},
    {.label = kViewerWindow,
     .page = "bridge.html",
     .size = {320, 240},
     .min_size = std::nullopt,
     .visible = false},
    {.label = kBallWindow,
     .page = "bridge.html",
     .size = {88, 88},
     .min_size = std::nullopt,
     .visible = false,
     .resizable = false,
     .decorated = false,
     .transparent = true},
}};

// What the pages sent, filled on the event loop and read after it ended.
struct Seen {
  // Guards every field. The handler writes them on the event loop, and the channel's answer
  // callback writes them on a worker thread.
  std::mutex lock;
  // Wakes the watchdog once done turns true.
  std::condition_variable changed;
  // A set, so a window that sends ready twice is counted once.
  std::set<std::string> ready;
  std::vector<json> pongs;
  std::optional<json> report;
  std::optional<json> bytes;
  std::optional<json> answer;
  // Set when an id no page opened, {"__ovChannel":5}, yields no channel.
  bool unknown_channel_is_null = false;
  // Set by finish_if_complete or after run returns. The watchdog waits on it.
  bool done = false;
};

// 300 values of (i*7)&0xFF, so i=40 gives 280&255=24. The page is expected to answer with length
// 300.
std::vector<std::uint8_t> sample_bytes() {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 300; ++i) out.push_back(static_cast<std::uint8_t>((i * 7) & 0xFF));
  return out;
}

/// The folder of the pages' extension, or none: channel bytes then travel as text.
class ShellBridge : public ::testing::TestWithParam<const char*> {};

// Runs the test twice, with the extension folder and with an empty one. An empty first character
// names the instance Text.
INSTANTIATE_TEST_SUITE_P(Roads, ShellBridge, ::testing::Values(OV_PAGE_EXTENSION_DIR, ""),
                         [](const auto& info) {
                           return std::string(*info.param != '\0' ? "Extension" : "Text");
                         });

TEST_P(ShellBridge, PagesInvokeListenAndReceiveChannelBytes) {
  const bool extension = *GetParam() != '\0';
  log::testing::Capture shell_log("ovalink_gui::shell");
  ov::testing::Xvfb screen(800, 600);
  screen.use();
  ov::desktop::testing::stay_off_session_buses();
  testsupport::TempDir data;

  Seen seen;
  std::vector<std::thread> workers;
  Shell* shell_ptr = nullptr;
  // Must be called with seen.lock held. The done flag makes the shell exit only once, although
  // both the handler and the channel callback call this.
  auto finish_if_complete = [&] {
    if (seen.pongs.size() >= 3 && seen.report && seen.bytes && seen.answer && !seen.done) {
      seen.done = true;
      seen.changed.notify_all();
      shell_ptr->exit(0);
    }
  };
  // Holds seen.lock for the whole call. Returning false leaves the name unhandled, and the page's
  // report then carries the rejection text checked below.
  auto handler = [&](CommandCall& call) -> bool {
    std::unique_lock guard(seen.lock);
    if (call.name == "echo") {
      call.answer(call.args);
    } else if (call.name == "echo_later") {
      // Answered from another thread, as asynchronous commands are.
      workers.emplace_back([answer = std::move(call.answer), args = call.args]() mutable {
        // The delay makes the answer come after the handler has returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer(args);
      });
    } else if (call.name == "fail") {
      call.answer(std::unexpected(std::string("出错了：原因")));
    } else if (call.name == "ready") {
      seen.ready.insert(call.args.value("label", ""));
      call.answer(nullptr);
      // The ping is emitted only once the third distinct label arrives, so that every page is
      // already listening.
      if (seen.ready.size() == 3) shell_ptr->emit("ping", json{{"n", 1}, {"text", "事件"}});
    } else if (call.name == "pong") {
      seen.pongs.push_back(call.args);
      call.answer(nullptr);
    } else if (call.name == "report") {
      seen.report = call.args;
      call.answer(nullptr);
    } else if (call.name == "open_channel") {
      seen.unknown_channel_is_null = shell_ptr->frame_channel(json{{"__ovChannel", 5}}) == nullptr;
      // The page passes the id of its channel as the "channel" argument.
      auto channel = shell_ptr->frame_channel(call.args["channel"]);
      call.answer(nullptr);
      if (channel) {
        // The callback holds seen and finish_if_complete by reference. This is sound only because
        // every worker is joined before they leave scope.
        workers.emplace_back([channel, &seen, &finish_if_complete] {
          channel->send(sample_bytes(), [&seen, &finish_if_complete](const json& answer) {
            std::lock_guard answered(seen.lock);
            seen.answer = answer;
            finish_if_complete();
          });
        });
      }
    } else if (call.name == "bytes") {
      seen.bytes = call.args;
      call.answer(nullptr);
    } else {
      return false;
    }
    // Checked after every handled call, since any of them may complete the set.
    finish_if_complete();
    return true;
  };

  auto shell = Shell::create(ShellConfig{
      .title = "bridge",
      .windows = kBridgeWindows,
      .assets = shell_test_pages(),
      .data_dir = data.path(),
      .icon_png = {},
      .page_extension_dir = GetParam(),
      .on_invoke = handler,
      .on_close_request = {},
      .on_ready = {},
  });
  ASSERT_TRUE(shell) << shell.error().chain(": ");
  // Must be set before run, because both the handler and the watchdog use it.
  shell_ptr = shell->get();
  // Ends the run with 99 if the pages have not finished within 60 seconds. The assertion on the
  // code then prints how far they got.
  std::thread watchdog([&] {
    std::unique_lock guard(seen.lock);
    if (!seen.changed.wait_for(guard, std::chrono::seconds(60), [&] { return seen.done; })) {
      shell_ptr->exit(99);
    }
  });
  const int code = (*shell)->run();
  {
    // Wakes the watchdog even when run ended for another reason.
    std::lock_guard guard(seen.lock);
    seen.done = true;
    seen.changed.notify_all();
  }
  watchdog.join();
  // Joined before seen is read, so that no late answer writes while the checks run.
  for (auto& worker : workers) worker.join();

  std::lock_guard guard(seen.lock);
  ASSERT_EQ(code, 0) << "ready: " << seen.ready.size() << ", pongs: " << seen.pongs.size()
                     << ", report: " << seen.report.has_value()
                     << ", bytes: " << seen.bytes.has_value()
                     << ", answer: " << seen.answer.has_value();
  const json& report = *seen.report;
  // The echo round trip must keep CJK text, quotes and U+2028 unchanged.
  EXPECT_EQ(report["echoed"],
            (json{{"text", "你好 \"\u2028\""}, {"n", 42}, {"nested", {{"list", {1, 2}}}}}));
  EXPECT_EQ(report["later"], (json{{"n", 7}}));
  EXPECT_EQ(report["rejected"], "出错了：原因");
  EXPECT_EQ(report["unknown"], "未知命令：no_such_command");
  EXPECT_TRUE(report["fullscreen"].is_null());
  // The page's inline script must not have run.
  EXPECT_EQ(report["inlineRan"], false);
  EXPECT_EQ(report["hidden"], false);
  EXPECT_EQ(report["href"], "app://ovalink/bridge.html");

  std::set<std::string> heard;
  for (const auto& pong : seen.pongs) {
    EXPECT_FALSE(pong.contains("unlistened")) << pong.dump();
    EXPECT_EQ(pong["event"], "ping");
    EXPECT_EQ(pong["payload"], (json{{"n", 1}, {"text", "事件"}}));
    heard.insert(pong.value("label", ""));
  }
  // Hidden windows hear the event too.
  EXPECT_EQ(heard, (std::set<std::string>{"main", "viewer", "ball"}));

  EXPECT_TRUE(seen.unknown_channel_is_null);
  // Expected in both instances: bytes arrive typed even when they travel as text.
  EXPECT_EQ((*seen.bytes)["typed"], true);
  const auto sent = sample_bytes();
  EXPECT_EQ((*seen.bytes)["bytes"].get<std::vector<int>>(),
            std::vector<int>(sent.begin(), sent.end()));
  // What the page's handler resolved with, once its promise settled.
  EXPECT_EQ(*seen.answer, (json{{"length", 300}}));
  // The log notes the unloaded extension only in the Text instance.
  EXPECT_EQ(shell_log.contains("页面扩展未加载"), !extension);
}

}  // namespace
}  // namespace ov::desktop

// The desktop shell under a private Xvfb: start-up of the real program to the first paint of
// its main page (seen from outside as an X client), the invoke round trip from a page through
// the bridge (p50/p95, timed in the page), and channel messages of a preview picture's size.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "apps/ovalink/desktop/tests/support/x_windows.h"
#include "desktop/shell/shell.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace ov::desktop {
// This is declared in ov::desktop so the shell config below can take the bench pages as its
// assets.
std::span<const WebAsset> bench_shell_pages();
}

namespace {

using Clock = std::chrono::steady_clock;
using ov::desktop::Json;

// The vector is taken by value and sorted, then the index floor(p × (size − 1)) is read. With 20
// values and p = 0.95, 0.95 × 19 = 18.05 selects index 18. An empty set gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Milliseconds from starting `ovalink` to its main window showing a drawn page.
double start_to_first_paint(const std::string& display) {
  // One fresh directory stands in for all three data locations, so each run starts without state
  // left by an earlier one.
  ov::testsupport::TempDir local;
  ov::desktop::testing::XWindows x(display);
  const auto start = Clock::now();
  ov::testsupport::Child app(OV_OVALINK_PATH, {},
                             {{"DISPLAY", display},
                              {"LOCALAPPDATA", local.path().string()},
                              {"ProgramData", local.path().string()},
                              {"APPDATA", local.path().string()},
                              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                              {"NO_AT_BRIDGE", "1"}});
  // On timeout the result is -1, which sorts first and shows up as the minimum.
  const auto deadline = start + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (auto main = x.find("main")) {
      // A "main" window can exist before anything is drawn; more than 8 colours in its picture is
      // taken as a painted page.
      if (auto shot = x.picture(*main); shot && shot->colours() > 8) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        app.stop();
        return ms;
      }
    }
    // Polling every 2 ms limits the start-up figure's resolution to about that.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  app.stop();
  return -1;
}

}  // namespace

int main() {
  ov::testing::Xvfb screen(1600, 1000);
  screen.use();
  ov::desktop::testing::stay_off_session_buses();

  std::vector<double> starts;
  // The five results are sorted, so starts[2] is the median.
  for (int i = 0; i < 5; ++i) starts.push_back(start_to_first_paint(screen.display()));
  std::sort(starts.begin(), starts.end());
  std::printf(
      "shell start-up to first paint of the main page: median %.0f ms (min %.0f, max %.0f, 5 "
      "runs)\n",
      starts[2], starts.front(), starts.back());

  static constexpr std::array<ov::desktop::WindowConfig, 1> kWindows{{
      {.label = ov::desktop::kMainWindow,
       .page = "bench.html",
       .size = {640, 480},
       .min_size = std::nullopt},
  }};
  ov::testsupport::TempDir data;
  std::optional<Json> result;
  // The clock starts before Shell::create, so the first-call figure covers creating the shell and
  // loading the page up to its first echo.
  const auto create_start = Clock::now();
  std::optional<Clock::time_point> first_call;
  std::thread sender;
  // This is filled in once create returns; the handlers below dereference it.
  ov::desktop::Shell* shell_ptr = nullptr;
  auto shell = ov::desktop::Shell::create(ov::desktop::ShellConfig{
      .title = "bench",
      .windows = kWindows,
      .assets = ov::desktop::bench_shell_pages(),
      .data_dir = data.path(),
      .icon_png = {},
      .page_extension_dir = {},
      .on_invoke =
          [&](ov::desktop::CommandCall& call) {
            if (call.name == "echo") {
              // Only the first echo's time is kept; every echo answers with its own arguments.
              if (!first_call) first_call = Clock::now();
              call.answer(call.args);
            } else if (call.name == "open_channel") {
              // The call is answered right away and sending happens on a separate thread, so the
              // invoke handler returns without waiting for 60 sends.
              auto channel = shell_ptr->frame_channel(call.args["channel"]);
              call.answer(nullptr);
              // 60 messages of 200 KB (a 1080p preview JPEG), 30 a second.
              sender = std::thread([channel, shell_ptr] {
                std::vector<std::uint8_t> picture(200 * 1024, 0x5A);
                // The loop stops early if the channel tests false.
                for (int i = 0; i < 60 && channel; ++i) {
                  channel->send(picture);
                  std::this_thread::sleep_for(std::chrono::milliseconds(33));
                }
                // One second after the last send, "finish" tells the page to report what it
                // received.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                shell_ptr->emit("finish", Json::object());
              });
            } else if (call.name == "done") {
              // "done" carries the page's figures; storing them before exit(0) lets run return 0
              // with a result.
              result = call.args;
              call.answer(nullptr);
              shell_ptr->exit(0);
            } else {
              // Returning false marks any other command as not handled here.
              return false;
            }
            return true;
          },
      .on_close_request = {},
      .on_ready = {},
  });
  if (!shell) {
    std::fprintf(stderr, "shell: %s\n", shell.error().chain(": ").c_str());
    return 1;
  }
  shell_ptr = shell->get();
  // After 120 s the watchdog exits the shell with 1, so a stuck page ends as "did not finish"
  // instead of hanging. It is detached so main never waits on it.
  std::thread watchdog([&] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    shell_ptr->exit(1);
  });
  watchdog.detach();
  const int code = (*shell)->run();
  // The sender thread must be joined before it is destroyed, or std::terminate is called.
  if (sender.joinable()) sender.join();
  if (code != 0 || !result) {
    std::fprintf(stderr, "bench page did not finish\n");
    return 1;
  }
  std::printf("in this process: shell made to the page's first call: %.0f ms\n",
              std::chrono::duration<double, std::milli>(*first_call - create_start).count());
  // The page supplies each call's time plus a total; the mean divides that total by the number of
  // calls.
  const auto times = (*result)["times"].get<std::vector<double>>();
  // The page's clock ticks in whole milliseconds: the mean over all calls adds precision.
  std::printf(
      "invoke round trip page -> shell -> page (%zu calls): p50 %.1f ms, p95 %.1f ms, mean %.3f "
      "ms\n",
      times.size(), percentile(times, 0.5), percentile(times, 0.95),
      (*result)["total"].get<double>() / static_cast<double>(times.size()));
  const auto& channel = (*result)["channel"];
  const double ms = channel["ms"].get<double>();
  // "received" counts the messages that reached the page, and "ms" is the span the page measured.
  std::printf("channel: %d of 60 messages of 200 KB sent at 30/s reached the page, over %.0f ms\n",
              channel["received"].get<int>(), ms);
  return 0;
}

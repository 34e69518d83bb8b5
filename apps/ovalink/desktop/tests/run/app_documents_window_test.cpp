// The real `ovalink` beside a real host, its viewer's document dialog driven as a user drives
// it: a document chosen in the GTK file chooser is pushed to the host's inbox and pulled back,
// and names the host lists are shown as text. What the page shows is read from its pixels:
// the buttons by their colours, a name's width by its ink.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/ovalink/desktop/tests/support/app_under_test.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/host_under_test.h"
#include "tests/support/scoped_state.h"

namespace ov::desktop::app_documents_window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::XPicture;
using testing::XWindows;

constexpr auto kLimit = testing::kAppStartLimit;
constexpr std::size_t kDocumentSize = 1024 * 1024;

// The viewer page's colours (viewer.css).
constexpr std::uint32_t kButtonFill = 0x1c2c31;
constexpr std::uint32_t kPrimaryFill = 0x137f87;
constexpr std::uint32_t kDialogFill = 0x162226;
constexpr std::uint32_t kListBorder = 0x22363a;
constexpr std::uint32_t kRowBorder = 0x1d2d31;
constexpr std::uint32_t kStatusInk = 0x1aa3ad;
// The file chooser's title (the document commands' own text).
constexpr const char* kChooserTitle = "选择要发送的文件";

/// A rectangle of the picture, ends excluded.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
  friend bool operator==(const Box&, const Box&) = default;
};

std::uint32_t at(const XPicture& p, int x, int y) {
  return p.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                  static_cast<std::size_t>(x)];
}

/// The areas filled with `fill` within `region`: runs of at least `min_run` pixels on a row,
/// joined with the runs on the next row that overlap them (a button's padding keeps runs on
/// its label's rows too). Top to bottom, then left to right.
std::vector<Box> boxes_of(const XPicture& p, std::uint32_t fill, Box region, int min_run = 8) {
  std::vector<Box> boxes;
  constexpr int kLabelRows = 1;
  for (int y = std::max(region.y0, 0); y < std::min(region.y1, p.height); ++y) {
    const int end = std::min(region.x1, p.width);
    for (int x = std::max(region.x0, 0); x < end;) {
      if (at(p, x, y) != fill) {
        ++x;
        continue;
      }
      int run_end = x;
      while (run_end < end && at(p, run_end, y) == fill) ++run_end;
      if (run_end - x >= min_run) {
        auto joined = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) {
          return b.y1 >= y - kLabelRows && b.x0 < run_end && x < b.x1;
        });
        if (joined == boxes.end()) {
          boxes.push_back({x, y, run_end, y + 1});
        } else {
          joined->x0 = std::min(joined->x0, x);
          joined->x1 = std::max(joined->x1, run_end);
          joined->y1 = y + 1;
        }
      }
      x = run_end;
    }
  }
  return boxes;
}

/// The enabled buttons of the viewer's title bar, left to right (disabled ones are faded).
std::vector<Box> title_bar_buttons(const XPicture& p) {
  auto boxes = boxes_of(p, kButtonFill, {0, 0, p.width, 48});
  std::ranges::sort(boxes, {}, &Box::x0);
  return boxes;
}

/// The dialog's "发送文件" button, when the dialog is open.
std::optional<Box> send_button(const XPicture& p) {
  auto boxes = boxes_of(p, kPrimaryFill, {0, 0, p.width, p.height});
  if (boxes.size() != 1 || boxes[0].y1 - boxes[0].y0 < 12) return std::nullopt;
  return boxes[0];
}

/// The listed documents' "下载" buttons, top to bottom: the plain buttons below the dialog's
/// row of actions and right of its middle.
std::vector<Box> pull_buttons(const XPicture& p, const Box& send) {
  const int dialog_right = send.x0 + (p.width / 2 - send.x0) * 2;
  return boxes_of(p, kButtonFill, {p.width / 2, send.y1 + 4, dialog_right, p.height});
}

/// The document dialog as one picture shows it.
struct DialogView {
  XPicture picture;
  Box send;               ///< "发送文件"
  std::vector<Box> rows;  ///< each listed document's "下载", top to bottom
};

std::optional<DialogView> dialog_view(XPicture picture) {
  auto send = send_button(picture);
  if (!send) return std::nullopt;
  auto rows = pull_buttons(picture, *send);
  return DialogView{std::move(picture), *send, std::move(rows)};
}

/// The width of the ink of a row's name: from the list's inner edge rightwards, up to the
/// first gap wide enough to part the name from the size beside the button.
int name_ink_width(const XPicture& p, const Box& send, const Box& pull) {
  const int y0 = pull.y0 + 3, y1 = pull.y1 - 3;
  auto inked = [&](int x) {
    for (int y = y0; y < y1; ++y) {
      const auto c = at(p, x, y);
      if (c != kDialogFill && c != kListBorder && c != kRowBorder) return true;
    }
    return false;
  };
  int first = -1, last = -1;
  for (int x = send.x0 + 3; x < pull.x0 - 2; ++x) {
    if (!inked(x)) {
      if (first >= 0 && x - last > 24) break;
      continue;
    }
    if (first < 0) first = x;
    last = x;
  }
  return first < 0 ? 0 : last - first + 1;
}

/// The pixels of the dialog's status line (its texts and progress), row by row.
std::vector<std::uint32_t> status_line(const XPicture& p, const Box& send) {
  std::vector<std::uint32_t> out;
  const int dialog_right = send.x0 + (p.width / 2 - send.x0) * 2;
  for (int y = send.y1 + 2; y < std::min(send.y1 + 30, p.height); ++y) {
    for (int x = send.x0; x < dialog_right; ++x) out.push_back(at(p, x, y));
  }
  return out;
}

/// How many pixels of the status line show its text colour.
std::size_t status_ink(const std::vector<std::uint32_t>& line) {
  return static_cast<std::size_t>(std::ranges::count(line, kStatusInk));
}

/// How many pixels differ between two pictures of the status line.
std::size_t changed(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i];
  return count;
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937_64 gen{std::random_device{}()};
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class AppDocumentsWindowTest : public testing::AppUnderTest {
 protected:
  void SetUp() override {
    host_screen_.use();
    host_.emplace(runtime_);
    fs::create_directories(host_inbox());
  }

  fs::path host_inbox() const { return host_home_.path() / "Documents" / "ovalink"; }
  fs::path local_inbox() const { return local_home_.path() / "Documents" / "ovalink"; }

  /// The real program, launched straight into a session with the host.
  void start_app() {
    auto launch = env();
    launch["OVALINK_AUTO_CONNECT"] = "1";
    launch["OVALINK_DEVICE"] = std::to_string(host_->device_id());
    launch["OVALINK_PASSWORD"] = host_->access_code();
    launch["OVALINK_ADDR"] = "127.0.0.1:" + std::to_string(host_->listen_port());
    launch["OVALINK_GATEWAY"] = std::nullopt;
    launch["OVALINK_PATH"] = std::nullopt;
    launch["OVALINK_NAME"] = std::nullopt;
    launch["USERPROFILE"] = local_home_.path().string();
    app_.emplace(OV_OVALINK_PATH, std::vector<std::string>{}, launch);
    ASSERT_TRUE(x_.ok());
    if (!wait_for_windows(x_, *app_, "viewer")) {
      app_->stop();
      FAIL() << "no viewer; stderr:\n" << app_->err();
    }
  }

  void TearDown() override {
    if (app_) app_->stop();
  }

  /// The viewer window's pixels now (an empty picture when it cannot be read).
  XPicture shot() {
    drain();
    auto window = x_.find("viewer");
    auto picture = window ? x_.picture(*window) : std::nullopt;
    return picture.value_or(XPicture{});
  }

  /// A click at `x`,`y` of the viewer window.
  void click(int x, int y) {
    const auto window = x_.find("viewer");
    ASSERT_TRUE(window);
    EXPECT_EQ(xdotool({"mousemove", "--window", std::to_string(*window), std::to_string(x),
                       std::to_string(y), "click", "1"}),
              0);
  }

  /// Opens the document dialog once the session is up (its button is enabled then). One
  /// click only: a second one, while a slow page has not drawn the open dialog yet, would land
  /// on its mask and close it.
  void open_dialog() {
    std::optional<Box> docs;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          const auto buttons = title_bar_buttons(shot());
          // Connected: quality, Ctrl+Alt+Del, 文档, 全屏, 断开.
          if (buttons.size() >= 5) docs = buttons[buttons.size() - 3];
          std::this_thread::sleep_for(50ms);
          return docs.has_value();
        },
        kLimit))
        << "the session did not come up";
    click(docs->cx(), docs->cy());
  }

  /// The open dialog once it lists `count` documents and has kept still for a second (it is
  /// centred: it moves while its texts fill in); none when that does not happen in time.
  std::optional<DialogView> settled_dialog(std::size_t count) {
    std::optional<DialogView> view;
    std::optional<Box> still;
    auto still_since = std::chrono::steady_clock::now();
    testsupport::eventually(
        [&] {
          view = dialog_view(shot());
          const auto now = std::chrono::steady_clock::now();
          if (!view || view->rows.size() != count || view->send != still) {
            still = view && view->rows.size() == count ? std::optional(view->send) : std::nullopt;
            still_since = now;
          }
          std::this_thread::sleep_for(50ms);
          return still && now - still_since >= 1s;
        },
        kLimit);
    if (!view || view->rows.size() != count) return std::nullopt;
    return view;
  }

  /// Picks `file` in the file chooser as a user does: the location typed, then Enter.
  void choose_in_file_chooser(const fs::path& file) {
    std::string chooser;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          chooser = shown_window_titled(kChooserTitle);
          std::this_thread::sleep_for(50ms);
          return !chooser.empty();
        },
        kLimit))
        << "no file chooser; log:\n"
        << testsupport::read_text(dir_.path() / "ovalink" / "logs" / "gui.log");
    // A chooser mapped but not yet drawn drops the first keys (slow under the sanitizers).
    const auto chooser_window = static_cast<xcb_window_t>(std::stoul(chooser));
    EXPECT_TRUE(testsupport::eventually([&] {
      const auto picture = x_.picture(chooser_window);
      std::this_thread::sleep_for(50ms);
      return picture && picture->colours() > 8;
    }));
    EXPECT_EQ(xdotool({"mousemove", "--window", chooser, "40", "40"}), 0);
    EXPECT_EQ(xdotool({"windowfocus", chooser}), 0);
    // While the chooser stays open it is asked again, in turns: the location typed anew (keys
    // were lost) and Enter alone (the first Enter only took the completion). Never once it is
    // gone: the keys would reach the viewer's page.
    int attempt = 0;
    auto next_attempt = std::chrono::steady_clock::now();
    const bool closed = testsupport::eventually(
        [&] {
          if (shown_window_titled(kChooserTitle).empty()) return true;
          if (std::chrono::steady_clock::now() >= next_attempt) {
            if (attempt++ % 2 == 0) {
              EXPECT_EQ(xdotool({"key", "ctrl+l", "ctrl+a"}), 0);
              EXPECT_EQ(xdotool({"type", "--delay", "20", file.string()}), 0);
            }
            EXPECT_EQ(xdotool({"key", "Return"}), 0);
            next_attempt = std::chrono::steady_clock::now() + 4s;
          }
          std::this_thread::sleep_for(50ms);
          return false;
        },
        kLimit);
    EXPECT_TRUE(closed) << "the file chooser stays open";
    if (auto picture = closed ? std::nullopt : x_.picture(chooser_window))
      testing::keep_artefact(*picture, "viewer_documents_chooser");
  }

  /// The id of a shown window titled `title` on the program's screen; empty when none is.
  std::string shown_window_titled(const char* title) const {
    testsupport::Child search("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", title},
                              testsupport::Env{{"DISPLAY", screen_.display()}});
    if (search.finish() != 0) return {};
    return search.out().substr(0, search.out().find('\n'));
  }

  /// Reads what the program writes, so that its pipes never fill while the test waits.
  void drain() {
    if (app_) app_->wait_for("\x01", 0ms);
  }

  ov::testing::Xvfb host_screen_{640, 480};
  testsupport::ScratchDir host_home_;
  testsupport::ScratchDir local_home_;
  // The host's inbox is fixed when its run starts.
  testsupport::ScopedEnv public_{"PUBLIC", host_home_.path().c_str()};
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
  std::optional<testsupport::HostUnderTest> host_;
  XWindows x_{screen_.display()};
  std::optional<testsupport::Child> app_;
};

}  // namespace ov::desktop::app_documents_window_test

namespace ov::desktop {
namespace {

using namespace std::chrono_literals;
using app_documents_window_test::AppDocumentsWindowTest;
namespace docs_test = app_documents_window_test;

TEST_F(AppDocumentsWindowTest, PushesAChosenFileAndPullsItBackByteIdentical) {
  const auto outbox = dir_.path() / "outbox";
  std::filesystem::create_directories(outbox);
  const auto original = outbox / "doc.bin";
  const auto data = docs_test::random_bytes(docs_test::kDocumentSize);
  docs_test::write_file(original, data);

  start_app();
  if (HasFatalFailure()) return;
  open_dialog();
  if (HasFatalFailure()) return;
  const auto before = settled_dialog(0);
  ASSERT_TRUE(before) << "the document dialog did not open";

  click(before->send.cx(), before->send.cy());
  choose_in_file_chooser(original);
  EXPECT_TRUE(testsupport::eventually(
      [&] { return docs_test::read_file(host_inbox() / "doc.bin") == data; }, docs_test::kLimit))
      << "the pushed document did not arrive whole";
  EXPECT_EQ(docs_test::names_in(host_inbox()), std::vector<std::string>{"doc.bin"});

  // After the push the page lists the document; its status line shows the outcome.
  const auto pushed = settled_dialog(1);
  ASSERT_TRUE(pushed) << "the pushed document is not listed";
  const auto status_before = docs_test::status_line(before->picture, before->send);
  const auto status_pushed = docs_test::status_line(pushed->picture, pushed->send);
  EXPECT_EQ(docs_test::status_ink(status_before), 0u);
  EXPECT_GT(docs_test::status_ink(status_pushed), 50u);

  click(pushed->rows[0].cx(), pushed->rows[0].cy());
  EXPECT_TRUE(testsupport::eventually(
      [&] { return docs_test::read_file(local_inbox() / "doc.bin") == data; }, docs_test::kLimit))
      << "the pulled document did not arrive whole";
  EXPECT_EQ(docs_test::names_in(local_inbox()), std::vector<std::string>{"doc.bin"});

  // The status line turns from the push's outcome to the pull's ("已保存：<path>").
  std::optional<docs_test::DialogView> pulled;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        pulled = docs_test::dialog_view(shot());
        std::this_thread::sleep_for(20ms);
        if (!pulled) return false;
        const auto line = docs_test::status_line(pulled->picture, pulled->send);
        return docs_test::status_ink(line) > 50 && docs_test::changed(line, status_pushed) > 200;
      },
      docs_test::kLimit));
  if (pulled) testing::keep_artefact(pulled->picture, "viewer_documents");
}

TEST_F(AppDocumentsWindowTest, NamesTheHostListsAreShownAsText) {
  // Listed in byte order: the two marked-up names, then the plain one to measure by.
  const std::vector<std::string> names = {"<b>x<b>", "<img src=x onerror=alert(1)>", "x"};
  for (const auto& name : names) docs_test::write_file(host_inbox() / name, {0x41});

  start_app();
  if (HasFatalFailure()) return;
  open_dialog();
  if (HasFatalFailure()) return;
  const auto view = settled_dialog(names.size());
  ASSERT_TRUE(view) << "the dialog does not list the host's documents";
  std::vector<int> widths;
  for (const auto& row : view->rows)
    widths.push_back(docs_test::name_ink_width(view->picture, view->send, row));
  // As markup the first would be one bold "x" and the second an image; as text every
  // character is drawn.
  const int plain = widths[2];
  EXPECT_GT(plain, 2);
  EXPECT_GT(widths[0], 4 * plain) << widths[0] << " vs " << plain;
  EXPECT_GT(widths[1], 15 * plain) << widths[1] << " vs " << plain;
  if (HasFailure()) testing::keep_artefact(view->picture, "viewer_documents_names");
}

}  // namespace
}  // namespace ov::desktop

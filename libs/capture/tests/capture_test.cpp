/*
 * Exercises both capture back ends against a private 320 by 200 Xvfb server that each test starts
 * and selects with use(). It covers the error texts, which back end Capturer::create picks from
 * OV_CAPTURE and when it falls back, and real colours drawn with fill_root. It also covers the
 * shared-memory capturer's wait for damage, how long its pictures stay valid, and how each back
 * end reports a server that went away.
 */
#include "capture/capturer.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/testing.h"
#include "tests/support/xvfb.h"

namespace ov::capture {
namespace {

using ov::testing::Xvfb;

// Frame sizes and buffer lengths are checked against these two numbers, e.g. 320 * 200 * 4 =
// 256000 bytes.
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 200;

// Sets OV_CAPTURE (or unsets it) for one scope.
class CaptureEnv {
 public:
  // The destructor always unsets rather than restoring an earlier value, so after any scope
  // OV_CAPTURE is left unset whatever it held before.
  explicit CaptureEnv(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("OV_CAPTURE", value->c_str(), 1);
    } else {
      ::unsetenv("OV_CAPTURE");
    }
  }
  ~CaptureEnv() { ::unsetenv("OV_CAPTURE"); }
  CaptureEnv(const CaptureEnv&) = delete;
  CaptureEnv& operator=(const CaptureEnv&) = delete;
};

// Kept void because gtest's ASSERT macros may only be used in functions returning void; a failed
// draw ends this helper and marks the test failed.
void fill_root(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t w,
               std::uint16_t h, std::uint32_t rgb) {
  ASSERT_TRUE(ov::testing::fill_root(display, x, y, w, h, rgb));
}

// B, G, R of the pixel at (x, y).
std::uint32_t rgb_at(const CaptureFrame& frame, std::uint32_t x, std::uint32_t y) {
  // Four bytes per pixel, rows packed with no padding: for (10, 20) on a 320-wide frame the offset
  // is (20 * 320 + 10) * 4 = 25760, and the B, G, R bytes fold into 0xRRGGBB to match fill_root's
  // colours.
  const std::size_t at = (std::size_t{y} * frame.width + x) * 4;
  const ByteView pixels = *frame.data;
  return std::uint32_t{pixels[at + 2]} << 16 | std::uint32_t{pixels[at + 1]} << 8 | pixels[at];
}

// Each factory's display() must match word for word; debug() is streamed only to explain a failed
// row.
TEST(CaptureError, DisplayTexts) {
  const struct {
    CaptureError error;
    const char* text;
  } rows[] = {
      {CaptureError::init("x"), "捕获初始化失败: x"},
      {CaptureError::timeout(), "桌面无变化（超时，非错误）"},
      {CaptureError::access_lost("y"), "访问丢失（分辨率/全屏切换），已重建重试即可: y"},
      {CaptureError::capture("z"), "捕获失败: z"},
      {CaptureError::resolution_changed(), "分辨率切换（上层需重建编码器）"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.display(), row.text) << row.error.debug();
}

// The rows show the choice ignores case (GdI picks GDI) but is not trimmed (a leading space falls
// to the default), and empty, unknown and unset values give DXGI with a log line naming no
// setting; each creation logs exactly one line.
TEST(Capturer, BackendChoiceFollowsOvCapture) {
  Xvfb x(kWidth, kHeight);
  x.use();
  const struct {
    std::optional<std::string> value;
    bool gdi;
    const char* log;
  } rows[] = {
      {"gdi", true, "屏幕捕获后端：GDI（OV_CAPTURE=gdi） (GDI = X11 GetImage)"},
      {"GdI", true, "屏幕捕获后端：GDI（OV_CAPTURE=gdi） (GDI = X11 GetImage)"},
      {"DXGI", false, "屏幕捕获后端：DXGI（OV_CAPTURE=dxgi） (DXGI = X11 shared memory)"},
      {" gdi", false, "屏幕捕获后端：DXGI (DXGI = X11 shared memory)"},
      {"", false, "屏幕捕获后端：DXGI (DXGI = X11 shared memory)"},
      {"other", false, "屏幕捕获后端：DXGI (DXGI = X11 shared memory)"},
      {std::nullopt, false, "屏幕捕获后端：DXGI (DXGI = X11 shared memory)"},
  };
  for (const auto& row : rows) {
    const std::string label = row.value.value_or("<unset>");
    CaptureEnv env(row.value);
    ov::log::testing::Capture logs("ov_capture");
    auto made = Capturer::create(0);
    ASSERT_TRUE(made) << label << ": " << made.error().display();
    EXPECT_EQ((*made)->is_gdi(), row.gdi) << label;
    ASSERT_EQ(logs.texts().size(), 1U) << label;
    EXPECT_EQ(logs.texts()[0], row.log) << label;
    EXPECT_EQ((*made)->size(), std::pair(kWidth, kHeight)) << label;
    EXPECT_EQ((*made)->desktop_origin(), std::pair(0, 0)) << label;
  }
}

// An explicit dxgi request for output 1 fails with the shared-memory back end's own error, since
// it serves only output 0; when unset, that failure is logged and GDI is used, giving two log
// lines in that order.
TEST(Capturer, MissingOutputFallsBackOnlyWhenAutomatic) {
  Xvfb x(kWidth, kHeight);
  x.use();
  {
    CaptureEnv env("dxgi");
    auto made = Capturer::create(1);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), CaptureError::init("适配器上没有第 1 个显示输出"));
  }
  {
    CaptureEnv env(std::nullopt);
    ov::log::testing::Capture logs("ov_capture");
    auto made = Capturer::create(1);
    ASSERT_TRUE(made);
    EXPECT_TRUE((*made)->is_gdi());
    EXPECT_EQ(
        logs.texts(),
        (std::vector<std::string>{
            "DXGI 不可用（捕获初始化失败: 适配器上没有第 1 个显示输出），回退 GDI（Win7/兼容模式）"
            " (DXGI = X11 shared memory) (GDI = X11 GetImage)",
            "屏幕捕获后端：GDI (GDI = X11 GetImage)"}));
  }
}

// No server is expected on display :4999, so connecting fails and the error kind must be Init, not
// AccessLost.
TEST(Capturer, NoDisplayFailsWithInit) {
  ::setenv("DISPLAY", ":4999", 1);
  auto made = make_shm_capturer(0);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), CaptureError::Kind::Init);
  EXPECT_FALSE(screen_size());
}

TEST(Capturer, BothBackendsGrabSizeAndColours) {
  Xvfb x(kWidth, kHeight);
  x.use();
  // The rectangle covers x 10..39 and y 20..59, so (10, 20) and (39, 59) are its corners while
  // (40, 60) and (9, 20) lie just outside.
  fill_root(x.display(), 10, 20, 30, 40, 0xFF8040);
  ASSERT_EQ(screen_size(), std::pair(kWidth, kHeight));
  for (const bool gdi : {false, true}) {
    auto made = gdi ? make_copy_capturer() : make_shm_capturer(0);
    ASSERT_TRUE(made) << gdi << ": " << made.error().display();
    auto frame = (*made)->grab(100);
    ASSERT_TRUE(frame) << gdi << ": " << frame.error().display();
    EXPECT_EQ(frame->width, kWidth) << gdi;
    EXPECT_EQ(frame->height, kHeight) << gdi;
    ASSERT_EQ(frame->data->size(), std::size_t{kWidth} * kHeight * 4) << gdi;
    EXPECT_TRUE(frame->dirty) << gdi;
    EXPECT_EQ(rgb_at(*frame, 10, 20), 0xFF8040U) << gdi;
    EXPECT_EQ(rgb_at(*frame, 39, 59), 0xFF8040U) << gdi;
    EXPECT_NE(rgb_at(*frame, 40, 60), 0xFF8040U) << gdi;
    EXPECT_NE(rgb_at(*frame, 9, 20), 0xFF8040U) << gdi;
  }
}

TEST(ShmCapturer, WaitsForDamage) {
  Xvfb x(kWidth, kHeight);
  x.use();
  auto made = make_shm_capturer(0);
  ASSERT_TRUE(made) << made.error().display();
  Capturer& cap = **made;

  auto first = cap.grab(5000);  // delivers at once although nothing changed
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->dirty);

  // Nothing was drawn since, so the damage watch has nothing pending and this grab waits the full
  // 100 ms before returning Timeout.
  auto still = cap.grab(100);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error(), CaptureError::timeout());

  fill_root(x.display(), 0, 0, 8, 8, 0x00FF00);
  auto changed = cap.grab(5000);
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_TRUE(changed->dirty);
  EXPECT_EQ(rgb_at(*changed, 3, 3), 0x00FF00U);
  EXPECT_GE(changed->timestamp_ms, first->timestamp_ms);

  auto after = cap.grab(50);  // the change was taken by the last copy
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), CaptureError::timeout());

  fill_root(x.display(), 0, 0, 8, 8, 0x0000FF);  // the watch keeps working after the copy
  auto again = cap.grab(5000);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(rgb_at(*again, 3, 3), 0x0000FFU);
}

TEST(ShmCapturer, PicturesStayAsGrabbedWhileHeldAndOutliveTheCapturer) {
  Xvfb x(kWidth, kHeight);
  x.use();
  auto made = make_shm_capturer(0);
  ASSERT_TRUE(made) << made.error().display();
  // More pictures held at once than the capturer keeps segments for, some let go on the way
  // so that their segments are filled again: each one held shows its own screen.
  const std::uint32_t colours[] = {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0,
                                   0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF};
  // Fronts are dropped when i is 2, 5 and 8, so ten grabs end with seven held, more than the four
  // kept segments; dropped frames free segments that later grabs fill again.
  std::vector<std::pair<std::uint32_t, CaptureFrame>> held;
  for (std::size_t i = 0; i < std::size(colours); ++i) {
    fill_root(x.display(), 0, 0, kWidth, kHeight, colours[i]);
    auto frame = (*made)->grab(5000);
    ASSERT_TRUE(frame) << frame.error().display();
    held.emplace_back(colours[i], std::move(*frame));
    if (i % 3 == 2) held.erase(held.begin());
  }
  for (const auto& [colour, frame] : held) {
    EXPECT_EQ(rgb_at(frame, 5, 5), colour);
    EXPECT_EQ(rgb_at(frame, kWidth - 1, kHeight - 1), colour);
  }
  // Destroying the capturer detaches its segments from the server, yet each frame still shares its
  // mapping, so its pixels stay readable.
  made->reset();
  for (const auto& [colour, frame] : held) EXPECT_EQ(rgb_at(frame, 7, 9), colour);
}

// Owned through a pointer so the server can be stopped mid-test; logs are captured only after the
// stop, so the single record is the warning grab writes before its one rebuild.
TEST(ShmCapturer, LostServerIsAccessLostAndRebuildFails) {
  auto x = std::make_unique<Xvfb>(kWidth, kHeight);
  x->use();
  auto made = make_shm_capturer(0);
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE((*made)->grab(100));
  x->stop();
  ov::log::testing::Capture logs("ov_capture");
  auto grabbed = (*made)->grab(2000);
  ASSERT_FALSE(grabbed);
  // One rebuild is tried after the loss; with no server it fails and its error is returned.
  EXPECT_EQ(grabbed.error().kind(), CaptureError::Kind::Init) << grabbed.error().display();
  ASSERT_EQ(logs.records().size(), 1U);
  EXPECT_EQ(logs.records()[0].target, "ov_capture::dxgi");
  EXPECT_EQ(logs.records()[0].text,
            "DXGI 访问丢失（X 连接已断开），重建 Duplication (DXGI = X11 shared memory)");
}

// This back end is expected to report a vanished server as a plain Capture error rather than
// AccessLost.
TEST(CopyCapturer, LostServerIsCaptureError) {
  Xvfb x(kWidth, kHeight);
  x.use();
  auto made = make_copy_capturer();
  ASSERT_TRUE(made);
  x.stop();
  auto grabbed = (*made)->grab(100);
  ASSERT_FALSE(grabbed);
  EXPECT_EQ(grabbed.error().kind(), CaptureError::Kind::Capture);
}

// With an unchanged screen the copy back end answers Timeout a count of times that falls as the
// timeout grows before delivering a dirty repeat, and both rounds must show the same count.
TEST(CopyCapturer, UnchangedGrabsArePaced) {
  Xvfb x(kWidth, kHeight);
  x.use();
  const struct {
    std::uint32_t timeout_ms;
    int timeouts_before_delivery;
  } rows[] = {{0, 3}, {20, 2}, {100, 0}};
  for (const auto& row : rows) {
    auto made = make_copy_capturer();
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->grab(row.timeout_ms))
        << row.timeout_ms;  // first picture: no previous image
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < row.timeouts_before_delivery; ++i) {
        auto grabbed = (*made)->grab(row.timeout_ms);
        ASSERT_FALSE(grabbed) << row.timeout_ms << " round " << round << " grab " << i;
        EXPECT_EQ(grabbed.error(), CaptureError::timeout());
      }
      auto delivered = (*made)->grab(row.timeout_ms);
      ASSERT_TRUE(delivered) << row.timeout_ms << " round " << round;
      EXPECT_TRUE(delivered->dirty);
    }
    // A change delivers at once and restarts the count.
    fill_root(x.display(), 0, 0, 4, 4, 0x123456 + row.timeout_ms);
    auto changed = (*made)->grab(row.timeout_ms);
    ASSERT_TRUE(changed) << row.timeout_ms;
    // The colour differs per row (0x123456, 0x12346A, 0x1234BA) because the screen persists across
    // rows, so each row's fill is a real change.
    EXPECT_EQ(rgb_at(*changed, 1, 1), 0x123456U + row.timeout_ms);
  }
}

}  // namespace
}  // namespace ov::capture

// Video from a real in-process host to the real controller library over loopback: the host
// captures a private Xvfb screen, encodes it at the requested tier, and the test decodes what
// arrives and compares it with what it drew.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "codec/h264_decoder.h"
#include "log/testing.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/host_under_test.h"
#include "tests/support/scoped_state.h"
#include "tests/support/xvfb.h"

namespace ov::e2e {
namespace {

using session::SessionMessage;
using testsupport::HostUnderTest;
using testsupport::ScopedEnv;
using Clock = std::chrono::steady_clock;

/// Whether an Annex-B access unit holds a NAL unit of `type`.
bool has_nal(const Bytes& au, std::uint8_t type) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == type) return true;
  }
  return false;
}

std::uint32_t rgb_at(const codec::DecodedFrame& f, unsigned x, unsigned y) {
  const std::uint8_t* p = f.rgba.data() + (std::size_t{y} * f.width + x) * 4;
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

/// Whether two colours differ by at most `tolerance` in every channel.
bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) >
        tolerance) {
      return false;
    }
  }
  return true;
}

/// The controller's side of one session: the link, a decoder, and what came in.
class Viewer {
 public:
  Viewer(rt::Runtime& runtime, const HostUnderTest& host) : runtime_(runtime) {
    auto dialled = runtime.block_on(dial(host.endpoint(), host.access_code(), host.device_id()));
    if (!dialled) throw std::runtime_error(dialled.error().chain());
    link_.emplace(std::move(*dialled));
    reset_decoder();
  }

  std::uint32_t session_id() const { return link_->session_id(); }

  bool send(SessionMessage message) {
    auto sent = runtime_.block_on(controller::send_message(&*link_, std::move(message)));
    return sent.has_value();
  }
  void reset_decoder() {
    auto made = codec::H264Decoder::create();
    if (!made) throw std::runtime_error(made.error().display());
    decoder_.emplace(std::move(*made));
  }

  /// The next message within `limit`; nullopt when none came or the link failed.
  std::optional<SessionMessage> next(Clock::duration limit) {
    auto got = runtime_.block_on(next_message(&*link_, limit));
    if (!got) {
      link_failed_ = true;
      return std::nullopt;
    }
    if (*got) {
      if (const auto* bye = std::get_if<SessionMessage::Bye>(&(*got)->value)) bye_ = bye->reason;
    }
    return std::move(*got);
  }

  /// Reads until a Video decodes to a picture for which `accept` holds, or `limit` passes.
  /// With `fresh_sps`, the decoder starts over at every key frame carrying parameter sets
  /// (a replaced encoder begins a new stream).
  template <class Accept>
  std::optional<codec::DecodedFrame> picture_where(Accept accept, Clock::duration limit,
                                                   bool fresh_sps = false) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && !link_failed_) {
      auto message = next(std::chrono::duration_cast<Clock::duration>(until - Clock::now()));
      if (bye_) return std::nullopt;
      if (!message) continue;
      const auto* video = std::get_if<SessionMessage::Video>(&message->value);
      if (!video) continue;
      if (fresh_sps && has_nal(video->data, 7)) reset_decoder();
      auto decoded = decoder_->decode(video->data);
      if (!decoded) continue;
      for (auto& frame : *decoded) {
        last_size_ = fmt::format("{}x{}", frame.width, frame.height);
        if (accept(frame)) return std::move(frame);
      }
    }
    return std::nullopt;
  }

  /// The first Video within `limit`.
  std::optional<SessionMessage::Video> first_video(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto message = next(std::chrono::duration_cast<Clock::duration>(until - Clock::now()));
      if (link_failed_ || bye_) return std::nullopt;
      if (!message) continue;
      if (const auto* video = std::get_if<SessionMessage::Video>(&message->value)) return *video;
    }
    return std::nullopt;
  }

  /// The Bye reason, reading until it comes or `limit` passes.
  std::optional<std::string> bye_within(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!bye_ && Clock::now() < until && !link_failed_) {
      (void)next(std::chrono::duration_cast<Clock::duration>(until - Clock::now()));
    }
    return bye_;
  }

  /// Counts the Video messages that arrive within `limit`.
  int videos_within(Clock::duration limit) {
    int n = 0;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && !link_failed_) {
      auto message = next(std::chrono::duration_cast<Clock::duration>(until - Clock::now()));
      if (message && std::get_if<SessionMessage::Video>(&message->value)) ++n;
    }
    return n;
  }

  bool decode(const Bytes& au, std::optional<codec::DecodedFrame>& out) {
    auto decoded = decoder_->decode(au);
    if (!decoded) return false;
    if (!decoded->empty()) out = std::move(decoded->back());
    return true;
  }

  const std::string& last_size() const { return last_size_; }
  /// The reason of a Bye seen while reading, if one came.
  const std::optional<std::string>& bye() const { return bye_; }
  controller::SessionLink& link() { return *link_; }

 private:
  rt::Runtime& runtime_;
  std::optional<controller::SessionLink> link_;
  std::optional<codec::H264Decoder> decoder_;
  std::optional<std::string> bye_;
  std::string last_size_ = "none";
  bool link_failed_ = false;
};

// The drawing: four vertical bars across the screen and one square.
constexpr std::uint32_t kScreenW = 1365;
constexpr std::uint32_t kScreenH = 768;
constexpr std::uint32_t kBars[4] = {0xc03020, 0x20a040, 0x3050c0, 0xe0e0e0};
constexpr std::uint16_t kBarW = 341;  // the last bar runs to the right edge
constexpr std::uint32_t kSquare = 0xf0f000;
constexpr std::uint16_t kSide = 64;

std::uint32_t bar_at(unsigned x) { return kBars[std::min(x / kBarW, 3u)]; }

bool draw_bars(const testing::Xvfb& x) {
  for (std::uint16_t i = 0; i < 4; ++i) {
    const std::uint16_t w = i == 3 ? static_cast<std::uint16_t>(kScreenW - 3 * kBarW) : kBarW;
    if (!testing::fill_root(x.display(), static_cast<std::int16_t>(i * kBarW), 0, w, kScreenH,
                            kBars[i])) {
      return false;
    }
  }
  return true;
}

/// Whether the decoded picture shows the square with its top-left corner at (x0, y0), its
/// edges found within ±2 px on the row and column through its middle.
bool square_at(const codec::DecodedFrame& f, unsigned x0, unsigned y0) {
  const unsigned mid_y = y0 + kSide / 2;
  const unsigned mid_x = x0 + kSide / 2;
  auto inside = [&](unsigned x, unsigned y) {
    return x < f.width && y < f.height && near(rgb_at(f, x, y), kSquare, 40);
  };
  if (!inside(mid_x, mid_y)) return false;
  unsigned left = mid_x, right = mid_x, top = mid_y, bottom = mid_y;
  while (left > 0 && inside(left - 1, mid_y)) --left;
  while (inside(right + 1, mid_y)) ++right;
  while (top > 0 && inside(mid_x, top - 1)) --top;
  while (inside(mid_x, bottom + 1)) ++bottom;
  auto close = [](unsigned got, unsigned want) { return got + 2 >= want && got <= want + 2; };
  return close(left, x0) && close(right, x0 + kSide - 1) && close(top, y0) &&
         close(bottom, y0 + kSide - 1);
}

struct BackendCase {
  const char* name;
  const char* encoder_env;  // OV_ENCODER, nullptr = unset
  const char* capture_env;  // OV_CAPTURE
  const char* encoder_name;
  const char* capture_name;
  // What the log lines add about what really runs behind the kept labels.
  const char* encoder_note;
  const char* capture_note;
};

constexpr BackendCase kBackendCases[] = {
    {"default", nullptr, nullptr, "mf", "DXGI", " (mf = x264)", " (DXGI = X11 shared memory)"},
    {"soft encoder", "soft", nullptr, "openh264", "DXGI", "", " (DXGI = X11 shared memory)"},
    {"copy capture", nullptr, "gdi", "mf", "GDI", " (mf = x264)", " (GDI = X11 GetImage)"},
};

TEST(StreamE2eTest, DrawnScreenArrivesDecodedAndFollowsChanges) {
  for (const BackendCase& row : kBackendCases) {
    SCOPED_TRACE(row.name);
    // The environment is set before any thread of the run exists.
    ScopedEnv encoder("OV_ENCODER", row.encoder_env);
    ScopedEnv capture("OV_CAPTURE", row.capture_env);
    testing::Xvfb x(kScreenW, kScreenH);
    x.use();
    ASSERT_TRUE(draw_bars(x));
    ASSERT_TRUE(testing::fill_root(x.display(), 400, 300, kSide, kSide, kSquare));
    log::testing::Capture log("ov_host");
    rt::Runtime runtime({.worker_threads = 4});
    HostUnderTest host(runtime);
    Viewer viewer(runtime, host);

    // The still screen's picture comes at once, as a key frame with its parameter sets: not
    // after a change or the next key interval. How soon (due within 500 ms) is a figure of
    // bench_stream_starts ("first picture"); a loaded machine takes longer.
    ASSERT_TRUE(viewer.send(SessionMessage{SessionMessage::StreamStart{30, 1}}));
    auto first = viewer.first_video(kWait);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->keyframe);
    EXPECT_TRUE(has_nal(first->data, 7)) << "the first access unit carries an SPS";
    EXPECT_TRUE(log.contains(
        fmt::format("后端 {}，进程内唯一活跃实例）{}", row.capture_name, row.capture_note)));
    const std::string encoder_start =
        fmt::format("会话 {} 编码器：{} 编码", viewer.session_id(), row.encoder_name);
    const auto texts = log.texts();
    const auto encoder_line = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.starts_with(encoder_start);
    });
    ASSERT_NE(encoder_line, texts.end()) << encoder_start;
    EXPECT_TRUE(encoder_line->ends_with(fmt::format("）{}", row.encoder_note))) << *encoder_line;

    std::optional<codec::DecodedFrame> picture;
    ASSERT_TRUE(viewer.decode(first->data, picture));
    if (!picture)
      picture = viewer.picture_where([](const codec::DecodedFrame&) { return true; }, kWait);
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width, 1364u);
    ASSERT_EQ(picture->height, 768u);
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned x_mid = i * kBarW + kBarW / 2;
      EXPECT_TRUE(near(rgb_at(*picture, x_mid, 100), kBars[i], 10))
          << "bar " << i << ": " << std::hex << rgb_at(*picture, x_mid, 100);
    }
    EXPECT_TRUE(square_at(*picture, 400, 300));

    // The square moves; the decoded video follows (how soon is bench_glass's figure).
    ASSERT_TRUE(testing::fill_root(x.display(), 400, 300, kSide, kSide, bar_at(400)));
    ASSERT_TRUE(testing::fill_root(x.display(), 760, 420, kSide, kSide, kSquare));
    auto moved = viewer.picture_where(
        [](const codec::DecodedFrame& f) {
          return square_at(f, 760, 420) && !square_at(f, 400, 300);
        },
        kWait);
    EXPECT_TRUE(moved.has_value()) << "no decoded picture shows the moved square";
  }
}

struct TierCase {
  std::uint8_t level;
  const char* label;
  std::uint32_t kbps;
  std::uint32_t width;
  std::uint32_t height;
  const char* edge;
};

TEST(StreamE2eTest, EachQualityLevelStreamsAtItsTiersSize) {
  testing::Xvfb x(2600, 1400);
  x.use();
  ASSERT_TRUE(testing::fill_root(x.display(), 0, 0, 2600, 1400, 0x406080));
  ASSERT_TRUE(testing::fill_root(x.display(), 1000, 500, 200, 200, 0xe0e020));
  log::testing::Capture log("ov_host");
  rt::Runtime runtime({.worker_threads = 4});
  HostUnderTest host(runtime);
  const std::uint32_t top_kbps = std::max<std::uint32_t>(12000, host.state()->bitrate_kbps());

  const TierCase tiers[] = {
      {0, "流畅", 2000, 1280, 688, "Some(1280)"},  {1, "均衡", 5000, 1920, 1032, "Some(1920)"},
      {2, "高清", 8000, 2560, 1378, "Some(2560)"}, {3, "原画", top_kbps, 2600, 1400, "None"},
      {7, "均衡", 5000, 1920, 1032, "Some(1920)"},
  };
  for (const TierCase& row : tiers) {
    SCOPED_TRACE(::testing::Message() << "level " << int{row.level});
    // A session of its own per level; all of them share the run's one capture thread.
    Viewer viewer(runtime, host);
    ASSERT_TRUE(viewer.send(SessionMessage{SessionMessage::StreamStart{30, row.level}}));
    EXPECT_TRUE(log.wait_for(
        fmt::format("会话 {} 开流：档={} 30fps {}kbps max_edge={}（原生捕获，不改桌面分辨率）",
                    viewer.session_id(), row.label, row.kbps, row.edge),
        kWait));
    auto picture = viewer.picture_where([](const codec::DecodedFrame&) { return true; }, kWait);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, row.width);
    EXPECT_EQ(picture->height, row.height);
  }
}

TEST(StreamE2eTest, RestartingAndStoppingKeepTheLink) {
  testing::Xvfb x(1600, 900);
  x.use();
  ASSERT_TRUE(testing::fill_root(x.display(), 0, 0, 1600, 900, 0x406080));
  log::testing::Capture log("ov_host");
  rt::Runtime runtime({.worker_threads = 4});
  HostUnderTest host(runtime);
  Viewer viewer(runtime, host);
  const std::uint32_t id = viewer.session_id();
  const std::string yielded = fmt::format("会话 {} 编码线程让出", id);

  ASSERT_TRUE(viewer.send(SessionMessage{SessionMessage::StreamStart{30, 3}}));
  auto full = viewer.picture_where([](const codec::DecodedFrame&) { return true; }, kWait);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->width, 1600u);

  // A second StreamStart: the first encoder thread yields (sending nothing), the new one
  // streams at the new tier on the same link.
  ASSERT_TRUE(viewer.send(SessionMessage{SessionMessage::StreamStart{30, 0}}));
  EXPECT_TRUE(log.wait_for(yielded, kWait));
  auto scaled = viewer.picture_where(
      [](const codec::DecodedFrame& f) { return f.width == 1280 && f.height == 720; }, kWait, true);
  EXPECT_FALSE(viewer.bye().has_value()) << *viewer.bye();
  ASSERT_TRUE(scaled.has_value()) << "last decoded size " << viewer.last_size();
  EXPECT_FALSE(log.contains(fmt::format("会话 {} 捕获流中断", id)));

  // StreamStop: the stream yields, the capture thread lets the capturer go, the link stays.
  ASSERT_TRUE(viewer.send(SessionMessage{SessionMessage::StreamStop{}}));
  EXPECT_TRUE(log.wait_for(fmt::format("会话 {} 请求停流", id), kWait));
  EXPECT_TRUE(log.wait_for("无流订阅者，释放 DesktopDuplication", kWait));
  EXPECT_TRUE(eventually([&] { return count_containing(log, yielded) == 2; }));
  viewer.videos_within(2s);  // a frame already on its way, however busy the machine
  EXPECT_EQ(viewer.videos_within(400ms), 0);
  EXPECT_FALSE(viewer.bye().has_value()) << *viewer.bye();
  auto echoed = runtime.block_on(echo(&viewer.link(), "still here"));
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(*echoed, host_echo(host.device_id(), "still here"));

  // StreamStart after StreamStop streams again without a new handshake.
  ASSERT_TRUE(viewer.send(SessionMessage{SessionMessage::StreamStart{30, 1}}));
  auto again = viewer.picture_where([](const codec::DecodedFrame&) { return true; }, kWait, true);
  EXPECT_TRUE(again.has_value());
}

TEST(StreamE2eTest, LosingTheScreenEndsTheStreamWithBye) {
  testing::Xvfb x(640, 480);
  x.use();
  ASSERT_TRUE(testing::fill_root(x.display(), 0, 0, 640, 480, 0x208040));
  log::testing::Capture log("ov_host");
  rt::Runtime runtime({.worker_threads = 4});
  HostUnderTest host(runtime);
  Viewer viewer(runtime, host);

  ASSERT_TRUE(viewer.send(SessionMessage{SessionMessage::StreamStart{30, 1}}));
  ASSERT_TRUE(viewer.first_video(kWait).has_value());
  x.stop();
  EXPECT_EQ(viewer.bye_within(kWait), std::optional<std::string>("capture-stopped"));
  EXPECT_TRUE(log.contains(fmt::format("会话 {} 捕获失败：捕获失败: ", viewer.session_id())));
  EXPECT_TRUE(
      log.wait_for(fmt::format("会话 {} 捕获流中断，编码线程退出", viewer.session_id()), kWait));
}

}  // namespace
}  // namespace ov::e2e

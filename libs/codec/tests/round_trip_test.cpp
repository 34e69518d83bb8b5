/*
 * Tests the H.264 encoders and decoder end to end: which backend the `OV_ENCODER` variable and the
 * picture size select, encode/decode round trips that must keep the colours and exact sizes, and
 * how the decoder handles parameter sets, garbage, malformed streams, recycled buffers and the
 * warm-up stream. It also tests key-frame cadence, size limits and the page-fault cost of a first
 * decode. `EncoderEnv` must be in scope before `H264Encoder::create`, because the tests expect the
 * backend to follow the variable as it is when the encoder is made. `quadrants` and `text_screen`
 * build the source pictures, and `expect_quadrants` samples the decoded RGBA.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/annex_b.h"
#include "codec/h264_decoder.h"
#include "codec/h264_encoder.h"
#include "codec/warm_up_stream.h"
#include "log/testing.h"

namespace ov::codec {
namespace {

// Sets or clears OV_ENCODER for one scope.
class EncoderEnv {
 public:
  // `setenv` overwrites any earlier value. `nullopt` removes the variable, so the default backend
  // is tested whatever the outer environment holds.
  explicit EncoderEnv(std::optional<std::string> value) {
    if (value) {
      ::setenv("OV_ENCODER", value->c_str(), 1);
    } else {
      ::unsetenv("OV_ENCODER");
    }
  }
  // Restores nothing: once the scope ends, the variable is unset whatever it was before.
  ~EncoderEnv() { ::unsetenv("OV_ENCODER"); }
  // Not copyable, so one object owns each scope and the variable is cleared once.
  EncoderEnv(const EncoderEnv&) = delete;
  EncoderEnv& operator=(const EncoderEnv&) = delete;
};

struct Rgb {
  std::uint8_t r, g, b;
};

// Labels test rows, e.g. {128, 96} gives "128x96".
struct StreamSize {
  unsigned w, h;
  std::string label() const { return std::to_string(w) + "x" + std::to_string(h); }
};

// Four flat quadrants: red, green, blue, grey; `row_bytes` may exceed width × 4.
Bytes quadrants(unsigned w, unsigned h, std::size_t row_bytes) {
  // Indexed as row half × 2 + column half: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
  // `expect_quadrants` uses the same order.
  const Rgb colours[4] = {{200, 40, 40}, {40, 180, 60}, {50, 60, 200}, {128, 128, 128}};
  // Zero-filled, so any padding past `w` × 4 in each row stays 0.
  Bytes out(row_bytes * h, 0);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      // Example with w=128, h=96: pixel (100, 10) has y < 48 and x ≥ 64, which gives index 1, the
      // second colour.
      const Rgb c = colours[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
      // Rows advance by `row_bytes`, not `w` × 4, so padded rows such as 101 × 4 land where the
      // encoder's stride expects them.
      std::uint8_t* p = &out[y * row_bytes + x * 4];
      // Written in B, G, R, A order while decoded frames are read as R, G, B, A, so the round trip
      // also checks the channel order.
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  }
  return out;
}

// Samples one pixel near the centre of each quadrant. For 128×96 that is x 32 or 96 and y 24 or
// 72, well away from edges blurred by coding.
void expect_quadrants(const DecodedFrame& frame, const std::string& label) {
  const Rgb colours[4] = {{200, 40, 40}, {40, 180, 60}, {50, 60, 200}, {128, 128, 128}};
  const unsigned xs[2] = {frame.width / 4, frame.width * 3 / 4};
  const unsigned ys[2] = {frame.height / 4, frame.height * 3 / 4};
  for (int q = 0; q < 4; ++q) {
    // Assumes decoded rows are packed at exactly `width` × 4 bytes.
    const std::uint8_t* p = &frame.rgba[(std::size_t{ys[q / 2]} * frame.width + xs[q % 2]) * 4];
    // A tolerance of 12 per channel absorbs lossy coding and colour conversion; alpha must be
    // exactly 255.
    EXPECT_NEAR(p[0], colours[q].r, 12) << label << " quadrant " << q;
    EXPECT_NEAR(p[1], colours[q].g, 12) << label << " quadrant " << q;
    EXPECT_NEAR(p[2], colours[q].b, 12) << label << " quadrant " << q;
    EXPECT_EQ(p[3], 255) << label;
  }
}

TEST(BackendChoice, FollowsEnvironmentAndSize) {
  struct Row {
    std::optional<std::string> env;
    unsigned w, h;
    const char* backend;
    unsigned even_w;
  };
  // Unset picks "mf". "soft" matches in any letter case, while "soft " with a trailing space and
  // the unknown "hard" fall back to "mf". Width 15 is below the system encoder's minimum, so
  // openh264 runs, and widths round down to even (15→14, 65→64).
  const Row rows[] = {
      {std::nullopt, 64, 48, "mf", 64},
      {"soft", 64, 48, "openh264", 64},
      {"SOFT", 64, 48, "openh264", 64},
      {"Soft", 64, 48, "openh264", 64},
      {"soft ", 64, 48, "mf", 64},
      {"hard", 65, 49, "mf", 64},
      {std::nullopt, 15, 480, "openh264", 14},
  };
  for (const auto& row : rows) {
    // Built inside the loop, so each row gets its own variable and its own log capture, both torn
    // down at the end of the iteration.
    const EncoderEnv env(row.env);
    const log::testing::Capture capture("ov_codec");
    auto encoder = H264Encoder::create(row.w, row.h, 1000, 30.0f);
    ASSERT_TRUE(encoder) << row.env.value_or("<unset>");
    EXPECT_EQ(encoder->backend_name(), row.backend) << row.env.value_or("<unset>") << " " << row.w;
    EXPECT_EQ(encoder->width(), row.even_w);
    // The label stays; what really runs behind it is named beside it.
    const bool system = std::string_view(row.backend) == "mf";
    EXPECT_EQ(encoder->backend_real_name(), system ? "x264" : "openh264");
    EXPECT_EQ(capture.contains("codec_api=true (MF = x264)"), system)
        << row.env.value_or("<unset>");
  }
}

// 15 pixels wide is refused by the system factory, so creation falls back to openh264. The log
// must carry both the fallback warning with the factory's error and the ready line at the even
// size 14x480.
TEST(BackendChoice, TooSmallForSystemEncoderWarnsAndFallsBack) {
  const EncoderEnv env(std::nullopt);
  const log::testing::Capture capture("ov_codec");
  auto encoder = H264Encoder::create(15, 480, 500, 30.0f);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->backend_name(), "openh264");
  EXPECT_TRUE(capture.contains(
      "MF 硬编不可用，回退 openh264：编码器错误: 分辨率过小，无法硬编 (MF = x264)"));
  EXPECT_TRUE(capture.contains("H264(openh264) 编码器就绪: 14x480@500kbps max_fps=30"));
}

TEST(RoundTrip, BothBackendsDecodeBackToTheColours) {
  for (const char* choice : {"mf", "soft"}) {
    // "soft" sets the variable, while "mf" leaves it unset so the default backend runs.
    const EncoderEnv env(std::string(choice) == "soft" ? std::optional<std::string>("soft")
                                                       : std::nullopt);
    auto encoder = H264Encoder::create(128, 96, 2000, 30.0f);
    ASSERT_TRUE(encoder) << choice;
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder);
    const Bytes picture = quadrants(128, 96, 128 * 4);
    int decoded = 0;
    // Ten pictures at 33 ms steps (0 … 297). A key frame is forced at picture 6, and picture 0 is
    // a key frame without being asked.
    for (std::uint64_t i = 0; i < 10; ++i) {
      if (i == 6) encoder->force_keyframe();
      auto packets = encoder->encode(picture, i * 33);
      ASSERT_TRUE(packets) << choice << " " << packets.error().display();
      for (const auto& packet : *packets) {
        // The caller's time stamp must come back on every packet unchanged.
        EXPECT_EQ(packet.timestamp_ms, i * 33);
        if (i == 0 || i == 6) {
          EXPECT_TRUE(packet.key) << choice << " picture " << i;
          // Key packets must carry an SPS (NAL type 7) so a receiver can start decoding there.
          EXPECT_TRUE(contains_nal(packet.data, 7)) << choice << " picture " << i;
        }
        auto frames = decoder->decode(packet.data);
        ASSERT_TRUE(frames) << choice << " " << frames.error().display();
        for (const auto& frame : *frames) {
          ASSERT_EQ(frame.width, 128u);
          ASSERT_EQ(frame.height, 96u);
          ASSERT_EQ(frame.rgba.size(), 128u * 96 * 4);
          expect_quadrants(frame, choice);
          ++decoded;
        }
      }
    }
    // Accepts up to two of the ten pictures not coming out of the decoder.
    EXPECT_GE(decoded, 8) << choice;
  }
}

TEST(RoundTrip, OddSizeIsCroppedToEvenWithoutShear) {
  const EncoderEnv env(std::nullopt);
  auto encoder = H264Encoder::create(101, 67, 2000, 30.0f);
  ASSERT_TRUE(encoder);
  ASSERT_EQ(encoder->width(), 100u);
  ASSERT_EQ(encoder->height(), 66u);
  // The source keeps its odd row length; quadrants of the cropped 100×66 area.
  const Bytes picture = quadrants(100, 66, 101 * 4);
  auto packets = encoder->encode(picture, 0, 101 * 4);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  auto frames = decoder->decode(packets->front().data);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(frames->front().width, 100u);
  EXPECT_EQ(frames->front().height, 66u);
  expect_quadrants(frames->front(), "odd");
}

// 1080 is not a multiple of 16, yet the frame must be exactly 1920 × 1080 × 4 = 8,294,400 bytes,
// with no rows kept from the coded height.
TEST(RoundTrip, FullHdPictureHasExactSize) {
  const EncoderEnv env(std::nullopt);
  auto encoder = H264Encoder::create(1920, 1080, 4000, 30.0f);
  ASSERT_TRUE(encoder);
  auto packets = encoder->encode(quadrants(1920, 1080, 1920 * 4), 7);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  auto frames = decoder->decode(packets->front().data);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(frames->front().rgba.size(), 8'294'400u);
  expect_quadrants(frames->front(), "1080p");
}

TEST(Decoder, ParameterSetsAloneGiveNoPicture) {
  const EncoderEnv env(std::nullopt);
  auto encoder = H264Encoder::create(64, 48, 1000, 30.0f);
  ASSERT_TRUE(encoder);
  auto packets = encoder->encode(quadrants(64, 48, 64 * 4), 0);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  const Bytes& data = packets->front().data;
  // Split before the first unit that is neither SPS nor PPS.
  std::size_t split = 0;
  // Scans for a 3-byte start code 00 00 01. The low 5 bits of the next byte give the NAL type,
  // where 7 is SPS and 8 is PPS.
  for (std::size_t i = 0; i + 4 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const int type = data[i + 3] & 0x1f;
      if (type != 7 && type != 8) {
        // A zero just before the match means a 4-byte start code, so the split moves back one byte
        // to keep it whole with the picture part.
        split = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
        break;
      }
    }
  }
  // A split above 0 proves the parameter sets come before the first other unit.
  ASSERT_GT(split, 0u);
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  auto headers = decoder->decode(ByteView(data).first(split));
  ASSERT_TRUE(headers);
  // Parameter sets alone yield no frame. The decoder must keep them, because the second call
  // carries only the picture.
  EXPECT_TRUE(headers->empty());
  auto picture = decoder->decode(ByteView(data).subspan(split));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->size(), 1u);
}

// A receiver hands each picture back: the next one is written into the same memory, and a
// stream that changes size (a new encoder) still gets pictures of exactly its size.
TEST(Decoder, RecycledBufferTakesTheNextPictureOfAnySize) {
  const EncoderEnv env(std::nullopt);
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  // One decoder serves all three sizes, including a larger and then a smaller stream, so recycled
  // buffers must be resized to each new picture.
  for (const StreamSize row : {StreamSize{128, 96}, StreamSize{2048, 1152}, StreamSize{64, 48}}) {
    const std::string label = row.label();
    auto encoder = H264Encoder::create(row.w, row.h, 2000, 30.0f);
    ASSERT_TRUE(encoder) << label;
    const Bytes picture = quadrants(row.w, row.h, std::size_t{row.w} * 4);
    // Reset for each size, so the first picture after a size change is not compared.
    const std::uint8_t* previous = nullptr;
    for (std::uint64_t i = 0; i < 3; ++i) {
      auto packets = encoder->encode(picture, i * 33);
      ASSERT_TRUE(packets) << label;
      ASSERT_EQ(packets->size(), 1u) << label;
      auto frames = decoder->decode(packets->front().data);
      ASSERT_TRUE(frames) << label << " " << frames.error().display();
      ASSERT_EQ(frames->size(), 1u) << label;
      DecodedFrame& frame = frames->front();
      ASSERT_EQ(frame.rgba.size(), std::size_t{row.w} * row.h * 4) << label;
      expect_quadrants(frame, label);
      // From the second picture of each size on, the frame must reuse the memory handed back by
      // `recycle`. The pointer is only compared, never read.
      if (previous != nullptr) {
        EXPECT_EQ(frame.rgba.data(), previous) << label << " picture " << i;
      }
      previous = frame.rgba.data();
      decoder->recycle(std::move(frame));
    }
  }
}

// Garbage may be refused with a Decode error or simply yield no frame; both are accepted. A valid
// picture afterwards must then decode, so neither outcome may leave the decoder unusable.
TEST(Decoder, GarbageIsAnErrorAndTheDecoderRecovers) {
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  const Bytes garbage = {0, 0, 0, 1, 0x65, 0xff, 0x13, 0x37, 0x00, 0x42};
  auto result = decoder->decode(garbage);
  if (!result) {
    EXPECT_EQ(result.error().kind(), CodecError::Kind::Decode);
    EXPECT_TRUE(result.error().display().starts_with("解码器错误: 解码失败: "))
        << result.error().display();
  } else {
    EXPECT_TRUE(result->empty());
  }
  const EncoderEnv env(std::nullopt);
  auto encoder = H264Encoder::create(64, 48, 1000, 30.0f);
  ASSERT_TRUE(encoder);
  auto packets = encoder->encode(quadrants(64, 48, 64 * 4), 0);
  ASSERT_TRUE(packets);
  auto frames = decoder->decode(packets->front().data);
  ASSERT_TRUE(frames) << frames.error().display();
  EXPECT_EQ(frames->size(), 1u);
}

// Two access units a fuzzer made: the second one's sequence header gives OpenH264 a picture
// zero pixels wide. That is a decode error, never a picture without pixels.
TEST(Decoder, AZeroWidthPictureIsAnErrorNotAPicture) {
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  Bytes first = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x28, 0x04, 0x16, 0x80, 0x78,
                 0x02, 0x27, 0xe5, 0x40, 0x00, 0x00, 0x00, 0x01, 0x68, 0x00, 0x80, 0x02,
                 0x03, 0x8f, 0x20, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x80, 0x04};
  first.push_back(0xa2);
  first.insert(first.end(), 8159, 0x72);
  first.push_back(0x78);
  const Bytes second = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0c, 0xda, 0xfe, 0x25, 0xa1,
                        0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x3c, 0x8f, 0x14,
                        0x2a, 0xa0, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80, 0x00, 0x00,
                        0x00, 0x01, 0x65, 0x88, 0x84, 0x06, 0xa8, 0x98, 0x38, 0x00, 0x0e, 0xd5,
                        0x00, 0x00, 0xb4, 0x77, 0x27, 0x5d};
  // At least one of the two units must be refused. Any frame that does come out must have non-zero
  // size and packed RGBA.
  bool refused = false;
  const Bytes* units[] = {&first, &second};
  for (const Bytes* unit : units) {
    auto frames = decoder->decode(*unit);
    if (!frames) {
      refused = true;
      EXPECT_EQ(frames.error().kind(), CodecError::Kind::Decode);
      // Keeps going after a refusal, so the second unit still reaches the same decoder.
      continue;
    }
    for (const auto& frame : *frames) {
      EXPECT_GT(frame.width, 0u);
      EXPECT_GT(frame.height, 0u);
      EXPECT_EQ(frame.rgba.size(), std::size_t{frame.width} * frame.height * 4);
    }
  }
  EXPECT_TRUE(refused);
}

TEST(Encoder, ShortPictureBufferIsRefused) {
  for (const char* choice : {"hard", "soft"}) {
    const EncoderEnv env(std::string{choice});
    auto encoder = H264Encoder::create(64, 48, 1000, 30.0f);
    ASSERT_TRUE(encoder);
    // One byte short of 64 × 48 × 4 = 12,288. The next encode of a full picture must then succeed,
    // so a refusal leaves the encoder usable.
    auto packets = encoder->encode(Bytes(64 * 48 * 4 - 1, 0), 0);
    ASSERT_FALSE(packets) << choice;
    EXPECT_TRUE(packets.error().text().starts_with("编码失败: ")) << packets.error().text();
    EXPECT_TRUE(encoder->encode(quadrants(64, 48, 64 * 4), 1)) << choice;
  }
}

// A screen full of text-like strokes, shifted by `shift` pixels (a scroll).
Bytes text_screen(unsigned w, unsigned h, unsigned shift) {
  // Background 0xF0 in all four bytes, alpha included. Ink overwrites only the first three bytes
  // with 20.
  Bytes out(std::size_t{w} * h * 4, 0xF0);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      // Cells are 12 × 20 pixels. `shift` moves the rows so each call scrolls the content
      // vertically, and the ink bits come from a pseudo-random pattern keyed by the cell number.
      const unsigned cell = ((y + shift) / 20) * 977u + x / 12;
      const unsigned gx = x % 12, gy = (y + shift) % 20;
      // Ink stays inside gx 2–9 and gy 4–15, leaving blank gaps between cells like spacing between
      // letters.
      const bool ink =
          gy > 3 && gy < 16 && gx > 1 && gx < 10 && (((cell * 2654435761u) >> (gx + gy % 7)) & 1u);
      if (ink) std::fill_n(out.begin() + (std::size_t{y} * w + x) * 4, 3, std::uint8_t{20});
    }
  }
  return out;
}

// A scrolling screen streamed the way the host streams it: a picture that gives nothing asks
// for a key frame next. The software encoder must give out every picture: rate-control skips
// there turn the stream into key frames only, each followed by a skip, and a screen that
// then stands still would never show its last change.
TEST(SoftwareEncoder, GivesOutEveryPictureOfABusyStream) {
  EncoderEnv env("soft");
  constexpr unsigned kW = 1920, kH = 1080;
  auto encoder = H264Encoder::create(kW, kH, 5000, 30.0f);
  ASSERT_TRUE(encoder) << encoder.error().display();
  // Mirrors the host loop: an empty result asks for a key frame before the next picture.
  bool key_pending = true;
  for (unsigned n = 0; n < 6; ++n) {
    if (key_pending) encoder->force_keyframe();
    auto packets = encoder->encode(text_screen(kW, kH, n * 3), std::uint64_t{n} * 33);
    ASSERT_TRUE(packets) << packets.error().display();
    EXPECT_FALSE(packets->empty()) << "picture " << n << " was skipped";
    key_pending = packets->empty();
  }
}

// A 3840×2160 screen of noise at the top tier's rates: rate control alone makes key frames
// larger than a link frame carries. Every access unit must fit, the stream must start with a
// key frame and keep its pictures, and each unit must decode to the full size in order.
TEST(SoftwareEncoder, KeepsEveryAccessUnitOfA4kNoiseScreenUnderTheLimit) {
  EncoderEnv env("soft");
  constexpr unsigned kW = 3840, kH = 2160;
  // A fixed seed makes the noise the same on every run. The 33,177,600-byte picture is a multiple
  // of 8, so each 8-byte write fits.
  std::mt19937_64 random(7);
  std::vector<Bytes> noise(2, Bytes(std::size_t{kW} * kH * 4));
  for (auto& picture : noise) {
    for (std::size_t i = 0; i < picture.size(); i += 8) {
      const std::uint64_t bits = random();
      std::memcpy(picture.data() + i, &bits, 8);
    }
  }
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  for (const std::uint32_t kbps : {12000u, 80000u}) {
    auto encoder = H264Encoder::create(kW, kH, kbps, 30.0f);
    ASSERT_TRUE(encoder) << encoder.error().display();
    ASSERT_EQ(encoder->backend_name(), "openh264");
    for (unsigned n = 0; n < 3; ++n) {
      // Pictures use noise 0, 1, then 0 again with a forced key frame, so two key frames are
      // measured against the limit at each rate.
      if (n == 2) encoder->force_keyframe();
      auto packets = encoder->encode(noise[n % noise.size()], std::uint64_t{n} * 33);
      ASSERT_TRUE(packets) << kbps << " picture " << n << ": " << packets.error().display();
      ASSERT_EQ(packets->size(), 1u) << kbps << " picture " << n;
      const EncodedPacket& unit = packets->front();
      EXPECT_LE(unit.data.size(), kMaxAccessUnitBytes) << kbps << " picture " << n;
      if (n == 0 || n == 2) {
        EXPECT_TRUE(unit.key) << kbps << " picture " << n;
      }
      auto frames = decoder->decode(unit.data);
      ASSERT_TRUE(frames) << kbps << " picture " << n << ": " << frames.error().display();
      ASSERT_EQ(frames->size(), 1u) << kbps << " picture " << n;
      EXPECT_EQ(frames->front().width, kW);
      EXPECT_EQ(frames->front().height, kH);
      // Handed back so the next 4K picture reuses the buffer instead of allocating 33 MB again.
      decoder->recycle(std::move(frames->front()));
    }
  }
}

TEST(WarmUpStream, DecodesToOneGreyPictureOfItsSize) {
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  for (const StreamSize row : {StreamSize{1920, 1080}, StreamSize{64, 48}, StreamSize{100, 66},
                               StreamSize{16, 16}, StreamSize{1280, 720}}) {
    const std::string label = row.label();
    auto frames = decoder->decode(warm_up_stream(row.w, row.h));
    ASSERT_TRUE(frames) << label << " " << frames.error().display();
    ASSERT_EQ(frames->size(), 1u) << label;
    const DecodedFrame& frame = frames->front();
    ASSERT_EQ(frame.width, row.w) << label;
    ASSERT_EQ(frame.height, row.h) << label;
    // Y 128, U and V 128: (128 − 16) × 1.1643835 = 130.4 in every channel.
    const std::array<std::uint8_t, 4> grey = {130, 130, 130, 255};
    for (std::size_t i = 0; i < frame.rgba.size(); i += 4) {
      ASSERT_TRUE(
          std::equal(grey.begin(), grey.end(), frame.rgba.begin() + static_cast<std::ptrdiff_t>(i)))
          << label << " pixel " << i / 4;
    }
  }
}

// The decoder sets itself up for 1080p when it is made: the first picture of a real 1080p
// stream then neither allocates the library's picture store nor touches fresh pages for
// it or for its RGBA (unprepared, that is some 8000 page faults: a 1080p picture in RGBA
// alone spans 2025 pages).
TEST(Decoder, FirstPictureOfA1080pStreamTouchesNoFreshMemory) {
  // Encoding and decoder creation happen before the measurement, so only the first decode's minor
  // faults on this thread are counted.
  const EncoderEnv env(std::nullopt);
  auto encoder = H264Encoder::create(1920, 1080, 5000, 30.0f);
  ASSERT_TRUE(encoder);
  auto packets = encoder->encode(text_screen(1920, 1080, 0), 0);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  rusage before{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto frames = decoder->decode(packets->front().data);
  rusage after{};
  ::getrusage(RUSAGE_THREAD, &after);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  // Against the existing estimate of some 8000 faults unprepared, a budget of 500 leaves room for
  // small allocations but not for a fresh picture store.
  EXPECT_LT(after.ru_minflt - before.ru_minflt, 500) << "page faults in the first decode";
}

// A receiver that fell behind waits for the next key frame: the system encoder makes one a
// second at the stream's rate, and only then (the picture keeps changing all along).
TEST(SystemEncoder, MakesAKeyFrameEverySecondOfPictures) {
  const EncoderEnv env(std::nullopt);
  for (const unsigned fps : {30u, 10u}) {
    // The system encoder caps the key interval at the frame rate, so keys fall at pictures 0, fps
    // and 2·fps.
    auto encoder = H264Encoder::create(96, 64, 1000, static_cast<float>(fps));
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->backend_name(), "mf");
    std::vector<unsigned> keys;
    // 2·fps + 5 pictures (65 at 30 fps, 25 at 10 fps) cover two full intervals plus a few more.
    // Every picture differs because the scroll follows `n`.
    for (unsigned n = 0; n < 2 * fps + 5; ++n) {
      auto packets = encoder->encode(text_screen(96, 64, n), std::uint64_t{n} * 1000 / fps);
      ASSERT_TRUE(packets) << packets.error().display();
      ASSERT_EQ(packets->size(), 1u) << "picture " << n;
      if (packets->front().key) keys.push_back(n);
    }
    EXPECT_EQ(keys, (std::vector<unsigned>{0, fps, 2 * fps})) << fps << " pictures a second";
  }
}

TEST(SoftwareEncoder, RefusesPicturesAbove4kAtEveryEncode) {
  const EncoderEnv env("soft");
  // Creation at 4096×2160 succeeds; only encoding is refused.
  auto encoder = H264Encoder::create(4096, 2160, 8000, 30.0f);
  ASSERT_TRUE(encoder);
  const Bytes picture(std::size_t{4096} * 2160 * 4, 0);
  // Tried twice, so the refusal is not a one-time state and a second encode cannot slip through.
  for (int i = 0; i < 2; ++i) {
    auto packets = encoder->encode(picture, 0);
    ASSERT_FALSE(packets) << i;
    EXPECT_EQ(packets.error().kind(), CodecError::Kind::Encode);
    EXPECT_TRUE(packets.error().text().starts_with("编码失败: ")) << packets.error().text();
  }
}

}  // namespace
}  // namespace ov::codec

// A stream whose first pictures arrive in a burst, as they do when they queue up behind a
// slow first decode: the burst closes the key-frame gate, and the picture must be decoding
// again within 1.5 s. Real encoders and the real decoder; each message's wait is handed to
// the gate as the receive loop measures it, with the pictures 33 ms apart in stream time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "codec/h264_decoder.h"
#include "codec/h264_encoder.h"
#include "controller/stream/stream_receive.h"
#include "controller/tests/stream_clip.h"
#include "tests/support/scoped_state.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kBurstFps = 30;
constexpr unsigned kBurstPictures = 3 * kBurstFps;
// Pictures 1 to 8 come out of the connection back to back; the others after 33 ms.
constexpr unsigned kBurstLast = 8;
constexpr std::uint64_t kResumeWithinMs = 1500;

TEST(BurstStart, DecodingResumesWithinOneAndAHalfSeconds) {
  for (const char* encoder_choice : {static_cast<const char*>(nullptr), "soft"}) {
    const std::string name = encoder_choice ? encoder_choice : "system";
    const testsupport::ScopedEnv env("OV_ENCODER", encoder_choice);
    auto encoder = codec::H264Encoder::create(testing::kClipWidth, testing::kClipHeight, 500,
                                              static_cast<float>(kBurstFps));
    ASSERT_TRUE(encoder) << name;
    auto decoder = codec::H264Decoder::create();
    ASSERT_TRUE(decoder);
    StreamStats stats;
    KeyframeGate gate;
    const StreamEventConsumer discard = [](StreamEvent) {};
    std::optional<std::uint64_t> closed_at, resumed_at;
    for (unsigned n = 0; n < kBurstPictures && !resumed_at; ++n) {
      const std::uint64_t at_ms = std::uint64_t{n} * 1000 / kBurstFps;
      auto packets = encoder->encode(testing::clip_picture(n), at_ms);
      ASSERT_TRUE(packets) << name << " " << packets.error().display();
      for (auto& packet : *packets) {
        gate.record_wait(n >= 1 && n <= kBurstLast ? 0ns : 33ms);
        if (gate.skip_until_keyframe && !closed_at) closed_at = at_ms;
        const std::uint64_t decoded_before = stats.decoded_frames;
        (void)handle_stream_message(
            session::SessionMessage::Video{packet.key, at_ms, std::move(packet.data)}, *decoder,
            stats, gate, discard);
        if (closed_at && stats.decoded_frames > decoded_before) resumed_at = at_ms;
      }
    }
    ASSERT_TRUE(closed_at) << name << ": the burst did not close the gate";
    ASSERT_TRUE(resumed_at) << name << ": no picture decoded in " << kBurstPictures / kBurstFps
                            << " s after the gate closed at " << *closed_at << " ms";
    EXPECT_LE(*resumed_at - *closed_at, kResumeWithinMs) << name;
    EXPECT_FALSE(gate.skip_until_keyframe) << name;
  }
}

}  // namespace
}  // namespace ov::controller

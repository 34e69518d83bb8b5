/*
 * Builds BGRA pictures of a white bar moving across a grey field and encodes them into a clip;
 * encode_clip fails the test unless the first packet is key and no later packet is.
 */
#include "controller/tests/stream_clip.h"

#include <gtest/gtest.h>

namespace ov::controller::testing {

Bytes clip_picture(unsigned step) {
  Bytes bgra(std::size_t{kClipWidth} * kClipHeight * 4, 90);
  for (unsigned y = 0; y < kClipHeight; ++y) {
    for (unsigned x = 0; x < 8; ++x) {
      // The 8-pixel bar moves 4 pixels per step and wraps: at step 15, column 7 lands on (7 + 60)
      // % 64 = 3. Alpha keeps the fill value.
      std::uint8_t* p = &bgra[(std::size_t{y} * kClipWidth + (x + step * 4) % kClipWidth) * 4];
      p[0] = p[1] = p[2] = 250;
    }
  }
  return bgra;
}

std::vector<codec::EncodedPacket> encode_clip(std::size_t count) {
  auto encoder = codec::H264Encoder::create(kClipWidth, kClipHeight, 500, 30.0f);
  if (!encoder) {
    ADD_FAILURE() << encoder.error().display();
    return {};
  }
  std::vector<codec::EncodedPacket> packets;
  // Stops after count × 4 + 16 pictures (32 for a count of 4) in case the encoder holds pictures
  // back; the clip may end up with more than `count` packets.
  for (unsigned step = 0; packets.size() < count && step < count * 4 + 16; ++step) {
    auto encoded = encoder->encode(clip_picture(step), step * 33ull);
    if (!encoded) {
      ADD_FAILURE() << encoded.error().display();
      return {};
    }
    for (auto& packet : *encoded) packets.push_back(std::move(packet));
  }
  if (packets.size() < count || !packets.front().key) {
    ADD_FAILURE() << "the encoder gave " << packets.size() << " packets";
    return {};
  }
  for (std::size_t i = 1; i < packets.size(); ++i) {
    if (packets[i].key) {
      ADD_FAILURE() << "packet " << i << " is a key frame";
      return {};
    }
  }
  return packets;
}

}  // namespace ov::controller::testing

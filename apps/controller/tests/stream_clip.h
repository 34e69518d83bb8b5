#pragma once
// Real H.264 for the stream tests: a small synthetic picture sequence through the encoder.

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "codec/h264_encoder.h"

namespace ov::controller::testing {

inline constexpr unsigned kClipWidth = 64;
inline constexpr unsigned kClipHeight = 48;

/// Picture `step` of the sequence: a grey picture with a white bar that moves with `step`,
/// so each picture differs a little (BGRA, kClipWidth × kClipHeight).
Bytes clip_picture(unsigned step);

/// At least `count` packets of a moving-bar sequence, in encoding order; the first one is
/// a key frame and the rest are not. Empty (with a test failure) when the encoder fails.
std::vector<codec::EncodedPacket> encode_clip(std::size_t count);

}  // namespace ov::controller::testing

#pragma once
// Internal: the smallest H.264 stream that makes a decoder set itself up for a picture size.
// A new decoder's first picture pays for allocating and first touching its picture store
// (for 1080p here about 6000 page faults, 70 ms); decoding this stream when the decoder is
// made moves that cost ahead of the real stream, whose first pictures then decode at once.

#include "base/bytes.h"

namespace ov::codec {

/// An Annex-B access unit: SPS, PPS and one grey IDR picture of `width` × `height` (even,
/// at least 16 × 16), constrained baseline. Its parameter sets use the highest ids (SPS 31,
/// PPS 255), which no encoder of ours writes, so a real stream never finds them and
/// refers to its own; a real stream of the same size reuses the store that it set up.
Bytes warm_up_stream(unsigned width, unsigned height);

}  // namespace ov::codec

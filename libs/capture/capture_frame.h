#pragma once
// One captured picture, owned by the caller once a grab returns it.

#include <cstdint>

#include "base/bytes.h"

namespace ov::capture {

struct CaptureFrame {
  /// width × height pixels of 4 bytes (B, G, R, then whatever the system fills);
  /// rows top first, packed (a row is exactly width × 4 bytes).
  Bytes data;
  /// Milliseconds on a monotonic clock since the capturer was created.
  std::uint64_t timestamp_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// The picture is known to differ from what was shown before.
  bool dirty = false;
};

}  // namespace ov::capture

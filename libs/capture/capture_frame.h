#pragma once
// One captured picture, owned by the caller once a grab returns it.

#include <cstdint>
#include <memory>
#include <utility>

#include "base/bytes.h"

namespace ov::capture {

/// A picture's bytes, shared read-only: whoever holds the pointer keeps them alive and
/// unchanged. They may live on the heap or in a shared-memory segment that the capturer
/// fills again only once every holder has let go, so a picture reaches its encoders
/// without being copied.
using SharedPixels = std::shared_ptr<const ByteView>;

/// `bytes` moved behind a SharedPixels.
inline SharedPixels share_pixels(Bytes bytes) {
  struct Owned {
    Bytes bytes;
    ByteView view;
  };
  auto owned = std::make_shared<Owned>();
  owned->bytes = std::move(bytes);
  owned->view = owned->bytes;
  return {owned, &owned->view};
}

struct CaptureFrame {
  /// width × height pixels of 4 bytes (B, G, R, then whatever the system fills);
  /// rows top first, packed (a row is exactly width × 4 bytes). Never null in a frame a
  /// grab returns.
  SharedPixels data;
  /// Milliseconds on a monotonic clock since the capturer was created.
  std::uint64_t timestamp_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// The picture is known to differ from what was shown before.
  bool dirty = false;
};

}  // namespace ov::capture

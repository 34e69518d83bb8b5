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

/// `view`, which lies in what `owner` keeps alive, behind a SharedPixels that owns `owner`.
template <typename Owner>
SharedPixels share_owned(Owner owner, ByteView view) {
  auto held = std::make_shared<std::pair<Owner, ByteView>>(std::move(owner), view);
  return {held, &held->second};
}

/// `bytes` moved behind a SharedPixels.
inline SharedPixels share_pixels(Bytes bytes) {
  const ByteView view = bytes;  // a moved vector keeps its buffer
  return share_owned(std::move(bytes), view);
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

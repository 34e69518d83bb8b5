#pragma once
// A stream's large buffers (the capturer's pictures, each stream's encoder) are freed when
// the stream ends, but the allocator keeps freed memory for reuse: tens of MiB that an idle
// host would hold for good. Each part of a stream that holds such buffers (the capture
// thread while it has a capturer, each encoder run) keeps a StreamMemoryHold; when the last
// hold of the process goes, after the buffers went, the free memory goes back to the system.

#include <cstdint>

#include "base/charge.h"

namespace ov::host {

class StreamMemoryHold {
 public:
  /// Counts a hold; dropped, the last hold of the process hands the allocator's free memory
  /// back to the system.
  StreamMemoryHold();

  struct Holds;

 private:
  struct Giving {
    using Owner = Holds*;
    using Token = bool;
    static void give_back(Owner& holds, Token&) noexcept;
  };
  Charge<Giving> held_;
};

/// How many times the last hold went and the free memory was handed back (for tests).
std::uint64_t stream_memory_releases();

}  // namespace ov::host

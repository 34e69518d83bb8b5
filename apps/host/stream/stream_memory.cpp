#include "host/stream/stream_memory.h"

#include <cstddef>
#include <mutex>

#include "base/free_memory.h"

namespace ov::host {

struct StreamMemoryHold::Holds {
  std::mutex lock;
  std::size_t alive = 0;
  std::uint64_t releases = 0;
};

namespace {

StreamMemoryHold::Holds& holds() {
  static StreamMemoryHold::Holds instance;
  return instance;
}

/// Counts one more hold.
StreamMemoryHold::Holds* take_hold() {
  StreamMemoryHold::Holds& h = holds();
  const std::lock_guard lock(h.lock);
  ++h.alive;
  return &h;
}

}  // namespace

StreamMemoryHold::StreamMemoryHold() : held_(take_hold(), true) {}

void StreamMemoryHold::Giving::give_back(Owner& held, Token&) noexcept {
  Holds& h = *held;
  {
    const std::lock_guard lock(h.lock);
    if (--h.alive != 0) return;
  }
  // Outside the lock: the heap walk takes a while, and a stream starting meanwhile only
  // finds some of its memory to be fetched again.
  release_free_memory();
  const std::lock_guard lock(h.lock);
  ++h.releases;
}

std::uint64_t stream_memory_releases() {
  StreamMemoryHold::Holds& h = holds();
  const std::lock_guard lock(h.lock);
  return h.releases;
}

}  // namespace ov::host

#pragma once
// What this test process holds right now: heap bytes in use and threads alive, for tests
// that check a flood or a storm leaves nothing behind.

#include <malloc.h>

#include <cstddef>
#include <filesystem>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang only): ASan's own allocator
// serves every allocation, so malloc statistics would show nothing.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ov::testsupport {

/// Bytes the allocator has handed out and not taken back.
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

/// Threads of this process alive now (0 when /proc cannot be read).
inline std::size_t threads_alive() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace ov::testsupport

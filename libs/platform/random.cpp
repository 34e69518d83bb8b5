/*
 * Fills the buffer from getrandom until every byte is written: EINTR retries, a short read carries
 * on from where it stopped, and any other error aborts the process.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ov::platform {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the system random generator failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace ov::platform

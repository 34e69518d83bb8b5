#include "base/free_memory.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang only): under the address checker
// its own allocator serves every allocation, and this empties its quarantine and returns
// its free pages.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace ov {

void release_free_memory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  (void)::malloc_trim(0);
#endif
}

}  // namespace ov

#pragma once
// Giving the heap's free memory back to the system. The allocator keeps what a burst of
// connections freed for later use; after a flood that can be hundreds of megabytes that
// nothing needs any more.

namespace ov {

/// Returns the allocator's free pages, in every arena, to the system. Costs a walk over the
/// free lists: call it after many frees, not after each.
void release_free_memory();

}  // namespace ov

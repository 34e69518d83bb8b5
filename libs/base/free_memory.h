#pragma once
// Giving the heap's free memory back to the system. The allocator keeps what a burst of
// connections freed for later use; after a flood that can be hundreds of megabytes that
// nothing needs any more.

namespace ov {

/// Returns the allocator's free pages, in every arena, to the system. Costs a walk over the
/// free lists: call it after many frees, not after each.
void release_free_memory();

/// Makes the allocator give blocks of 128 KiB and more straight back to the system when they
/// are freed. Left to itself it raises that threshold after the first such block is freed
/// and then serves large blocks (a password check's 19 MiB) from the arena of the thread that
/// asked, where release_free_memory cannot reach what they leave at the arena's top. For a
/// server process, once at its start.
void return_large_blocks_at_once();

}  // namespace ov

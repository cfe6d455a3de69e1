#pragma once

// What the process gives back to the system.

namespace ovmail {

// Hands the memory that the allocator keeps free back to the system: glibc keeps what its
// arenas freed below their tops (and raises its threshold for mapping large blocks apart as the
// blocks grow), so that a burst of large buffers, once over, would still hold its peak. Call it
// when such a burst ends; it costs a walk over the free memory.
void release_free_memory();

}  // namespace ovmail

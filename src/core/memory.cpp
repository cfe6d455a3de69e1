/*
 * Gives the memory the allocator keeps free back to the system through glibc's malloc_trim.
 */
#include "core/memory.h"

#include <malloc.h>

namespace ovmail {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace ovmail

/*
 * Tunes glibc's malloc for the whole process.
 */
#include "base/allocator.h"

#include <malloc.h>

#include "base/large_buffer.h"

namespace collector {

void setUpAllocator() {
  keepLargeBuffersApart();
  // Caps new arenas only; existing ones stay.
  mallopt(M_ARENA_MAX, kAllocatorArenas);
}

}  // namespace collector

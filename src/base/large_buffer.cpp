#include "base/large_buffer.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace collector {

namespace {

// What the allocator adds to a request before it maps it: its chunk header
// and the string's terminating zero, well within one page.
constexpr size_t kAllocatorSlack = 4096;

// Linux's MADV_COLLAPSE (6.1), which Debian 12's C library does not name.
constexpr int kCollapse = 25;

}  // namespace

void keepLargeBuffersApart() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer)); }

std::string largeBuffer(size_t bytes) {
  std::string room;
  if (bytes < kLargeBuffer) {
    room.reserve(bytes);
    return room;
  }
  const size_t mapped = (bytes + kAllocatorSlack + kHugePage - 1) / kHugePage * kHugePage;
  room.reserve(mapped - kAllocatorSlack);
  // Nothing is written yet: the first touch of each 2 MiB range faults in
  // a huge page. The range is the string's room and terminating zero,
  // widened to whole pages: those lie within the string's own mapping.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t data = reinterpret_cast<uintptr_t>(room.data());
  const uintptr_t begin = data & ~(page - 1);
  const uintptr_t end = (data + room.capacity() + 1 + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  // The allocator has already written its chunk header into the first
  // 2 MiB, so that range was faulted in as small pages; it is made one
  // huge page now, before the body is written there. (Kernels before 6.1
  // cannot; that range then stays in small pages.)
  if (begin % kHugePage == 0 && end - begin >= kHugePage) {
    madvise(reinterpret_cast<void*>(begin), kHugePage, kCollapse);
  }
  return room;
}

}  // namespace collector

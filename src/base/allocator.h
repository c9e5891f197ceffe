// The C library allocator's process-wide settings, made once at start-up.
//
// REQUIRES: setUpAllocator runs before any other thread exists.
//
// Two settings:
// - Every allocation from kLargeBuffer up gets a mapping of its own
//   (keepLargeBuffersApart, large_buffer.h).
// - At most kAllocatorArenas arenas. Left to itself, glibc gives each new
//   thread an arena of its own, up to eight per core, and each arena keeps
//   what was freed on it resident. Here many threads take turns at the same
//   work: the fetch loop's turn passes from thread to thread, and the tasks
//   of one tick start fetches on threads of their own, so libcurl's
//   connection state is built on all of them. With 150 fetches hanging at
//   sources that never answer, the daemon held about half a KB more per
//   fetch in one arena per thread than in two. Small blocks come from each
//   thread's own cache before any arena, so sharing arenas costs the draw
//   nothing measurable.
#pragma once

namespace collector {

// The main thread's arena and one that every other thread shares.
inline constexpr int kAllocatorArenas = 2;

void setUpAllocator();

}  // namespace collector

// Large buffers: page bodies of up to 32 MiB, and the copy of one that
// matching searches, each given back to the system when freed.
//
// Thread safety: largeBuffer may be called from any thread.
// REQUIRES: keepLargeBuffersApart runs at start-up, before any other thread.
//
// Why. They come and go with every source run, each run on a thread of
// its own. Every allocation from kLargeBuffer up gets a mapping of its own
// (keepLargeBuffersApart). Left to itself, glibc raises its mapping
// threshold to the size of the first such buffer freed, then serves the
// later ones from per-thread arenas, which keep what was freed resident:
// the daemon stayed above 1 GB under a source that sent endless bodies.
//
// A fresh mapping costs page faults, one per 4 KiB page touched: thousands
// for a big body, each a trap into the kernel (about 10 us on a virtual
// machine). largeBuffer therefore asks for large room in whole 2 MiB
// pages: the size is rounded so that the allocator's mapping is a multiple
// of 2 MiB, which the kernel places on a 2 MiB boundary, and the kernel is
// asked to back it with huge pages. Only the 2 MiB pages written take
// memory, and all of it goes back when the string is freed.
#pragma once

#include <cstddef>
#include <string>

namespace collector {

constexpr size_t kLargeBuffer = size_t{256} * 1024;
constexpr size_t kHugePage = size_t{2} << 20;

// Fixes the allocator's mapping threshold at kLargeBuffer.
// REQUIRES: no other thread runs yet.
void keepLargeBuffersApart();

// An empty string whose capacity is at least `bytes`: from kLargeBuffer
// up, in huge pages where the kernel has them.
std::string largeBuffer(size_t bytes);

}  // namespace collector

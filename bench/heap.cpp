/*
 * Counts heap bytes by passing the global new and delete through allocate and release, which share
 * a running total and its highest value. peakExtraBytes resets that high mark to the current
 * total, runs the call and returns the difference.
 */
#include "heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace collector::bench {
namespace {

std::atomic<size_t> inUse{0};
std::atomic<size_t> peak{0};

void* allocate(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const size_t now = inUse.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) + malloc_usable_size(block);
  size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once the stored peak is at least `now`.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return block;
}

void release(void* block) {
  if (block == nullptr) return;
  // The size must be read before free, and matches what allocate added for this block.
  inUse.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

size_t peakExtraBytes(const std::function<void()>& call) {
  const size_t before = inUse.load();
  peak.store(before);
  call();
  return peak.load() - before;
}

}  // namespace collector::bench

void* operator new(size_t size) { return collector::bench::allocate(size); }
void* operator new[](size_t size) { return collector::bench::allocate(size); }
void operator delete(void* block) noexcept { collector::bench::release(block); }
void operator delete[](void* block) noexcept { collector::bench::release(block); }
void operator delete(void* block, size_t) noexcept { collector::bench::release(block); }
void operator delete[](void* block, size_t) noexcept { collector::bench::release(block); }

#include "observe/recent_count.h"

namespace collector {
namespace {

// A slot: the minute in the upper 40 bits, the count in the lower 24. A
// minute of more than 16 million events saturates; the status line only
// needs the order of magnitude then.
constexpr int kCountBits = 24;
constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;

uint64_t minuteOf(RecentCount::Clock::time_point at) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::minutes>(at.time_since_epoch()).count());
}

}  // namespace

void RecentCount::add(Clock::time_point at) {
  const uint64_t minute = minuteOf(at);
  std::atomic<uint64_t>& slot = slots_[minute % kMinutes];
  uint64_t seen = slot.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t slotMinute = seen >> kCountBits;
    uint64_t next;
    if (slotMinute > minute) {
      return;  // an hour-old event, met late: it no longer counts
    } else if (slotMinute < minute) {
      next = minute << kCountBits | 1;  // the slot held an older minute: start it afresh
    } else if ((seen & kCountMask) == kCountMask) {
      return;
    } else {
      next = seen + 1;
    }
    if (slot.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return;
  }
}

uint64_t RecentCount::lastHour(Clock::time_point at) const {
  const uint64_t now = minuteOf(at);
  uint64_t total = 0;
  for (const std::atomic<uint64_t>& slot : slots_) {
    const uint64_t packed = slot.load(std::memory_order_relaxed);
    const uint64_t minute = packed >> kCountBits;
    if (minute <= now && now - minute < kMinutes) total += packed & kCountMask;
  }
  return total;
}

}  // namespace collector

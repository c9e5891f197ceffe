// A count of events over the last hour, kept per minute: the draws stored
// recently, for the status line the daemon gives its service manager.
//
// Thread safety: any number of threads may add and read at once; a read
// that races with adds sees each add either fully or not at all.
//
// Sixty slots, one per minute of the steady clock; each slot packs its
// minute and that minute's count into one atomic word, so adding is one
// compare-and-swap and takes no lock on the draw path. A slot whose minute
// has passed out of the hour is reused by the next event that falls on it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace collector {

class RecentCount {
 public:
  using Clock = std::chrono::steady_clock;

  RecentCount() = default;
  RecentCount(const RecentCount&) = delete;
  RecentCount& operator=(const RecentCount&) = delete;

  // Counts one event at `at`.
  void add(Clock::time_point at = Clock::now());
  // The events of the minute of `at` and of the 59 minutes before it.
  uint64_t lastHour(Clock::time_point at = Clock::now()) const;

 private:
  static constexpr size_t kMinutes = 60;

  std::array<std::atomic<uint64_t>, kMinutes> slots_{};  // minute << 24 | count
};

}  // namespace collector

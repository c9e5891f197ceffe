#include "app/poll_loop.h"

#include <algorithm>
#include <thread>

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `due`, pinging the watchdog at the end of every slice of at
// most `slice`.
void waitFeedingWatchdog(Clock::time_point due, Clock::duration slice, const ServiceNotifier& notifier) {
  for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
    std::this_thread::sleep_until(std::min(due, now + slice));
    notifier.watchdog();
  }
}

}  // namespace

void pollLoop(std::chrono::milliseconds period, const ServiceNotifier& notifier, const Tick& tick) {
  const std::optional<std::chrono::microseconds> timeout = notifier.watchdogTimeout();
  // Half the timeout, as sd_watchdog_enabled(3) advises; at least 1 ms so
  // that an absurdly short timeout cannot make the loop spin.
  const Clock::duration slice = std::max<Clock::duration>(timeout.value_or(period) / 2, std::chrono::milliseconds(1));
  for (uint64_t number = 1;; ++number) {
    if (timeout) {
      waitFeedingWatchdog(Clock::now() + period, slice, notifier);
    } else {
      std::this_thread::sleep_for(period);
    }
    if (!tick(number)) return;
  }
}

}  // namespace collector

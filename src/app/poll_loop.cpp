#include "app/poll_loop.h"

#include <algorithm>
#include <thread>

#include "base/console.h"
#include "base/task.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the pings are being withheld, to say so once each time.
class Feeding {
 public:
  Feeding(const ServiceNotifier& notifier, std::chrono::milliseconds stallLimit)
      : notifier_(notifier), stallLimit_(stallLimit) {}

  void ping() {
    // In milliseconds: the limit may be milliseconds::max(), which no
    // count of nanoseconds holds.
    const auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(tasksStalledFor());
    if (stalled < stallLimit_) {
      withheld_ = false;
      notifier_.watchdog();
      return;
    }
    if (withheld_) return;
    withheld_ = true;
    println(tag::kWatchdogWithheld, "no task has ended for",
            std::chrono::duration_cast<std::chrono::seconds>(stalled).count(), "s; watchdog pings withheld");
  }

 private:
  const ServiceNotifier& notifier_;
  const std::chrono::milliseconds stallLimit_;
  bool withheld_ = false;
};

// Sleeps until `due`, pinging the watchdog at the end of every slice of at
// most `slice`.
void waitFeedingWatchdog(Clock::time_point due, Clock::duration slice, Feeding& feeding) {
  for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
    std::this_thread::sleep_until(std::min(due, now + slice));
    feeding.ping();
  }
}

}  // namespace

std::chrono::milliseconds taskStallLimit(const FetchLimits& limits, std::chrono::milliseconds period) {
  const int attempts = std::max(limits.attempts, 1);
  const std::chrono::milliseconds longestFetch = attempts * limits.deadline + (attempts - 1) * limits.pauseAfterFailure;
  return 2 * (longestFetch + period) + kPeerStepsLimit;
}

void pollLoop(std::chrono::milliseconds period, const ServiceNotifier& notifier, const Tick& tick,
              std::chrono::milliseconds stallLimit) {
  const std::optional<std::chrono::microseconds> timeout = notifier.watchdogTimeout();
  // Half the timeout, as sd_watchdog_enabled(3) advises; at least 1 ms so
  // that an absurdly short timeout cannot make the loop spin.
  const Clock::duration slice = std::max<Clock::duration>(timeout.value_or(period) / 2, std::chrono::milliseconds(1));
  Feeding feeding(notifier, stallLimit);
  for (uint64_t number = 1;; ++number) {
    if (timeout) {
      waitFeedingWatchdog(Clock::now() + period, slice, feeding);
    } else {
      std::this_thread::sleep_for(period);
    }
    if (!tick(number)) return;
  }
}

}  // namespace collector

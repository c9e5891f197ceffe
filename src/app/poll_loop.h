// The clock of the polling loop: waits one polling period, runs a tick,
// and again. A fresh wait follows each tick, so drift is not made up and a
// slow tick never shortens the next period.
//
// When the service manager expects watchdog pings (service_notify.h), the
// wait is cut into slices of at most half the watchdog timeout and a ping
// is sent at the end of each slice, from this loop's own thread, but only
// while the work goes on; the tick still starts one whole polling period
// after the wait began. Without a watchdog the wait is one plain sleep of
// one period.
//
// The work goes on while both hold:
//   - ticks start on time: the pings come from the loop's thread alone, so
//     a tick that blocks stops them;
//   - tasks end: tasksStalledFor() (task.h) stays below `stallLimit`, that
//     is, while bounded tasks run (or fail to start), one of them has ended
//     within the limit.
// Every tick starts a status query per game, and a status query is bounded
// by its fetch limits and a few Redis and PostgreSQL steps (a fetch under
// way on the fetch loop counts as a task, fetch.h), so in a working
// daemon some task ends at least once per query's worst time plus a
// period. A slow companion, a hanging source or a COMMIT that waits for a
// standby keeps only its own tasks: the status queries of later ticks
// still end, and the pings go on. Only when every task has been stuck far
// longer than any bounded step may take (a console that blocks everything,
// a deadlock, no thread to be had) do the pings stop, with one
// "watchdog:" line, and the watchdog ends the process; pings resume if a
// task ends before that.
//
// Thread safety: runs on the calling thread; `tick` runs there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/service_notify.h"
#include "clients/fetch.h"

namespace collector {

// Called with the tick's number, 1 for the first; returns whether the loop
// goes on. The daemon's tick always does.
using Tick = std::function<bool(uint64_t tick)>;

// What a status query's Redis command and database lookup may take with
// every pool wait, dial and statement deadline run out, twice over.
inline constexpr std::chrono::seconds kPeerStepsLimit{60};

// The stall limit of the daemon: twice the longest fetch (every attempt to
// its deadline, with the pauses between) plus a period, and
// kPeerStepsLimit. About 13.5 minutes with the production defaults.
std::chrono::milliseconds taskStallLimit(const FetchLimits& limits, std::chrono::milliseconds period);

// Runs the loop; pings are withheld while tasksStalledFor() >= stallLimit
// (never, with the default).
void pollLoop(std::chrono::milliseconds period, const ServiceNotifier& notifier, const Tick& tick,
              std::chrono::milliseconds stallLimit = std::chrono::milliseconds::max());

}  // namespace collector

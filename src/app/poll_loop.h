// The clock of the polling loop: waits one polling period, runs a tick,
// and again. A fresh wait follows each tick, so drift is not made up and a
// slow tick never shortens the next period.
//
// When the service manager expects watchdog pings (service_notify.h), the
// wait is cut into slices of at most half the watchdog timeout and a ping
// is sent at the end of each slice, from this loop's own thread; the tick
// still starts one whole polling period after the wait began. A tick that
// blocks therefore stops the pings, and the watchdog ends the process.
// Without a watchdog the wait is one plain sleep of one period.
//
// Thread safety: runs on the calling thread; `tick` runs there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/service_notify.h"

namespace collector {

// Called with the tick's number, 1 for the first; returns whether the loop
// goes on. The daemon's tick always does.
using Tick = std::function<bool(uint64_t tick)>;

void pollLoop(std::chrono::milliseconds period, const ServiceNotifier& notifier, const Tick& tick);

}  // namespace collector

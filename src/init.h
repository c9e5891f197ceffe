// Start-up: the process-wide objects, in order, and the polling loop.
#pragma once

#include "runtime.h"

namespace collector {

// The client options that the settings give.
RedisOptions redisOptions(const Settings& settings);
PgOptions pgOptions(const Settings& settings);

// Creates rt.redisClient from the Redis settings (no connection yet), sends
// one "ping" and prints its reply text and error ("PONG <nil>", or a space
// and the error when Redis cannot be reached). Never fails.
void redisInit(Runtime& rt);

// Creates rt.Db from the database settings. Opens no connection and prints
// nothing.
void dbInit(Runtime& rt);

// One tick of the polling loop: starts getCron for "1", "7", "9" and "4", in
// this order, each as a task of its own, and does not wait for them.
void startTick(const Runtime& rt);

// The polling loop: waits one polling period, starts a tick, and again,
// forever. Drift is not made up.
[[noreturn]] void pollForever(const Runtime& rt);

}  // namespace collector

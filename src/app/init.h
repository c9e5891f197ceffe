// Start-up: the work done once, before the polling loop, in this order:
// the process-wide set-up (SIGPIPE, the PG* environment, the HTTP library
// and the User-Agent list, large buffers in mappings of their own), the
// settings, the state folder, the metrics address (bound, when set), the
// metrics registry, the notice queue with the notices that earlier runs left
// undelivered, the Redis client with its PING line, the database handle, and
// the metrics endpoint (when set).
//
// Thread safety: startUp runs once, on the main thread, before any other
// thread of the process exists.
#pragma once

#include <memory>

#include "base/file_io.h"
#include "collect/runtime.h"
#include "collect/settings.h"
#include "observe/metrics_server.h"

namespace collector {

// The file in the state folder whose lock says that a collector uses the
// folder.
inline constexpr const char* kStateLockFile = "lock";

// What start-up makes: the lock of the state folder, the runtime, and the
// metrics endpoint when COLLECTOR_METRICS_ADDR is set. The server is last,
// so that it stops before the objects it reads go; the lock is first, so
// that it is let go last.
struct Daemon {
  UniqueFd stateLock;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<MetricsServer> metricsServer;
};

// Why start-up failed, and the exit status that says so: 2 for a bad
// setting (a service manager should not restart the daemon until someone
// fixes it), 1 for a fault that may pass: a state folder in use by another
// collector or an I/O error (restarting later may succeed). A full disk is
// neither: the start goes on (a state folder without room for even its
// lock file keeps the notices in memory).
struct StartUpFailure {
  std::string message;
  int exitStatus = 2;
};
inline constexpr int kExitBadSetting = 2;
inline constexpr int kExitMayPass = 1;

// Runs start-up and returns the process-wide objects, which live until the
// process ends (never freed). Fails when the settings do not load or the
// state folder cannot be created, read or written; the error names the
// variable. Fails too when another collector holds the state folder's lock
// (two processes on one folder would each rewrite the other's notices). A
// damaged state file is no failure: one line names it and every readable
// notice is kept. A metrics address that cannot be listened on (no such address, port in
// use) fails before anything is printed.
// `version` is the build's, for the metrics endpoint.
std::expected<Daemon*, StartUpFailure> startUp(const EnvLookup& env, std::string_view version = "");

// The process-wide set-up of every program that talks to the peers (the
// daemon and draw-collector-check), before any thread exists: SIGPIPE
// ignored, the PG* environment cleared, the HTTP library set up. The first
// step of startUp.
void processSetUp();

// The settings (loadSettings) and the host of every source of
// sourceTable() (readSourceHosts): all that the daemon reads from the
// environment. The second step of startUp.
Result<Settings> readSettings(const EnvLookup& env);

// One line on standard error, "<program>: <UnknownSetting::text>", for
// each COLLECTOR_* variable of the process environment that names no
// setting, with a warning's priority when standard error is the journal.
// Standard error, so that the first line of standard output stays the PING
// line. Before startUp, so that it shows when start-up fails too.
void warnOfUnknownSettings(std::string_view program);

// Removes every PG* variable from the process environment, so that libpq
// cannot add startup parameters behind the collector's back (libpq reads
// PGAPPNAME, PGOPTIONS, PGDATESTYLE and more even when the connection
// parameters name them empty). Part of startUp; tests that open database
// connections without it call it once before any thread exists.
void clearPgEnvironment();

// Sends one "ping" on `redis` and prints its reply text and error ("PONG
// <nil>", or a space and the error when Redis cannot be reached). Never
// fails.
void pingRedis(RedisPool& redis);

}  // namespace collector

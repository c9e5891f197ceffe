// What the footprint benchmarks (idle-bench, hang-bench) share: starting
// the shipped binary with an environment of their own, reading its CPU
// clock, /proc status fields and open files, and the results database it
// runs against.
//
// Thread safety: functions without shared state, but for spawn's fork,
// which the benchmarks call from their main thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/pg_server.h"

namespace collector::bench {

// Starts `argv` with exactly `env` and its output thrown away; the child
// is killed when we end. -1 when fork fails.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The process's whole CPU clock (every thread, ended ones too), in
// seconds; -1 when it cannot be read.
double cpuSeconds(pid_t pid);

// A "Name:  value" field of /proc/<pid>/status (kB for the sizes); -1
// when there is none.
long statusField(pid_t pid, const std::string& name);

// The process's open file descriptors; -1 when they cannot be listed.
long openFiles(pid_t pid);

// Starts `pg` with database "ruvo" holding the results table, and the
// login "collector" (password "pw") with the daemon's rights on it.
Status setUpResultsDatabase(testing::PgServer& pg);

}  // namespace collector::bench

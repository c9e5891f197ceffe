// SIGPIPE as the daemon has it, for test processes.
//
// The daemon ignores SIGPIPE once at start-up (src/app/init.cpp); the Redis
// client relies on that, since hiredis writes with write(2) and a write to
// a connection the server has dropped would otherwise end the process.
// Test binaries link the same library but not that main, so they ignore
// SIGPIPE through this one function, called by RedisServer::start() and by
// makeTestRuntime(): every test that drives a RedisPool gets its server or
// its pools from one of the two, before the pool's first write. (libpq,
// libcurl and the test HTTP server send with MSG_NOSIGNAL.) It is not a
// static initializer linked into every test binary on purpose: an ignored
// SIGPIPE is inherited across exec, and the script tests must start their
// shell with it at its default, as a terminal would.
//
// Thread safety: may be called from any thread, any number of times; the
// disposition is process-wide and setting it again changes nothing.
#pragma once

namespace collector::testing {

void ignoreSigpipe();

}  // namespace collector::testing

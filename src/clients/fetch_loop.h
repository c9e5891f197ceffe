// The fetch loop: one thread, one libcurl multi handle, that carries the
// HTTP transfers of every fetch started with startFetch and the timers
// between them (fetch.h builds its requests, attempts and pauses on it). A
// transfer waiting for a peer costs its easy handle and socket, never a
// thread.
//
// Work given to the loop runs on its thread, one piece at a time, and must
// not block: what may wait on a peer other than through the loop (Redis,
// PostgreSQL, a disk) goes to a task (base/task.h). A piece that throws
// prints one "task" line; the loop goes on.
//
// The loop starts with the first piece of work and runs for the life of the
// process; it is never stopped or destroyed, so that transfers may still end
// while the process runs its exit handlers. While no transfer runs and no
// timer is due it sleeps in curl_multi_poll without waking.
//
// Thread safety: every function may be called from any thread; loopTransfer
// and loopTimer called off the loop post themselves to it. The loop's queue
// is guarded by one mutex; everything else it holds (the multi handle's
// transfers, the timers) belongs to its thread alone.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>

namespace collector {

// Runs `work` on the loop's thread soon, after the work posted before it.
// False only when there is no memory to queue it or no thread to run the
// loop (`work` is then dropped).
bool postToLoop(std::function<void()> work);

// Whether the calling thread is the loop's.
bool onFetchLoop();

// Runs the transfer of `easy`, which the caller has set up and keeps alive
// until `done` is called, once, on the loop's thread, with its result
// (CURLE_OK or the error). When the multi handle refuses the transfer,
// `done` is called with that error at once.
void loopTransfer(CURL* easy, std::function<void(CURLcode)> done);

// Runs `work` on the loop's thread once `when` has come.
void loopTimer(std::chrono::steady_clock::time_point when, std::function<void()> work);

// The transfers running on the loop now (any thread; for tests and
// benchmarks).
size_t loopTransfers();

}  // namespace collector

// The fetch loop: one libcurl multi handle, driven through its socket
// interface over an epoll set, that carries the HTTP transfers of every
// fetch started with startFetch and the timers between them (fetch.h
// builds its requests, attempts and pauses on it). A transfer waiting for a
// peer costs its easy handle and socket, never a thread.
//
// The loop's work (completions, timers, posted work) runs one piece at a
// time, under the loop's mutex, on the thread whose turn it is: that
// thread waits in epoll_wait and runs whatever is due. Work must not block:
// what may wait on a peer other than through the loop (Redis, PostgreSQL,
// a disk) goes to a task (base/task.h). When a wake-up's work starts a
// task, the thread hands its turn to a task thread and runs the task itself
// (base/task.h TaskKeeper), so that a completion and the task that carries
// it on share a thread and its cache, as a caller that waits would. A
// piece that throws prints one "task" line; the loop goes on.
//
// A transfer started off the loop joins the multi handle on the calling
// thread, which sends its request there and then; the loop is not woken
// for it. Timers are set the same way, on a timerfd in the epoll set.
// While the loop's work runs, both are posted to it instead: starting a
// fetch never waits for the loop, even for work stuck on a line that a
// terminal does not take.
//
// The loop starts with the first piece of work and runs for the life of the
// process; it is never stopped or destroyed, so that transfers may still end
// while the process runs its exit handlers. While no transfer runs and no
// timer is due it sleeps without waking.
//
// Thread safety: every function may be called from any thread; work given
// to the loop from its own work stays on it. The multi handle, the
// transfers and the timers are guarded by the loop's mutex, which the
// loop's work runs under and which a thread starting a transfer takes only
// when it is free; posted work waits under a mutex of its own.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>

namespace collector {

// Runs `work` as the loop's work soon, after the work posted before it.
// False only when there is no memory to queue it or no thread to run the
// loop (`work` is then dropped).
bool postToLoop(std::function<void()> work);

// Whether the calling thread is running the loop's work.
bool onFetchLoop();

// Runs the transfer of `easy`, which the caller has set up and keeps alive
// until `done` is called, once, as the loop's work, with its result
// (CURLE_OK or the error). When the multi handle refuses the transfer,
// `done` is called with that error, as the loop's work too; with no memory
// to keep the transfer or no loop, at once, on the calling thread.
void loopTransfer(CURL* easy, std::function<void(CURLcode)> done);

// Runs `work` as the loop's work once `when` has come; dropped, unrun,
// only when there is no memory to hold it or no loop.
void loopTimer(std::chrono::steady_clock::time_point when, std::function<void()> work);

// The transfers running on the loop now (any thread; for tests and
// benchmarks).
size_t loopTransfers();

}  // namespace collector

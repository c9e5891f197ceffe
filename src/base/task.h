// Independent tasks. Nothing joins, cancels or limits a task. The body runs
// inside a catch-all, so no exception ends the process; a task that cannot
// be started (out of threads or memory) prints one line and the caller goes
// on.
//
// A task runs on a thread of its own, or on the thread that started it
// when that thread keeps it (TaskKeeper below). A thread that has finished
// a task waits for the next one for a while (kTaskThreadLinger) and runs
// it, so a daemon that starts a few tasks every polling period does not
// create and tear down a thread for each. A task never waits for a thread:
// when none is idle, a new one starts, however many are busy. An idle
// thread that gets no task for the linger time ends, so a burst of tasks
// leaves no threads behind.
//
// Progress. A task is bounded unless started with startLongLivedTask: every
// step it takes ends within its time limits, or it waits on a peer that may
// keep it (a COMMIT that waits for a standby). So while bounded tasks run,
// some of them end now and then; tasksStalledFor() says how long none has.
// The polling loop feeds the watchdog only while that stays short
// (poll_loop.h).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace collector {

// How long a thread that has finished its task waits for another. Longer
// than the polling period, so the threads of one tick serve the next.
inline constexpr std::chrono::seconds kTaskThreadLinger{60};

// Starts `body` as a task of its own. `name` labels the lines printed when
// the task cannot start or when its body throws. Returns false when the
// task could not be started.
bool startTask(std::string name, std::function<void()> body);

// Starts a task meant to run for the life of the process (the notice
// retry): as startTask, but it takes no part in tasksStalledFor().
bool startLongLivedTask(std::string name, std::function<void()> body);

// Starts `body` on a task's thread as work that serves the tasks rather
// than one of them (a turn at driving the fetch loop): it counts in none of
// liveTasks(), waitForNoLiveTasks() and tasksStalledFor(). Otherwise as
// startTask.
bool startUncountedTask(std::string name, std::function<void()> body);

// How long bounded tasks have been outstanding with none ending: zero while
// none runs and no start has failed since the last one ended; else the time
// since a task last ended, or since work began with none running.
std::chrono::steady_clock::duration tasksStalledFor();

// The number of tasks started and not yet ended. A task counts as ended
// once its body has returned and what it held is released; whatever the
// body wrote before is visible to a thread that reads 0 here.
size_t liveTasks();

// Waits until liveTasks() is 0, without polling; false after `timeout`.
bool waitForNoLiveTasks(std::chrono::milliseconds timeout);

// Work of a task's kind that needs no thread of its own (a fetch on the
// fetch loop): from construction to destruction it counts as a live
// bounded task, in liveTasks(), waitForNoLiveTasks() and
// tasksStalledFor(); its end is progress as a task's end is.
class BoundedWork {
 public:
  BoundedWork();
  ~BoundedWork();
  BoundedWork(const BoundedWork&) = delete;
  BoundedWork& operator=(const BoundedWork&) = delete;
};

// While one lives on a thread, the first bounded task started on that
// thread is kept rather than handed to another: for a thread that can hand
// on what it was doing and run the task itself while the task's data is
// still in its cache (the fetch loop, whose completions start the tasks
// that carry their work on). The task counts as started from startTask on,
// as any task. The holder runs it with run(); else the destructor hands it
// to a thread as startTask would have, and runs it on the spot when no
// thread can take it. Belongs to the thread that made it; a keeper made
// while another lives on the thread takes that one's place until it goes.
class TaskKeeper {
 public:
  TaskKeeper();
  ~TaskKeeper();
  TaskKeeper(const TaskKeeper&) = delete;
  TaskKeeper& operator=(const TaskKeeper&) = delete;

  bool holdsTask() const { return kept_; }
  // Runs the kept task here and ends it; nothing when none is kept. No
  // further task is kept after it.
  void run();

 private:
  friend bool keepTask(std::string& name, std::function<void()>& body);
  TaskKeeper* outer_;
  bool open_ = true;
  bool kept_ = false;
  std::string name_;
  std::function<void()> body_;
};

// What comes after a piece of work that hands itself from thread to thread
// (a fetch on the loop, then a task): runs once, when run() is called, or
// else when it is destroyed, so that the work ending early (an exception,
// no task to run it) still lets its caller go on. An exception from it is
// swallowed when it runs on destruction. Belongs to whichever piece of the
// work holds it, one at a time; not safe for concurrent use.
class Continuation {
 public:
  explicit Continuation(std::function<void()> then) : then_(std::move(then)) {}
  ~Continuation();
  Continuation(const Continuation&) = delete;
  Continuation& operator=(const Continuation&) = delete;

  void run();

 private:
  std::function<void()> then_;
};

// The threads waiting for a task.
size_t idleTaskThreads();

// Sets how long an idle thread waits for a task before it ends, counted
// from when it went idle; applies at once to the threads already waiting
// (kTaskThreadLinger unless changed; tests shorten it).
void setTaskThreadLinger(std::chrono::milliseconds linger);

}  // namespace collector

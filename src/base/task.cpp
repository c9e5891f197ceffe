#include "base/task.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/mutex.h"

namespace collector {

bool keepTask(std::string& name, std::function<void()>& body);

namespace {

std::atomic<size_t> live{0};

// Signalled when the last live task ends. Never destroyed, as the pool
// below: a worker may end its task while the process runs its exit
// handlers.
struct NoneLive {
  Mutex mu;
  CondVar ended;
};

NoneLive& noneLive() {
  static NoneLive* const instance = new NoneLive;
  return *instance;
}

void taskEnded() {
  if (live.fetch_sub(1, std::memory_order_release) == 1) {
    MutexLock lock(noneLive().mu);
    noneLive().ended.notifyAll();
  }
}

// The bounded tasks, for tasksStalledFor().
struct Progress {
  Mutex mu;
  size_t running GUARDED_BY(mu) = 0;
  bool startFailed GUARDED_BY(mu) = false;  // since a task last ended
  std::chrono::steady_clock::time_point since GUARDED_BY(mu);
};

Progress& progress() {
  static Progress* const instance = new Progress;  // never destroyed, as the pool
  return *instance;
}

void boundedStarting() {
  Progress& p = progress();
  MutexLock lock(p.mu);
  if (p.running == 0 && !p.startFailed) p.since = std::chrono::steady_clock::now();
  ++p.running;
}

void boundedEnded(bool ran) {
  Progress& p = progress();
  MutexLock lock(p.mu);
  --p.running;
  if (ran) {
    p.startFailed = false;
    p.since = std::chrono::steady_clock::now();
  } else {
    p.startFailed = true;  // not progress: the work it stood for is still to do
  }
}

enum class Kind {
  kBounded,    // startTask: counts in liveTasks() and tasksStalledFor()
  kLongLived,  // startLongLivedTask: in liveTasks() only
  kUncounted,  // startUncountedTask: in neither
};

// A thread that has finished its task and waits for the next one.
struct Worker {
  CondVar wake;
  // These four are set under the pool's mutex, by the startTask that
  // picks this worker, and read under it by the worker.
  bool picked = false;
  std::string name;
  std::function<void()> body;
  Kind kind = Kind::kBounded;
};

// The workers waiting for a task, the one that went idle last at the back:
// a task goes to the warmest thread, and the others, left alone, linger
// out and end.
struct Pool {
  Mutex mu;
  std::vector<Worker*> idle GUARDED_BY(mu);
  std::chrono::milliseconds linger GUARDED_BY(mu){kTaskThreadLinger};
};

Pool& pool() {
  static Pool* const instance = new Pool;  // never destroyed: workers may outlive main
  return *instance;
}

void runGuarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    println(tag::kTask, name, "ended by an exception:", e.what());
  } catch (...) {
    println(tag::kTask, name, "ended by an unknown exception");
  }
}

void ended(Kind kind, bool ran) {
  if (kind == Kind::kBounded) boundedEnded(ran);
  if (kind != Kind::kUncounted) taskEnded();
}

// Runs tasks until none has come for the pool's linger time.
void workerLoop(Worker* self, std::string name, std::function<void()> body, Kind kind) {
  Pool& p = pool();
  for (;;) {
    runGuarded(name, body);
    body = nullptr;  // what the body holds goes before the task counts as ended
    ended(kind, true);

    MutexLock lock(p.mu);
    try {
      p.idle.push_back(self);
    } catch (...) {  // no memory to wait in the list: this thread ends instead
      lock.unlock();
      delete self;
      return;
    }
    const auto idleSince = std::chrono::steady_clock::now();
    while (!self->picked) {
      if (std::chrono::steady_clock::now() - idleSince >= p.linger) {
        // Nobody picked this worker (a picked one has left the idle list).
        p.idle.erase(std::find(p.idle.begin(), p.idle.end(), self));
        lock.unlock();
        delete self;
        return;
      }
      self->wake.waitUntil(p.mu, idleSince + p.linger);
    }
    self->picked = false;
    name = std::move(self->name);
    body = std::move(self->body);
    kind = self->kind;
  }
}

// Hands the task to the worker that went idle last; false when none waits.
bool handToIdleWorker(std::string& name, std::function<void()>& body, Kind kind) {
  Pool& p = pool();
  Worker* worker;
  {
    MutexLock lock(p.mu);
    if (p.idle.empty()) return false;
    worker = p.idle.back();
    p.idle.pop_back();
    worker->picked = true;
    worker->name = std::move(name);
    worker->body = std::move(body);
    worker->kind = kind;
  }
  worker->wake.notifyOne();
  return true;
}

// Gives a task a thread: an idle one, else a new one. On failure the
// reason is in `why` and `body` is left with the caller.
bool launch(std::string& name, std::function<void()>& body, Kind kind, std::string& why) {
  if (handToIdleWorker(name, body, kind)) return true;
  try {
    auto* worker = new Worker;
    try {
      // A copy: a thread that cannot start leaves the body with the
      // caller, which may still run it (TaskKeeper).
      std::thread(workerLoop, worker, name, body, kind).detach();
      body = nullptr;
      return true;
    } catch (...) {
      delete worker;
      throw;
    }
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why.clear();
  }
  return false;
}

bool start(std::string name, std::function<void()> body, Kind kind) {
  if (kind != Kind::kUncounted) live.fetch_add(1, std::memory_order_relaxed);
  if (kind == Kind::kBounded) {
    boundedStarting();
    if (keepTask(name, body)) return true;
  }
  std::string why;
  if (launch(name, body, kind, why)) return true;
  if (why.empty()) {
    println(tag::kTask, name, "could not start");
  } else {
    println(tag::kTask, name, "could not start:", why);
  }
  ended(kind, false);
  return false;
}

// The keeper of the calling thread, if it has one.
thread_local TaskKeeper* keeper = nullptr;

}  // namespace

bool keepTask(std::string& name, std::function<void()>& body) {
  TaskKeeper* k = keeper;
  if (k == nullptr || !k->open_ || k->kept_) return false;
  k->name_ = std::move(name);
  k->body_ = std::move(body);
  k->kept_ = true;
  return true;
}

TaskKeeper::TaskKeeper() : outer_(keeper) { keeper = this; }

TaskKeeper::~TaskKeeper() {
  keeper = outer_;
  if (!kept_) return;
  std::string why;
  if (launch(name_, body_, Kind::kBounded, why)) return;
  run();  // no thread to take it: it runs here rather than never
}

void TaskKeeper::run() {
  open_ = false;
  if (!kept_) return;
  kept_ = false;
  runGuarded(name_, body_);
  body_ = nullptr;
  ended(Kind::kBounded, true);
}

bool startTask(std::string name, std::function<void()> body) {
  return start(std::move(name), std::move(body), Kind::kBounded);
}

bool startLongLivedTask(std::string name, std::function<void()> body) {
  return start(std::move(name), std::move(body), Kind::kLongLived);
}

bool startUncountedTask(std::string name, std::function<void()> body) {
  return start(std::move(name), std::move(body), Kind::kUncounted);
}

std::chrono::steady_clock::duration tasksStalledFor() {
  Progress& p = progress();
  MutexLock lock(p.mu);
  if (p.running == 0 && !p.startFailed) return std::chrono::steady_clock::duration::zero();
  return std::chrono::steady_clock::now() - p.since;
}

BoundedWork::BoundedWork() {
  live.fetch_add(1, std::memory_order_relaxed);
  boundedStarting();
}

BoundedWork::~BoundedWork() {
  boundedEnded(true);
  taskEnded();
}

size_t liveTasks() { return live.load(std::memory_order_acquire); }

bool waitForNoLiveTasks(std::chrono::milliseconds timeout) {
  MutexLock lock(noneLive().mu);
  return noneLive().ended.waitFor(noneLive().mu, timeout, [] { return liveTasks() == 0; });
}

void setTaskThreadLinger(std::chrono::milliseconds linger) {
  Pool& p = pool();
  MutexLock lock(p.mu);
  p.linger = linger;
  for (Worker* worker : p.idle) worker->wake.notifyOne();  // each weighs its wait anew
}

size_t idleTaskThreads() {
  Pool& p = pool();
  MutexLock lock(p.mu);
  return p.idle.size();
}

Continuation::~Continuation() {
  try {
    run();
  } catch (...) {
    // Its caller has gone its way; nobody is left to tell.
  }
}

void Continuation::run() {
  if (!then_) return;
  std::function<void()> then = std::move(then_);
  then_ = nullptr;
  then();
}

}  // namespace collector

// A pool of connections to one server, shared by the Redis and PostgreSQL
// clients. It knows nothing of either protocol: a connection is a movable
// handle that closes its session when destroyed (and holds nothing once
// moved from), a function dials a new one, another names its socket.
//
// Thread safety: a SlotPool may be used by any number of threads at once;
// a connection taken out belongs to the taking thread until given back or
// discarded.
// REQUIRES: no connection is out when the pool is destroyed.
//
// The rules:
// - At most `poolSize` connections are open. The open count includes the
//   connections in use, the idle ones, and those being dialled or closed.
// - Idle connections are reused most recently given back first.
// - A take-out that finds no idle connection and no free slot waits up to
//   `poolTimeout` for one, then fails with `timeoutText`; `waits` counts
//   the take-outs that had to wait, `timeouts` those that gave up.
// - A connection idle for `idleTimeout` or more is closed instead of
//   handed out, and by the sweep. The sweep looks every
//   `idleCheckFrequency` while connections are idle, oldest first; while
//   none is idle it has nothing to close and sleeps until one is given
//   back. A zero `idleTimeout` keeps idle connections for ever, and a zero
//   `idleCheckFrequency` leaves them to take-out; either one means no
//   sweep.
// - An idle connection has nothing to read. One whose socket polls
//   readable (or hung up) was closed by the server, or got bytes nobody
//   asked for; it is closed at take-out, before anything is sent on it,
//   and the next one tried.
//
// Closing before freeing: a connection that is dropped (after an error, idle
// too long, found dead at take-out, or a dial that failed) is closed first
// and gives up its slot in the open count only then. So the pool never
// holds more than `poolSize` sessions on the server, not even for a moment,
// and whoever takes the freed slot dials only once the old session has
// ended. Closing can block on the network, so it happens outside the mutex;
// until it is done the slot counts as open.
//
// Draining: a connection whose session is still busy on the server (a
// statement given up at its deadline, whose reply has not come) cannot be
// closed yet, for closing a socket does not end a session that is not
// reading from it. drain() keeps it, in its slot, until `settled` says its
// session is at rest again or its connection is dead, then closes it and
// frees the slot. A drain thread (started when `settled` is given) looks
// every kDrainCheckPeriod while connections drain, and sleeps otherwise.
// There is no time limit: a server that never answers keeps the slot, and
// when every slot drains, take-outs wait and time out as for a full pool.
// The destructor closes the connections still draining without waiting.
//
// Locking: one mutex guards the idle list, the open count, the counters and
// the stop flag; it is never held while dialling, polling or closing, nor
// while calling out of the pool. The sweep runs on a thread of its own,
// which the destructor stops before it closes the idle connections; the
// drain thread calls `settled` and closes connections outside the mutex
// too.
//
// Clock reads the idle ages (tests move it by hand); waits for a slot and
// the sweep's period always run on the steady clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace collector {

struct SlotPoolOptions {
  size_t poolSize = 1;
  std::chrono::milliseconds poolTimeout{0};
  std::chrono::milliseconds idleTimeout{0};         // zero: idle connections never expire
  std::chrono::milliseconds idleCheckFrequency{0};  // zero: no sweep
  std::string timeoutText;                          // the error of a take-out that waited in vain
};

struct SlotPoolStats {
  size_t open = 0;  // connections open (in use, idle or draining), being opened or being closed
  size_t idle = 0;
  size_t draining = 0;    // kept open until their session is at rest (drain())
  uint64_t waits = 0;     // take-outs that found no connection and no free slot, and waited
  uint64_t timeouts = 0;  // of those, the ones that gave up after poolTimeout
};

// Whether a socket that should be quiet is: not readable, not hung up.
// False for a negative descriptor (a connection that has lost its socket).
bool socketQuiet(int fd);

// How often the drain thread asks each draining connection whether it has
// settled.
inline constexpr std::chrono::milliseconds kDrainCheckPeriod{20};

template <class Conn, class Clock = std::chrono::steady_clock>
class SlotPool {
 public:
  using Dial = std::function<Result<Conn>()>;        // a failed dial leaves nothing open
  using SocketOf = std::function<int(const Conn&)>;  // -1: no socket
  // Whether a draining connection may be closed now: its session is at
  // rest, or the connection is dead. Must not block.
  using Settled = std::function<bool(Conn&)>;

  // Opens no connection; starts the sweep when there is one, and the drain
  // thread when `settled` is given (without it, drain() is discard()).
  SlotPool(SlotPoolOptions options, Dial dial, SocketOf socketOf, Settled settled = nullptr)
      : options_(std::move(options)),
        dial_(std::move(dial)),
        socketOf_(std::move(socketOf)),
        settled_(std::move(settled)) {
    if (settled_) drainer_ = std::thread([this] { drainLoop(); });
    if (options_.idleTimeout.count() > 0 && options_.idleCheckFrequency.count() > 0) {
      sweeper_ = std::thread([this] { sweepLoop(); });
    }
  }

  // REQUIRES: no connection is out.
  ~SlotPool() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    sweepWake_.notifyAll();
    drainWake_.notifyAll();
    if (sweeper_.joinable()) sweeper_.join();
    if (drainer_.joinable()) drainer_.join();
  }

  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // An idle connection that is neither expired nor dead, or else a new one
  // in a free slot, dialled outside the lock.
  Result<Conn> take() EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + options_.poolTimeout;
    bool waited = false;
    // Each turn hands out a connection, dials, gives up at the deadline, or
    // closes one idle connection and looks again.
    for (;;) {
      MutexLock lock(mu_);
      if (!canTake() && !waited) {
        waited = true;
        ++waits_;
      }
      if (!available_.waitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return canTake(); })) {
        ++timeouts_;
        return fail(options_.timeoutText);
      }
      if (idle_.empty()) {
        ++open_;
        lock.unlock();
        Result<Conn> conn = dial_();
        if (!conn) releaseSlot();
        return conn;
      }
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (!expired(idle, Clock::now()) && socketQuiet(socketOf_(idle.conn))) return std::move(idle.conn);
      discard(std::move(idle.conn));
    }
  }

  // Back to the idle list, as its most recently used connection.
  void giveBack(Conn conn) EXCLUDES(mu_) {
    bool wakeSweep;
    {
      MutexLock lock(mu_);
      // Stamped under the lock, so that idle_ stays in time order.
      idle_.push_back(Idle{std::move(conn), Clock::now()});
      // Only a sweep parked on an empty list needs waking; one between its
      // looks sees this one at the next, and a wake-up there would cost a
      // thread switch on every give-back.
      wakeSweep = sweepParked_;
    }
    available_.notifyOne();
    if (wakeSweep) sweepWake_.notifyOne();  // the sweep has something to look at again
  }

  // Closes the connection, then frees its slot.
  void discard(Conn conn) EXCLUDES(mu_) {
    close(std::move(conn));
    releaseSlot();
  }

  // Keeps the connection, in its slot, until `settled` says so; then
  // closes it and frees the slot.
  void drain(Conn conn) EXCLUDES(mu_) {
    if (!settled_) {
      discard(std::move(conn));
      return;
    }
    {
      MutexLock lock(mu_);
      draining_.push_back(std::move(conn));
    }
    drainWake_.notifyOne();
  }

  SlotPoolStats stats() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return SlotPoolStats{open_, idle_.size(), draining_.size(), waits_, timeouts_};
  }

 private:
  struct Idle {
    Conn conn;
    typename Clock::time_point since;
  };

  static void close(Conn conn) { Conn closing = std::move(conn); }

  bool canTake() const REQUIRES(mu_) { return !idle_.empty() || open_ < options_.poolSize; }

  bool expired(const Idle& idle, typename Clock::time_point now) const {
    return options_.idleTimeout.count() > 0 && now - idle.since >= options_.idleTimeout;
  }

  void releaseSlot() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      --open_;
    }
    available_.notifyOne();
  }

  void sweepLoop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      sweepParked_ = true;
      sweepWake_.wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !idle_.empty(); });
      sweepParked_ = false;
      if (sweepWake_.waitFor(mu_, options_.idleCheckFrequency, [this]() REQUIRES(mu_) { return stopping_; })) return;
      const auto now = Clock::now();
      size_t expiredCount = 0;
      while (expiredCount < idle_.size() && expired(idle_[expiredCount], now)) ++expiredCount;
      if (expiredCount == 0) continue;
      std::vector<Idle> closing;
      closing.reserve(expiredCount);
      for (size_t i = 0; i < expiredCount; ++i) closing.push_back(std::move(idle_[i]));
      idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(expiredCount));
      lock.unlock();
      for (Idle& idle : closing) close(std::move(idle.conn));  // oldest first
      lock.lock();
      open_ -= expiredCount;
      available_.notifyAll();
    }
  }

  // Each turn takes the draining connections out, asks each one outside
  // the lock, closes the settled ones and puts the others back.
  void drainLoop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      drainWake_.wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !draining_.empty(); });
      if (drainWake_.waitFor(mu_, kDrainCheckPeriod, [this]() REQUIRES(mu_) { return stopping_; })) return;
      std::vector<Conn> looking = std::move(draining_);
      draining_.clear();
      lock.unlock();
      std::vector<Conn> pending;
      size_t closed = 0;
      for (Conn& conn : looking) {
        if (settled_(conn)) {
          close(std::move(conn));
          ++closed;
        } else {
          pending.push_back(std::move(conn));
        }
      }
      lock.lock();
      for (Conn& conn : pending) draining_.push_back(std::move(conn));
      if (closed == 0) continue;
      open_ -= closed;
      available_.notifyAll();
    }
  }

  const SlotPoolOptions options_;
  const Dial dial_;
  const SocketOf socketOf_;
  const Settled settled_;

  mutable Mutex mu_;
  CondVar available_;                       // an idle connection or a free slot
  CondVar sweepWake_;                       // stopping_ was set, or idle_ is no longer empty
  CondVar drainWake_;                       // stopping_ was set, or draining_ is no longer empty
  std::vector<Idle> idle_ GUARDED_BY(mu_);  // oldest first, most recently used last
  std::vector<Conn> draining_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;  // idle, in use, draining, being dialled or being closed
  bool stopping_ GUARDED_BY(mu_) = false;
  bool sweepParked_ GUARDED_BY(mu_) = false;  // the sweep waits for idle_ to fill
  uint64_t waits_ GUARDED_BY(mu_) = 0;
  uint64_t timeouts_ GUARDED_BY(mu_) = 0;

  std::thread drainer_;  // started last, in the constructor
  std::thread sweeper_;
};

}  // namespace collector

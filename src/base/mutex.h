// A mutex, its scoped lock and a condition variable that carry clang's
// thread-safety annotations, so that the clang build (-Wthread-safety)
// checks every GUARDED_BY member against the locks held where it is used.
//
// Thread safety: as std::mutex and std::condition_variable.
//
// Under GCC the annotations are empty and the types are std::mutex and
// std::condition_variable with nothing added. A wait names the mutex it
// runs under; a predicate that reads guarded members says so:
// `cv.wait(mu_, [this]() REQUIRES(mu_) { return ready_; })`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define COLLECTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define COLLECTOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) COLLECTOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY COLLECTOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) COLLECTOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) COLLECTOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) COLLECTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) COLLECTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) COLLECTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) COLLECTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) COLLECTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) COLLECTOR_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS COLLECTOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace collector {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Takes the mutex only if it is free at once; true when taken.
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the calling thread holds the mutex, where only
  // the program's logic knows it (a callback that runs under it). Checks
  // nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction; unlock and lock let a
// caller step out of it for a while (to dial, close or sleep).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over `mu`, which the caller holds already (a tryLock that
  // succeeded).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

  // Waits until `ready()`; `mu` is held when it returns.
  template <class Predicate>
  void wait(Mutex& mu, Predicate ready) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, ready);
    lock.release();
  }

  // Waits until `ready()` or `deadline`; returns ready().
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool met = cv_.wait_until(lock, deadline, ready);
    lock.release();
    return met;
  }

  // Waits until a notification or `deadline`; false when the deadline came.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

  // Waits until `ready()` or `timeout` has passed; returns ready().
  template <class Rep, class Period, class Predicate>
  bool waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + timeout, ready);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace collector

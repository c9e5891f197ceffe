// The notice queue: the bounded first-in-first-out queue of completion
// notices waiting to be delivered, and the set of notices this process
// holds, so that no draw is queued twice.
//
// A notice is held from the moment a caller claims it (before its first
// attempt, or before the repair queues it) until it is delivered: while
// queued, while the retry task has it in hand, and while an attempt is in
// flight. Producers reserve room first, record the notice durably (see
// notice_log.h), then append it; so the queue never holds more than its
// capacity, and the durable record always comes before the entry. take
// waits while the queue is empty (on a condition variable, no polling).
//
// Thread safety: any number of producers and consumers; one mutex guards
// everything.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "base/mutex.h"

namespace collector {

// A completion notice: the draw it announces. Its URL is built from the
// settings when it is sent, so a changed notice endpoint applies to queued
// notices too.
struct Notice {
  int64_t type = 0;
  int64_t issue = 0;
  auto operator<=>(const Notice&) const = default;
};

class NoticeQueue {
 public:
  explicit NoticeQueue(size_t capacity) : capacity_(capacity) {}

  // Claims `notice` for this process. False when it is already held.
  bool hold(const Notice& notice);
  // Like hold, but also false when the notice was delivered within the
  // last `recent`: the repair then leaves it alone, so a companion that
  // keeps reporting a draw pending is not sent its notice every period.
  bool holdForRepair(const Notice& notice, std::chrono::steady_clock::duration recent);
  // Gives up a held notice: it was delivered (`delivered`) or is dropped.
  void release(const Notice& notice, bool delivered);

  // Waits until there is room for one more entry and keeps that room for
  // the caller, who then appends with putReserved.
  void reserve();
  void putReserved(const Notice& notice);
  // reserve and putReserved in one: appends at the tail, waiting for room.
  void put(const Notice& notice);
  // Appends and holds without waiting for room: the undelivered notices
  // read from the state file at start-up, before any other thread runs.
  // They may exceed the capacity by the one the retry task had in hand.
  void load(const Notice& notice);

  // Removes the head, waiting for an entry. It stays held.
  Notice take();
  // Never waits: appends `notice` at the tail when there is room; when the
  // queue is full, removes the head first and returns it, so the caller
  // holds the next entry in hand and the queue keeps its order.
  std::optional<Notice> putOrSwap(const Notice& notice);

  size_t size() const;
  size_t capacity() const { return capacity_; }

  // The notices waiting for the retry task: queued, or in its hand (taken
  // and not yet delivered or put back), and when the oldest of them was
  // first queued. A notice keeps its first time while it goes round.
  struct Backlog {
    size_t waiting = 0;
    std::optional<std::chrono::steady_clock::time_point> oldestSince;
  };
  Backlog backlog() const;

 private:
  using Clock = std::chrono::steady_clock;

  bool hasRoom() const REQUIRES(mutex_) { return entries_.size() + reserved_ < capacity_; }

  const size_t capacity_;
  mutable Mutex mutex_;
  CondVar notEmpty_;
  CondVar notFull_;
  std::deque<Notice> entries_ GUARDED_BY(mutex_);
  size_t reserved_ GUARDED_BY(mutex_) = 0;
  std::set<Notice> held_ GUARDED_BY(mutex_);
  // Recent deliveries, at most capacity_.
  std::map<Notice, Clock::time_point> delivered_ GUARDED_BY(mutex_);
  // Every notice queued and not yet released.
  std::map<Notice, Clock::time_point> queuedSince_ GUARDED_BY(mutex_);
};

}  // namespace collector

// The notice queue: the first-in-first-out queue of completion notices
// waiting to be delivered, the set of notices this process holds, so that
// no draw is queued twice, and a count of the notices that wait on disk
// only. put never waits; take waits on a condition variable.
//
// Thread safety: any number of producers and consumers; one mutex guards
// everything.
// REQUIRES: a producer records the notice durably first (notice_log.h),
// then puts it.
//
// A notice is held from the moment a caller claims it (before its first
// attempt, or before the repair queues it) until it is delivered: while
// queued, while the retry task has it in hand, and while an attempt is in
// flight. The capacity bounds what is held in memory, not what is
// remembered: a notice that finds the queue full is let go and stays in
// the state file, counted as waiting on disk, until the queue has emptied
// and the retry task reads the file back (take says when).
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
  // Whether this process holds `notice`.
  bool holds(const Notice& notice) const;
  // Gives up a held notice: it was delivered (`delivered`) or is dropped.
  void release(const Notice& notice, bool delivered);

  // Appends a held notice, already recorded in the state file, at the tail
  // when there is room, and never waits. When the queue is full the notice
  // is let go instead (no longer held), counted as waiting on disk, and
  // false is returned: the retry task reads it back once there is room.
  bool put(const Notice& notice);
  // Holds and puts a notice read back from the state file (at start-up, or
  // when take asks for it). False, changing nothing, when this process
  // already holds it; otherwise what put gives.
  bool load(const Notice& notice);

  // Removes the head, waiting for an entry; it stays held. Returns nothing
  // when the queue is empty and notices wait on disk: the caller then
  // calls readingBack and loads the state file's notices.
  std::optional<Notice> take();
  // Starts a read-back: forgets the count of notices on disk, which the
  // loads that follow count again as far as they find no room.
  void readingBack();
  // Never waits: appends `notice` at the tail when there is room; when the
  // queue is full, removes the head first and returns it, so the caller
  // holds the next entry in hand and the queue keeps its order.
  std::optional<Notice> putOrSwap(const Notice& notice);

  size_t size() const;
  size_t capacity() const { return capacity_; }

  // The notices waiting for the retry task: queued, in its hand (taken and
  // not yet delivered or put back) or on disk only, and when the oldest of
  // those in memory was first queued. A notice keeps its first time while
  // it goes round.
  struct Backlog {
    size_t waiting = 0;
    std::optional<std::chrono::steady_clock::time_point> oldestSince;
  };
  Backlog backlog() const;

 private:
  using Clock = std::chrono::steady_clock;

  bool hasRoom() const REQUIRES(mutex_) { return entries_.size() < capacity_; }
  bool putLocked(const Notice& notice) REQUIRES(mutex_);

  const size_t capacity_;
  mutable Mutex mutex_;
  CondVar notEmpty_;  // an entry, or a notice on disk
  std::deque<Notice> entries_ GUARDED_BY(mutex_);
  size_t onDisk_ GUARDED_BY(mutex_) = 0;  // let go for want of room
  std::set<Notice> held_ GUARDED_BY(mutex_);
  // Recent deliveries, at most capacity_.
  std::map<Notice, Clock::time_point> delivered_ GUARDED_BY(mutex_);
  // Every notice queued and not yet released.
  std::map<Notice, Clock::time_point> queuedSince_ GUARDED_BY(mutex_);
};

}  // namespace collector

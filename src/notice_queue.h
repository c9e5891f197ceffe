// The notice queue: a bounded first-in-first-out queue of notice URLs.
// put waits while the queue is full; take waits while it is empty (on a
// condition variable, no polling).
//
// Thread safety: any number of producers and consumers; one mutex guards
// the entries.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace collector {

class NoticeQueue {
 public:
  explicit NoticeQueue(size_t capacity) : capacity_(capacity) {}

  // Appends at the tail, waiting for room.
  void put(std::string url);
  // Removes the head, waiting for an entry.
  std::string take();
  // Never waits: appends `url` at the tail when there is room; when the
  // queue is full, removes the head first and returns it, so the caller
  // holds the next entry in hand and the queue keeps its order.
  std::optional<std::string> putOrSwap(std::string url);

  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::string> entries_;
};

}  // namespace collector

/*
 * An append wakes one waiter on notEmpty_ and a removal in take wakes one on notFull_, each while
 * the mutex is still held.
 */
#include "notice_queue.h"

namespace collector {

void NoticeQueue::put(std::string url) {
  std::unique_lock<std::mutex> lock(mutex_);
  notFull_.wait(lock, [this] { return entries_.size() < capacity_; });
  entries_.push_back(std::move(url));
  notEmpty_.notify_one();
}

std::string NoticeQueue::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  notEmpty_.wait(lock, [this] { return !entries_.empty(); });
  std::string url = std::move(entries_.front());
  entries_.pop_front();
  notFull_.notify_one();
  return url;
}

std::optional<std::string> NoticeQueue::putOrSwap(std::string url) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::string> head;
  // A swap leaves the size as it was, so no waiter on notFull_ is woken. With capacity 0 and an
  // empty queue nothing is removed and the url is still appended.
  if (entries_.size() >= capacity_ && !entries_.empty()) {
    head = std::move(entries_.front());
    entries_.pop_front();
  }
  entries_.push_back(std::move(url));
  notEmpty_.notify_one();
  return head;
}

size_t NoticeQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace collector

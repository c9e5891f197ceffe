#include "collect/notice_queue.h"

#include <algorithm>

namespace collector {

bool NoticeQueue::hold(const Notice& notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.insert(notice).second;
}

bool NoticeQueue::holdForRepair(const Notice& notice, Clock::duration recent) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto delivered = delivered_.find(notice);
  if (delivered != delivered_.end() && Clock::now() - delivered->second < recent) return false;
  return held_.insert(notice).second;
}

void NoticeQueue::release(const Notice& notice, bool delivered) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(notice);
  queuedSince_.erase(notice);
  if (!delivered) return;
  if (delivered_.size() >= capacity_ && !delivered_.contains(notice)) {
    // Bounded: the oldest delivery is forgotten first.
    const auto oldest = std::min_element(delivered_.begin(), delivered_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    delivered_.erase(oldest);
  }
  delivered_[notice] = Clock::now();
}

void NoticeQueue::reserve() {
  std::unique_lock<std::mutex> lock(mutex_);
  notFull_.wait(lock, [this] { return hasRoom(); });
  ++reserved_;
}

void NoticeQueue::putReserved(const Notice& notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  --reserved_;
  entries_.push_back(notice);
  queuedSince_.try_emplace(notice, Clock::now());
  notEmpty_.notify_one();
}

void NoticeQueue::put(const Notice& notice) {
  reserve();
  putReserved(notice);
}

void NoticeQueue::load(const Notice& notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.insert(notice);
  entries_.push_back(notice);
  queuedSince_.try_emplace(notice, Clock::now());
  notEmpty_.notify_one();
}

Notice NoticeQueue::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  notEmpty_.wait(lock, [this] { return !entries_.empty(); });
  Notice notice = entries_.front();
  entries_.pop_front();
  notFull_.notify_one();
  return notice;
}

std::optional<Notice> NoticeQueue::putOrSwap(const Notice& notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Notice> head;
  if (!hasRoom() && !entries_.empty()) {
    head = entries_.front();
    entries_.pop_front();
  }
  entries_.push_back(notice);
  queuedSince_.try_emplace(notice, Clock::now());
  notEmpty_.notify_one();
  return head;
}

size_t NoticeQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

NoticeQueue::Backlog NoticeQueue::backlog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Backlog backlog{queuedSince_.size(), std::nullopt};
  for (const auto& [notice, since] : queuedSince_) {
    if (!backlog.oldestSince || since < *backlog.oldestSince) backlog.oldestSince = since;
  }
  return backlog;
}

}  // namespace collector

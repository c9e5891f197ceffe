/*
 * Passes notices through a bounded first-in-first-out queue under one mutex, with a claim in held_
 * that lasts until release or an overflow in putLocked. take leaves the claim and the queuedSince_
 * time in place, so a notice in hand still counts in backlog and cannot be claimed again. An
 * overflow keeps only a count, which makes take return nothing once entries_ is empty; readingBack
 * must then run before the loads, or its reset would wipe out what they count.
 */
#include "collect/notice_queue.h"

#include <algorithm>

namespace collector {

bool NoticeQueue::hold(const Notice& notice) {
  MutexLock lock(mutex_);
  return held_.insert(notice).second;
}

bool NoticeQueue::holdForRepair(const Notice& notice, Clock::duration recent) {
  MutexLock lock(mutex_);
  const auto delivered = delivered_.find(notice);
  if (delivered != delivered_.end() && Clock::now() - delivered->second < recent) return false;
  return held_.insert(notice).second;
}

bool NoticeQueue::holds(const Notice& notice) const {
  MutexLock lock(mutex_);
  return held_.contains(notice);
}

void NoticeQueue::release(const Notice& notice, bool delivered) {
  MutexLock lock(mutex_);
  held_.erase(notice);
  queuedSince_.erase(notice);
  if (!delivered) return;
  // A notice delivered again only has its time overwritten, so it pushes no other out at capacity.
  if (delivered_.size() >= capacity_ && !delivered_.contains(notice)) {
    // Bounded: the oldest delivery is forgotten first.
    const auto oldest = std::min_element(delivered_.begin(), delivered_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    delivered_.erase(oldest);
  }
  delivered_[notice] = Clock::now();
}

bool NoticeQueue::putLocked(const Notice& notice) {
  if (!hasRoom()) {
    // With the claim left in held_, load would refuse this notice when it is read back.
    held_.erase(notice);
    queuedSince_.erase(notice);
    ++onDisk_;
    notEmpty_.notifyOne();
    return false;
  }
  entries_.push_back(notice);
  queuedSince_.try_emplace(notice, Clock::now());
  notEmpty_.notifyOne();
  return true;
}

bool NoticeQueue::put(const Notice& notice) {
  MutexLock lock(mutex_);
  return putLocked(notice);
}

bool NoticeQueue::load(const Notice& notice) {
  MutexLock lock(mutex_);
  if (!held_.insert(notice).second) return false;
  return putLocked(notice);
}

std::optional<Notice> NoticeQueue::take() {
  MutexLock lock(mutex_);
  notEmpty_.wait(mutex_, [this]() REQUIRES(mutex_) { return !entries_.empty() || onDisk_ > 0; });
  // Entries in memory go first; the disk count matters only once they are used up.
  if (entries_.empty()) return std::nullopt;
  Notice notice = entries_.front();
  entries_.pop_front();
  return notice;
}

void NoticeQueue::readingBack() {
  MutexLock lock(mutex_);
  onDisk_ = 0;
}

std::optional<Notice> NoticeQueue::putOrSwap(const Notice& notice) {
  MutexLock lock(mutex_);
  std::optional<Notice> head;
  // With capacity 2 and A, B queued, putting C returns A and leaves B, C.
  if (!hasRoom() && !entries_.empty()) {
    head = entries_.front();
    entries_.pop_front();
  }
  entries_.push_back(notice);
  queuedSince_.try_emplace(notice, Clock::now());
  notEmpty_.notifyOne();
  return head;
}

size_t NoticeQueue::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

NoticeQueue::Backlog NoticeQueue::backlog() const {
  MutexLock lock(mutex_);
  // putLocked removes a notice from queuedSince_ as it raises onDisk_, so an overflow adds one
  // here, not two.
  Backlog backlog{queuedSince_.size() + onDisk_, std::nullopt};
  for (const auto& [notice, since] : queuedSince_) {
    if (!backlog.oldestSince || since < *backlog.oldestSince) backlog.oldestSince = since;
  }
  return backlog;
}

}  // namespace collector

#include "collect/announce.h"

#include <chrono>
#include <thread>

#include "base/console.h"

namespace collector {
namespace {

// What peers see: the cache command's expiry.
constexpr const char* kCacheSeconds = "1800";

constexpr std::chrono::seconds kPauseAfterFailedNotice{1};
// A repaired notice that was delivered is not repaired again for this
// long, the life of a result-cache entry.
constexpr std::chrono::minutes kRepairQuiet{30};

// Whether a notice attempt delivered it: any reply but a server error. A
// 404 counts as delivered: the companion does not know the draw, and
// repeating cannot help.
Status delivered(const Result<Reply>& reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->status() >= 500 && reply->status() <= 599) {
    return fail("the companion answered with status " + std::to_string(reply->status()));
  }
  return {};
}

}  // namespace

bool storedLongAgo(const Timestamp& storedAt) {
  if (storedAt.isZero()) return true;
  return now().unixSeconds - storedAt.unixSeconds > kAnnounceGrace.count();
}

Announcer::Announcer(NoticeQueue& queue, NoticeLog* log, RedisPool& redis, Metrics& metrics, FetchLimits limits,
                     std::string noticeUrl)
    : queue_(queue), log_(log), redis_(redis), metrics_(metrics), limits_(limits), noticeUrl_(std::move(noticeUrl)) {}

std::string Announcer::urlOf(const Notice& notice) const {
  return noticeUrl_ + decimalText(notice.type) + "/" + decimalText(notice.issue);
}

// Queues a held notice: room first, then the durable record, then the
// entry, so that the record always exists before the entry and the queue
// never outgrows its capacity. A state file that cannot be written costs
// the durability of this notice, not the notice.
void Announcer::enqueue(const Notice& notice) const {
  queue_.reserve();
  if (log_ != nullptr) {
    if (Status recorded = log_->recordQueued(notice); !recorded) println(tag::kNoticeState, recorded.error());
  }
  queue_.putReserved(notice);
}

void Announcer::recordDelivered(const Notice& notice) const {
  if (log_ == nullptr) return;
  if (Status recorded = log_->recordDelivered(notice); !recorded) println(tag::kNoticeState, recorded.error());
}

void Announcer::announce(const DrawRecord& record) const {
  const Notice notice{record.game, record.issue};
  // Held from before the first attempt, so that the repair of another task
  // cannot queue the same draw meanwhile.
  const bool held = queue_.hold(notice);
  const Status sent = delivered(fetchPage(urlOf(notice), limits_));
  metrics_.noticeSent(NoticeAttempt::kFirst, sent.has_value());
  if (!sent) {
    println(tag::kNoticeFailed, sent.error());
    std::this_thread::sleep_for(kPauseAfterFailedNotice);
    if (held) enqueue(notice);
    return;
  }
  if (held) queue_.release(notice, true);
  // The reply is not looked at; a failed cache write only means the draw is
  // fetched again on later ticks.
  (void)redis_.command({"set", resultCacheKey(record.game, record.issue), record.numbers, "ex", kCacheSeconds});
  printLine(tag::kAnnounced.priority, now(), tag::kAnnounced.text, "\t", record.game, record.issue, "\t\t",
            record.numbers);
}

void Announcer::requeue(const DrawRecord& stored) const {
  const Notice notice{stored.game, stored.issue};
  if (!queue_.holdForRepair(notice, kRepairQuiet)) return;
  metrics_.noticeRequeued();
  const std::string when = stored.time.isZero() ? "at an unknown time" : formatConsoleTime(stored.time);
  println(tag::kRequeued, stored.game, stored.issue, "stored", when + ",", "not yet announced");
  enqueue(notice);
}

void Announcer::retryOne(std::optional<Notice>& inHand) const {
  const Notice notice = inHand ? *inHand : queue_.take();
  inHand.reset();
  const bool sent = delivered(fetchPage(urlOf(notice), limits_)).has_value();  // the body is never read
  metrics_.noticeSent(NoticeAttempt::kRetry, sent);
  if (sent) {
    recordDelivered(notice);
    queue_.release(notice, true);
    return;
  }
  std::this_thread::sleep_for(kPauseAfterFailedNotice);
  // Waiting for room here would stop every notice for good: this task is the
  // queue's only consumer. When the queue is full, the head comes out into
  // our hand first and the failed notice goes to the tail, so order is kept.
  inHand = queue_.putOrSwap(notice);
}

void Announcer::retryForever() const {
  std::optional<Notice> inHand;
  for (;;) {
    try {
      retryOne(inHand);
    } catch (const std::exception& e) {
      println(tag::kRetryTaskError, e.what());
    }
  }
}

}  // namespace collector

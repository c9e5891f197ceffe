#include "done.h"

#include <chrono>
#include <thread>

#include "console.h"
#include "fetch.h"

namespace collector {
namespace {

// What peers and operators see: the cache command's expiry and the lines.
constexpr const char* kCacheSeconds = "1800";
constexpr std::string_view kNoticeFailedTag = "done() 22:";
constexpr std::string_view kStoredLine = " 成功入库：";
constexpr std::string_view kRequeueTag = "done() requeue:";
constexpr std::string_view kStateTag = "done() state:";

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

// Queues a held notice: room first, then the durable record, then the
// entry, so that the record always exists before the entry and the queue
// never outgrows its capacity. A state file that cannot be written costs
// the durability of this notice, not the notice.
void enqueue(const Runtime& rt, const Notice& notice) {
  rt.notice->reserve();
  if (rt.noticeLog) {
    if (Status recorded = rt.noticeLog->recordQueued(notice); !recorded) println(kStateTag, recorded.error());
  }
  rt.notice->putReserved(notice);
}

}  // namespace

std::string noticeUrl(const Runtime& rt, const Notice& notice) {
  return rt.settings.dataNotice + decimalText(notice.type) + "/" + decimalText(notice.issue);
}

bool storedLongAgo(const Timestamp& storedAt) {
  if (storedAt.isZero()) return true;
  return now().unixSeconds - storedAt.unixSeconds > kAnnounceGrace.count();
}

void done(const Runtime& rt, const data& record) {
  const Notice notice{record.Type, record.Issue};
  // Held from before the first attempt, so that the repair of another task
  // cannot queue the same draw meanwhile.
  const bool held = rt.notice->hold(notice);
  const Status sent = delivered(fetchPage(noticeUrl(rt, notice), rt.fetchLimits));
  rt.metrics->noticeSent(NoticeAttempt::kFirst, sent.has_value());
  if (!sent) {
    println(kNoticeFailedTag, sent.error());
    std::this_thread::sleep_for(kPauseAfterFailedNotice);
    if (held) enqueue(rt, notice);
    return;
  }
  if (held) rt.notice->release(notice, true);
  // The reply is not looked at; a failed cache write only means the draw is
  // fetched again on later ticks.
  (void)rt.redisClient->command({"set", resultCacheKey(record.Type, record.Issue), record.Data, "ex", kCacheSeconds});
  println(now(), kStoredLine, "\t", record.Type, record.Issue, "\t\t", record.Data);
}

void requeueNotice(const Runtime& rt, const data& stored) {
  const Notice notice{stored.Type, stored.Issue};
  if (!rt.notice->holdForRepair(notice, kRepairQuiet)) return;
  rt.metrics->noticeRequeued();
  const std::string when = stored.Time.isZero() ? "at an unknown time" : formatConsoleTime(stored.Time);
  println(kRequeueTag, stored.Type, stored.Issue, "stored", when + ",", "not yet announced");
  enqueue(rt, notice);
}

void retryOneNotice(const Runtime& rt, std::optional<Notice>& inHand) {
  const Notice notice = inHand ? *inHand : rt.notice->take();
  inHand.reset();
  const bool sent = delivered(fetchPage(noticeUrl(rt, notice), rt.fetchLimits)).has_value();  // the body is never read
  rt.metrics->noticeSent(NoticeAttempt::kRetry, sent);
  if (sent) {
    if (rt.noticeLog) {
      if (Status recorded = rt.noticeLog->recordDelivered(notice); !recorded) println(kStateTag, recorded.error());
    }
    rt.notice->release(notice, true);
    return;
  }
  std::this_thread::sleep_for(kPauseAfterFailedNotice);
  // Waiting for room here would stop every notice for good: this task is the
  // queue's only consumer. When the queue is full, the head comes out into
  // our hand first and the failed notice goes to the tail, so order is kept.
  inHand = rt.notice->putOrSwap(notice);
}

void loopDoneNotice(const Runtime& rt) {
  std::optional<Notice> inHand;
  for (;;) {
    try {
      retryOneNotice(rt, inHand);
    } catch (const std::exception& e) {
      println("loopDoneNotice:", e.what());
    }
  }
}

}  // namespace collector

#include "collect/announce.h"

#include <chrono>
#include <latch>
#include <thread>

#include "base/console.h"
#include "base/task.h"

namespace collector {
namespace {

// What peers see: the cache command's expiry.
constexpr const char* kCacheSeconds = "1800";

constexpr std::chrono::seconds kPauseAfterFailedNotice{1};
// A repaired notice that was delivered is not repaired again for this
// long, the life of a result-cache entry.
constexpr std::chrono::minutes kRepairQuiet{30};

// How a notice attempt went, and why it failed.
struct Answer {
  NoticeOutcome outcome = NoticeOutcome::kFailed;
  std::optional<Error> failure;

  bool delivered() const { return outcome != NoticeOutcome::kFailed; }
};

// Only an answer that accepts the notice delivers it: a 2xx. A 404 or 410
// counts as delivered as well: the companion does not know the draw, and
// repeating cannot help. Anything else - a 429, a 401, a 3xx without a
// Location, a server error - is a failed attempt, retried.
Answer answerOf(const Result<Reply>& reply) {
  if (!reply) return Answer{NoticeOutcome::kFailed, reply.error()};
  const long status = reply->status();
  if (status >= 200 && status <= 299) return Answer{NoticeOutcome::kDelivered, std::nullopt};
  if (status == 404 || status == 410) return Answer{NoticeOutcome::kUnknownDraw, std::nullopt};
  return Answer{NoticeOutcome::kFailed, Error{"the companion answered with status " + std::to_string(status)}};
}

// Runs `work` on a task of its own; where no task can start, here, late
// rather than never.
void onTask(const char* name, const std::function<void()>& work) {
  if (!startTask(name, work)) work();
}

}  // namespace

bool storedLongAgo(const Timestamp& storedAt, std::chrono::steady_clock::duration knownFor) {
  if (storedAt.isZero()) return true;
  const int64_t age = now().unixSeconds - storedAt.unixSeconds;
  if (age < 0) return knownFor > kAnnounceGrace;
  return age > kAnnounceGrace.count();
}

// The first attempt of a notice this call holds. Unless the attempt settles
// it as delivered, the notice goes to the retry queue when the attempt
// ends, whichever way it ends: a failed answer, or an exception (no memory
// for the request, say) that would otherwise leave it held for good, never
// retried and refused by the repair. The attempt passes from thread to
// thread (the caller, the fetch loop, a task), one at a time; the last
// holder ends it.
class Announcer::Attempt {
 public:
  Attempt(const Announcer& announcer, const Notice& notice, bool held)
      : announcer_(announcer), notice_(notice), held_(held) {}
  ~Attempt() { end(); }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // Marks the notice delivered and lets it go; settled only once that is
  // done, so that a throw on the way still queues it (one notice too many
  // is better than none).
  void delivered() {
    if (held_) {
      announcer_.recordDelivered(notice_);
      announcer_.queue_.release(notice_, true);
    }
    delivered_ = true;
  }

  // Queues the notice unless it was delivered; once. Done explicitly where
  // the attempt ends, so that what follows comes after it whichever thread
  // lets go of the attempt last.
  void end() {
    if (!held_ || delivered_ || ended_) return;
    ended_ = true;
    try {
      announcer_.enqueue(notice_);
    } catch (...) {
      // Not even memory to queue it: let it go. The state file still has
      // it for the retry task's next read-back or the next start, and the
      // repair from the status finds it soon after.
      announcer_.queue_.release(notice_, false);
    }
  }

 private:
  const Announcer& announcer_;
  const Notice notice_;
  const bool held_;
  bool delivered_ = false;
  bool ended_ = false;
};

Announcer::Announcer(NoticeQueue& queue, NoticeLog* log, RedisPool& redis, Metrics& metrics, FetchLimits limits,
                     std::string noticeUrl, Sender send)
    : queue_(queue),
      log_(log),
      redis_(redis),
      metrics_(metrics),
      limits_(limits),
      noticeUrl_(std::move(noticeUrl)),
      send_(std::move(send)) {}

Result<Reply> Announcer::sendNow(const std::string& url) const { return send_ ? send_(url) : fetchPage(url, limits_); }

std::string Announcer::urlOf(const Notice& notice) const {
  return noticeUrl_ + decimalText(notice.type) + "/" + decimalText(notice.issue);
}

// Queues a held notice: the durable record first, then the entry, so that
// the record always exists before the entry; when the queue is full, the
// record is all there is until the retry task reads it back. Never waits.
// A state file that cannot be written costs the durability of this notice,
// not the notice, unless the queue is full too.
void Announcer::enqueue(const Notice& notice) const {
  recordQueued(notice);
  queue_.put(notice);
}

void Announcer::readBack() const {
  queue_.readingBack();
  if (log_ == nullptr) return;
  for (const Notice& notice : log_->live()) queue_.load(notice);
}

void Announcer::recordQueued(const Notice& notice) const {
  if (log_ == nullptr) return;
  if (Status recorded = log_->recordQueued(notice); !recorded) println(tag::kNoticeState, recorded.error());
}

void Announcer::recordDelivered(const Notice& notice) const {
  if (log_ == nullptr) return;
  if (Status recorded = log_->recordDelivered(notice); !recorded) println(tag::kNoticeState, recorded.error());
}

void Announcer::commitPending(const Notice& notice) const {
  if (log_ == nullptr) return;
  if (Status recorded = log_->recordIntent(notice); !recorded) println(tag::kNoticeState, recorded.error());
}

void Announcer::commitSettled(const Notice& notice) const {
  if (log_ == nullptr) return;
  if (Status recorded = log_->recordSettled(notice); !recorded) println(tag::kNoticeState, recorded.error());
}

void Announcer::announce(const DrawRecord& record, std::function<void()> then) const {
  auto ending = std::make_shared<Continuation>(std::move(then));
  const Notice notice{record.game, record.issue};
  // Held from before the first attempt, so that the repair of another task
  // cannot queue the same draw meanwhile.
  const bool held = queue_.hold(notice);
  auto attempt = std::make_shared<Attempt>(*this, notice, held);
  // Durable before the first attempt, which may hang for minutes: a kill, a
  // crash or a restart meanwhile leaves the notice to the next start, since
  // no source may show this draw again.
  if (held) recordQueued(notice);
  if (send_) {
    firstAnswered(record, std::move(attempt), std::move(ending), send_(urlOf(notice)));
    return;
  }
  startFetch(urlOf(notice), limits_,
             [this, record, attempt, ending](Result<Reply> reply, std::optional<RefusedRedirect>) mutable {
               firstAnswered(record, std::move(attempt), std::move(ending), std::move(reply));
             });
}

void Announcer::announce(const DrawRecord& record) const {
  auto ended = std::make_shared<std::latch>(1);
  announce(record, [ended] { ended->count_down(); });
  ended->wait();
}

void Announcer::firstAnswered(const DrawRecord& record, std::shared_ptr<Attempt> attempt,
                              std::shared_ptr<Continuation> ending, Result<Reply> reply) const {
  const Answer sent = answerOf(reply);
  metrics_.noticeSent(NoticeAttempt::kFirst, sent.outcome);
  if (!sent.delivered()) {
    println(tag::kNoticeFailed, sent.failure);
    // The pause is a timer of the loop, and counts as a task meanwhile, so
    // that waiting for tasks waits for the notice to be queued.
    auto pausing = std::make_shared<BoundedWork>();
    pauseOnLoop(kPauseAfterFailedNotice, [attempt, ending, pausing] {
      onTask("notice", [attempt, ending] {
        attempt->end();  // queues it
        ending->run();
      });
    });
    return;
  }
  onTask("notice", [this, record, attempt, ending] {
    attempt->delivered();
    metrics_.announced(record.game, record.issue);
    // The reply is not looked at; a failed cache write only means the draw
    // is fetched again on later ticks.
    (void)redis_.command({"set", resultCacheKey(record.game, record.issue), record.numbers, "ex", kCacheSeconds});
    printLine(tag::kAnnounced.priority, now(), tag::kAnnounced.text, "\t", record.game, record.issue, "\t\t",
              record.numbers);
    ending->run();
  });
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
  if (!inHand) {
    inHand = queue_.take();
    if (!inHand) {
      readBack();  // the queue has emptied, and notices wait on disk
      return;
    }
  }
  const Notice notice = *inHand;
  const Answer sent = answerOf(sendNow(urlOf(notice)));  // the body is never read
  metrics_.noticeSent(NoticeAttempt::kRetry, sent.outcome);
  if (sent.delivered()) {
    metrics_.announced(notice.type, notice.issue);
    recordDelivered(notice);
    queue_.release(notice, true);
    inHand.reset();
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
      // The notice stays in hand; a pause keeps a lasting fault from
      // turning this loop into a busy one.
      std::this_thread::sleep_for(kPauseAfterFailedNotice);
    }
  }
}

}  // namespace collector

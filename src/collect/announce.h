// The announcement: the notice to the companion that a draw was stored,
// the result cache, the notice retry task, and the repair of stored draws
// that were never announced.
//
// Thread safety: announce and requeue run in any number of ingesting tasks
// at once; retryForever is the one consumer of the notice queue. The
// objects an Announcer is given are safe for concurrent use and must
// outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "clients/fetch.h"
#include "clients/redis_pool.h"
#include "collect/models.h"
#include "collect/notice_log.h"
#include "collect/notice_queue.h"
#include "observe/metrics.h"

namespace collector {

// A stored draw older than this whose companion status is still pending
// has most likely missed its notice: a first attempt is over in well under
// a second against a companion that answers. Short, because the world
// does not wait: while a game's draw waits for its notice, the companion
// asks for no later draw, and a source that shows only the current draw
// moves past it in one draw's time. Longer would cost draws; shorter, more
// notices sent twice while a companion is slow (delivery is at least once).
inline constexpr std::chrono::seconds kAnnounceGrace{15};

// Whether a draw found stored at `storedAt` is past kAnnounceGrace (a
// stored time that is not known counts as past). The stored time was
// written by whichever collector stored the row: one ahead of this host's
// clock (that collector's clock fast, or this one stepped back) tells
// nothing of the row's age, so such a row counts as stored when this
// process first found it, `knownFor` ago.
bool storedLongAgo(const Timestamp& storedAt, std::chrono::steady_clock::duration knownFor);

class Announcer {
 public:
  // Sends one notice request (a GET of `url`) on the calling thread and
  // gives its reply.
  using Sender = std::function<Result<Reply>(const std::string& url)>;

  // `log` is null in tests that keep their notices in memory, and where
  // the state disk had no room for the folder at start-up.
  // `noticeUrl` is the notice endpoint; the type, "/" and the draw number
  // follow it. Notices are fetched with `limits`: a first attempt on the
  // fetch loop, a retry with fetchPage on the retry task. A test may give
  // `send` instead, which then makes every attempt on the thread that
  // starts it.
  Announcer(NoticeQueue& queue, NoticeLog* log, RedisPool& redis, Metrics& metrics, FetchLimits limits,
            std::string noticeUrl, Sender send = {});

  // Sends the completion notice for `record`. The notice is recorded in the
  // state file (synced) before the first attempt, so that a kill or a crash
  // while it is under way leaves it to the next start. When it is delivered
  // (a 2xx, or a 404 or 410 for a draw the companion does not know), it is
  // marked delivered, the numbers are cached under "Client_<type>_<issue>"
  // for 1800 s and the success line is printed. When the fetch fails or the
  // companion answers with any other status, prints "done() 22:" with the
  // reason, waits 1 s and queues it for the retry task. Whatever happens
  // in between, an exception included, a notice this call holds ends
  // either delivered or queued. (A notice this process already holds is
  // sent, and otherwise left to its holder.)
  //
  // The first attempt runs on the fetch loop and holds no thread: this
  // call returns once it is under way. What follows its answer (the state
  // file, the cache, the line) runs on a task, and `then` runs there last,
  // once the notice is delivered or queued. `then` runs exactly once: should
  // the work that holds it end early (an exception, no task to run it), it
  // runs where that work lets go of it. A throw from this call itself (no
  // memory to start the attempt) leaves the notice queued as above, and
  // `then` perhaps not run: a caller whose cleanup rides on `then` must
  // hold it so that it also runs on unwinding (ingest.cpp does).
  void announce(const DrawRecord& record, std::function<void()> then) const;
  // The same, returning at the end (after `then` would have run). Never on
  // the fetch loop's thread, which it would wait for.
  void announce(const DrawRecord& record) const;

  // The repair: `stored` was found already stored, at least kAnnounceGrace
  // ago, while the companion still reports its draw pending, so nobody has
  // told the companion. Queues its notice, durably, with one line
  // "done() requeue: <type> <draw> stored <time>, not yet announced" -
  // unless this process already holds it, or delivered it in the last 30
  // minutes.
  void requeue(const DrawRecord& stored) const;

  // The insert of `notice`'s draw is about to be committed: the state file
  // records its draw as in doubt (synced), so that a process killed while
  // the COMMIT waits leaves it to the next start's repair. A record that
  // cannot be written costs that cover only, with one "done() state:" line.
  void commitPending(const Notice& notice) const;
  // The COMMIT's outcome is known (its notice, when it took effect, is
  // recorded by now): ends the doubt.
  void commitSettled(const Notice& notice) const;

  // The notice retry task: takes queued notices one at a time, in queue
  // order, and sends each; a failed one goes back to the tail after 1 s.
  // Silent. Never returns. Queueing never waits for it: a full queue leaves
  // new notices in the state file, and this task reads them back.
  [[noreturn]] void retryForever() const;

  // One round of retryForever: tries the notice in hand, or else takes the
  // next one (waiting while the queue is empty). Returns after the notice
  // was delivered or put back; when the queue was full at the put-back, its
  // head is left in `inHand` to be tried next. The notice stays in `inHand`
  // until it is delivered or put back, so an exception leaves it there for
  // the next round. When the queue has emptied while notices that found it
  // full wait in the state file, the round reads them back instead.
  void retryOne(std::optional<Notice>& inHand) const;

  // The notice URL of `notice`: the endpoint, the type, "/", the draw number.
  std::string urlOf(const Notice& notice) const;

 private:
  class Attempt;

  // The first attempt's answer, wherever it arrives (the fetch loop, or a
  // test sender's thread): the rest goes to a task, after the pause when
  // the attempt failed.
  void firstAnswered(const DrawRecord& record, std::shared_ptr<Attempt> attempt, std::shared_ptr<Continuation> ending,
                     Result<Reply> reply) const;
  Result<Reply> sendNow(const std::string& url) const;
  void enqueue(const Notice& notice) const;
  // Loads the state file's undelivered notices that nobody holds, as far
  // as there is room; the rest stay counted on disk.
  void readBack() const;
  void recordQueued(const Notice& notice) const;
  void recordDelivered(const Notice& notice) const;

  NoticeQueue& queue_;
  NoticeLog* const log_;
  RedisPool& redis_;
  Metrics& metrics_;
  const FetchLimits limits_;
  const std::string noticeUrl_;
  const Sender send_;
};

}  // namespace collector

// The repair from the status: a stored draw whose notice was lost, where
// no source shows the draw.
//
// Thread safety: any number of status queries may report at once; one
// mutex guards the schedules.
// REQUIRES: the objects a Repairer is given are safe for concurrent use and
// outlive it.
//
// Where a source shows the draw, the source path settles it: ingestion
// finds the row under the ingest lock and queues its notice again. The
// repair is for the rest: a source that has moved on to the next draw, a
// collector on another host that died with its queue, a lost state
// folder, rows written by older versions. So the status queries report
// here every draw the companion calls pending with no result cached.
// Once the same draw has been reported so for `after` (kAnnounceGrace),
// no source has handed it over meanwhile, and nothing in this process
// holds its notice, its row is looked up; then again after `after`, and
// with the interval doubling up to 16 times `after` for as long as no
// source shows it: with kAnnounceGrace, once it has waited 15, 30, 60, 120
// and 240 s, then every 4 min, each at the first report past that time. A
// source that hands it over puts the lookups off, and back to the first
// interval. A row found stored long ago
// (storedLongAgo, announce.h) has its notice queued again
// (Announcer::requeue); a row whose stored time lies ahead of this clock
// is looked up again `after` later, when it counts as stored that long.
// A draw that is cached before it has been pending for `after` stops being
// reported before its first lookup, so the normal path sends no statement.
//
// A lookup keeps to the store's rules: one attempt at the draw's ingest
// lock, "caiji_<game>_<draw number>" (the key of game 1's sources; the
// other games' sources lock on the numbers, which a draw nobody shows does
// not have), with the same command as ingestion (ingest_lock.h), and
// under it BEGIN, the store's select, COMMIT. With the lock held elsewhere
// or Redis failing, nothing reaches the database, silently; the lookup
// waits for its next turn. A failure of the database prints the line
// ingestion prints for it.
//
// The draws left in doubt by the previous life of the state folder (an
// intent record with no outcome: killed while its COMMIT waited, see
// notice_log.h) are looked up at their first report, and a row found for
// one has its notice queued whatever its age: nobody else was to send it.
// The doubt ends with a lookup that answers, or with a report of a later
// draw of the game.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "clients/pg_pool.h"
#include "clients/redis_pool.h"
#include "collect/announce.h"
#include "collect/notice_queue.h"
#include "collect/pending_draws.h"

namespace collector {

class Repairer {
 public:
  // `after` is how long a draw stays pending before it is looked up, and
  // the first interval between two lookups of it (kAnnounceGrace; shorter
  // in tests). `inDoubt` are the draws the state file left in doubt.
  Repairer(RedisPool& redis, PgPool& postgres, const Announcer& announcer, const NoticeQueue& notices,
           PendingDraws& pending, std::vector<Notice> inDoubt,
           std::chrono::steady_clock::duration after = kAnnounceGrace);

  // The companion reports `game`'s draw `issue` pending, and no result is
  // cached. Looks the row up, in the caller's task, when the time has come
  // (see above); true when it took the lock and began a lookup.
  bool pendingUncached(int64_t game, int64_t issue) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Schedule {
    int64_t issue = 0;
    Clock::time_point since;  // the watch this schedule belongs to
    Clock::time_point due;
    Clock::duration interval{};
    Clock::time_point decided;  // the last turn, looked up or put off
  };
  enum class Found { kNothing, kRequeued, kAhead };

  // Whether `game`'s draw `issue` is due for a lookup now; schedules the
  // next turn.
  bool due(int64_t game, int64_t issue) const;
  // Ends the doubts of `game`'s draws before `issue`: the companion has
  // moved on from them.
  void settleEarlier(int64_t game, int64_t issue) const;
  bool inDoubt(const Notice& notice) const;
  // The lookup under the lock; nothing when it did not begin.
  std::optional<Found> lookUp(const Notice& notice, bool doubted) const;
  void lookAgainSoon(int64_t game, int64_t issue) const;

  RedisPool& redis_;
  PgPool& postgres_;
  const Announcer& announcer_;
  const NoticeQueue& notices_;
  PendingDraws& pending_;
  const Clock::duration after_;
  const Clock::duration longest_;
  mutable Mutex mu_;
  mutable std::set<Notice> inDoubt_ GUARDED_BY(mu_);
  // One per game: a new draw replaces the game's schedule.
  mutable std::map<int64_t, Schedule> schedules_ GUARDED_BY(mu_);
};

}  // namespace collector

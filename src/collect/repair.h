// The repair from the status: a stored draw whose notice was lost where no
// source shows the draw any more.
//
// The repair in ingest runs only when a source finds the draw on its page
// again; a source that has moved on to the next draw never does. So the
// status queries report here every draw the companion calls pending with
// no result cached. Once the same draw has been reported so for
// kAnnounceGrace, and nothing in this process holds its notice, its row is
// looked up - BEGIN, the store's select, COMMIT - at most once per
// kAnnounceGrace; a row stored more than kAnnounceGrace ago has its notice
// queued again (Announcer::requeue). A draw stored within its first minute
// is cached by then and never reported here, so the normal path sends no
// statement. This covers a collector on another host that died with its
// queue, a lost state folder and rows written by older versions.
//
// A process up for less than kAnnounceGrace cannot tell a draw reported
// for the first time from one pending since before it started: a notice
// lost with the process before it (killed in the middle of a COMMIT that
// took effect) is pending already. So in its first kAnnounceGrace it looks
// a draw up at its first report, and then as above. The requeue still
// needs a row stored more than kAnnounceGrace ago: a young row's notice is
// on its way elsewhere.
//
// Thread safety: any number of status queries may report at once; one
// mutex guards the watches. The objects a Repairer is given are safe for
// concurrent use and must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "base/mutex.h"
#include "clients/pg_pool.h"
#include "collect/announce.h"
#include "collect/notice_queue.h"

namespace collector {

class Repairer {
 public:
  // `after` is how long a draw stays pending before it is looked up, and
  // how long between two lookups of it (kAnnounceGrace; shorter in tests).
  Repairer(PgPool& postgres, const Announcer& announcer, const NoticeQueue& notices,
           std::chrono::steady_clock::duration after = kAnnounceGrace);

  // The companion reports `game`'s draw `issue` pending, and no result is
  // cached. Looks the row up, in the caller's task, when the time has come
  // (see above); true when it did. A lookup that fails is silent: the
  // source runs of the same draw report the database, and the next
  // lookup comes a period later.
  bool pendingUncached(int64_t game, int64_t issue) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Watch {
    int64_t issue = 0;
    Clock::time_point since;
    std::optional<Clock::time_point> lookedUp;
  };

  // Whether `game`'s draw `issue` is due for a lookup; marks it looked up.
  bool due(int64_t game, int64_t issue) const;

  PgPool& postgres_;
  const Announcer& announcer_;
  const NoticeQueue& notices_;
  const Clock::duration after_;
  const Clock::time_point started_ = Clock::now();
  mutable Mutex mu_;
  // One per game: a new draw replaces the game's watch. Bounded against a
  // companion that names ever new games.
  mutable std::map<int64_t, Watch> watches_ GUARDED_BY(mu_);
};

}  // namespace collector

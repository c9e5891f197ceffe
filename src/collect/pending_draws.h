// What this process has seen of each game's pending draw: since when the
// companion reports it pending with no result cached, when a source last
// handed it over to ingestion, and when its row was first found stored
// here.
//
// Thread safety: any number of status queries and ingestions may call at
// once; one mutex guards the table.
//
// The repair reads it to leave alone a draw that the source path settles;
// ingestion reads it to age a row whose stored time it cannot trust
// (announce.h, storedLongAgo). One draw per game: a report or a hand-over
// of another draw of the game starts afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "base/mutex.h"

namespace collector {

class PendingDraws {
 public:
  using Clock = std::chrono::steady_clock;

  struct Seen {
    Clock::time_point since;                 // first report or hand-over
    std::optional<Clock::time_point> shown;  // the last hand-over
  };

  // The companion reports `game`'s draw `issue` pending, with no result
  // cached. Returns what was seen of it, this report included.
  Seen reported(int64_t game, int64_t issue);
  // A source handed the draw over to ingestion.
  void shown(int64_t game, int64_t issue);
  // The draw's row was found stored; returns how long ago this process
  // first found it (zero the first time).
  Clock::duration rowFound(int64_t game, int64_t issue);

 private:
  struct Watch {
    int64_t issue = 0;
    Seen seen;
    std::optional<Clock::time_point> rowFound;
  };

  // The game's watch of `issue`, started afresh when it watched another.
  Watch& watchOf(int64_t game, int64_t issue, Clock::time_point now) REQUIRES(mu_);

  Mutex mu_;
  // Bounded against a companion that names ever new games.
  std::map<int64_t, Watch> watches_ GUARDED_BY(mu_);
};

}  // namespace collector

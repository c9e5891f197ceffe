// The registry of the status page's tests: a fresh draw of game 1, a draw
// of game 9 two hours old, nothing for games 4 and 7, and a hostile error
// text from a source.
//
// Thread safety: call before the registry is shared.
#pragma once

#include <cstdint>
#include <string>

#include "observe/metrics.h"

namespace collector::testing {

// Markup and script that a page or a server could put into an error text.
extern const std::string kHostileText;

// Unix seconds now.
int64_t nowSeconds();

// Counts the example into `metrics` as of `now` (unix seconds).
void fillStatusExample(Metrics& metrics, int64_t now);

// One event of most kinds into a registry of games 1, 4, 7, 9 and the
// sources cqssc_portal and tjssc_stats: two dispatches of game 4, a fetch
// error of game 1, a status of game 3 (no such game), a stored draw of
// game 4 (170807050 by tjssc_stats at 1502041770), a store failure of game
// 9, an ok fetch (30 ms) and an other-draw parse of tjssc_stats, a failed
// fetch (2 s) of an unknown source, a lock wait and give-up, a failed first
// notice, a delivered retry and a requeue, a refused result of tjssc_stats,
// a disagreement of game 1's sources and a draw of game 1 stored
// unconfirmed.
void countExampleEvents(Metrics& metrics);

}  // namespace collector::testing

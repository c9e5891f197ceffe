// The records that travel through the collector, and the result-cache key.
//
// Thread safety: values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/text.h"

namespace collector {

// One draw result, as the table "data" holds it. id is 0 until the
// database assigns it.
struct DrawRecord {
  int64_t id = 0;
  int64_t game = 0;     // the game type: 1, 4, 7 or 9 (column "type")
  Timestamp time;       // when the record was built, or the stored time once read back
  std::string numbers;  // the drawn numbers, one space between two (column "data")
  int64_t issue = 0;    // the draw number
};

// The companion's status reply for one game.
struct GameStatus {
  int64_t game = 0;  // "type"
  int64_t lastPeriod = 0;
  std::string lastOpen;  // the numbers of lastPeriod; empty while it is pending
  int64_t currentPeriod = 0;
  std::string currentPeriodStatus;
  int64_t timeLeft = 0;
};

// The result-cache key of a game and draw: "Client_<type>_<draw>".
inline std::string resultCacheKey(int64_t type, int64_t draw) {
  return "Client_" + decimalText(type) + "_" + decimalText(draw);
}

}  // namespace collector

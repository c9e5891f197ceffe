// The records that travel through the collector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"

namespace collector {

// One draw result. Id is 0 until the database assigns it.
struct data {
  int64_t Id = 0;
  int64_t Type = 0;   // game type: 1, 4, 7 or 9
  Timestamp Time;     // local time at which the record was built
  std::string Data;   // drawn numbers, one space between two numbers
  int64_t Issue = 0;  // draw number
};

// The companion's status reply for one game.
struct OpenInfo {
  int64_t Type = 0;
  int64_t Last_period = 0;
  std::string Last_open;
  int64_t Current_period = 0;
  std::string Current_period_status;
  int64_t Timeleft = 0;
};

// Base-10 text of an integer: no leading zeros, a minus sign only when
// negative. Game types and draw numbers appear in URLs, keys and lines only
// in this form.
inline std::string decimalText(int64_t value) { return std::to_string(value); }

// The result-cache key of a game and draw: "Client_<type>_<draw>".
inline std::string resultCacheKey(int64_t type, int64_t draw) {
  return "Client_" + decimalText(type) + "_" + decimalText(draw);
}

// Reads a decimal 64-bit signed integer: an optional sign followed by one
// or more ASCII digits, nothing else, within range. nullopt otherwise.
std::optional<int64_t> parseInt64(std::string_view text);

}  // namespace collector

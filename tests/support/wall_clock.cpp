/*
 * Converts a local date and time with its zone offset into a Timestamp, counting days from
 * 1970-01-01.
 */
#include "support/wall_clock.h"

#include <chrono>

namespace collector::testing {

Timestamp wallClockAt(int year, unsigned month, unsigned day, int hour, int minute, int second, int32_t nanos,
                      int32_t offset) {
  using namespace std::chrono;
  const int64_t days =
      sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)).time_since_epoch().count();
  Timestamp t;
  t.zero = false;
  // Local time minus the offset is UTC: 01:49:30 on 7 August 2017 at 28800 gives 17385 * 86400 +
  // 6570 - 28800 = 1502041770.
  t.unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace collector::testing

// Points in time for tests, written as a wall clock in a fixed zone.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace collector::testing {

// The instant whose wall clock reads year-month-day hour:minute:second
// plus `nanos` in a zone `offset` seconds east of UTC, carrying that
// offset and no zone name.
Timestamp wallClockAt(int year, unsigned month, unsigned day, int hour, int minute, int second, int32_t nanos,
                      int32_t offset);

// 01:49:30.5 on 7 August 2017, eight hours east of UTC: the collection
// time of the examples.
inline Timestamp exampleTime() { return wallClockAt(2017, 8, 7, 1, 49, 30, 500000000, 8 * 3600); }

}  // namespace collector::testing

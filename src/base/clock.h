// Points in time as the console and the database see them: a wall-clock
// instant with the UTC offset and zone abbreviation it carries, and, for
// readings of the clock, the time since the process started.
//
// Thread safety: values are plain data; the functions may be called from
// any thread (reading the local zone is serialised by one mutex).
//
// This unit is the one home of every civil-time form the collector writes
// or reads: the console time, the SQL time literal and the stored time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace collector {

struct Timestamp {
  int64_t unixSeconds = 0;    // seconds since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;          // 0..999999999
  int32_t offsetSeconds = 0;  // east of UTC
  std::string zone;           // abbreviation, e.g. "CST"; may be empty
  // Nanoseconds since the process started; set only on clock readings.
  std::optional<int64_t> monotonicNanos;
  // True for the zero time (a record field that was never set).
  bool zero = true;

  bool isZero() const { return zero; }
};

// The current local time, with its monotonic reading.
Timestamp now();

// Nanoseconds since 1970-01-01 00:00:00 UTC.
int64_t unixNanosNow();

// Local time (offset and zone of the local zone at that instant) of an
// instant; used when a stored time comes back without a zone name.
Timestamp localTimeAt(int64_t unixSeconds, int32_t nanos);

// The instant of a local date and time of day (the local zone decides the
// offset, daylight saving time included).
Timestamp localTimeFromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos);

// "2017-08-07 01:49:30.5 +0800 CST m=+0.000000001": date, time of day with
// the fraction only when not zero and without trailing zeros, offset as a
// sign and four digits, the zone, and " m=+S.NNNNNNNNN" for clock readings.
std::string formatConsoleTime(const Timestamp& t);

// '2017-08-07 01:49:30.5+08:00:00': the SQL literal of a point in time,
// its time of day in the offset it carries, the fraction as above, the
// offset as ±hh:mm:ss.
std::string timeLiteral(const Timestamp& t);

// Reads a time column as the server writes it in the ISO style:
// "2017-08-07 01:49:30.5+08", with an offset of hours, hours:minutes or
// hours:minutes:seconds, or without one (then it is local time).
Result<Timestamp> parseStoredTime(std::string_view text);

}  // namespace collector

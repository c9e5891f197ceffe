/*
 * Checks how a Timestamp is printed for the console, written as a quoted time literal and read
 * back from stored text. The expected values are built by reading(), which sets the fields
 * directly, or by at(), which starts from a wall clock and its offset. Most of the cases use fixed
 * times; the ones about the current or local time check only the shape or compare with
 * localTimeAt(), so they pass in whatever zone they run.
 */
#include "base/clock.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>

#include "base/text.h"
#include "support/wall_clock.h"

namespace collector {
namespace {

Timestamp reading(int64_t secs, int32_t nanos, int32_t offset, const char* zone, std::optional<int64_t> mono) {
  Timestamp t;
  t.zero = false;
  t.unixSeconds = secs;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  t.zone = zone;
  t.monotonicNanos = mono;
  return t;
}

// The offset is added to the Unix seconds before printing: 1502041770 is 17:49:30 UTC, so +0800
// lands on the next day and -0330 gives 14:19:30. Trailing zeros of the fraction are dropped (120
// ns prints .00000012), but the monotonic part keeps nine digits and is left out when absent.
TEST(Clock, ConsoleTimeFormat) {
  EXPECT_EQ(formatConsoleTime(reading(1502041770, 500000000, 8 * 3600, "CST", std::nullopt)),
            "2017-08-07 01:49:30.5 +0800 CST");
  EXPECT_EQ(formatConsoleTime(reading(1502041770, 0, 8 * 3600, "CST", std::nullopt)), "2017-08-07 01:49:30 +0800 CST");
  EXPECT_EQ(formatConsoleTime(reading(1502041770, 120, -(3 * 3600 + 1800), "NST", std::nullopt)),
            "2017-08-06 14:19:30.00000012 -0330 NST");
  EXPECT_EQ(formatConsoleTime(reading(0, 1, 0, "UTC", 1)), "1970-01-01 00:00:00.000000001 +0000 UTC m=+0.000000001");
  EXPECT_EQ(formatConsoleTime(reading(0, 0, 0, "UTC", 12345678901)), "1970-01-01 00:00:00 +0000 UTC m=+12.345678901");
}

TEST(Clock, ClockReadingCarriesLocalZoneAndMonotonicPart) {
  std::string text = formatConsoleTime(now());
  // The fraction is optional in the pattern, because a reading on a whole second prints none.
  EXPECT_TRUE(RE2::FullMatch(text, RE2(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9})")))
      << text;
}

Timestamp at(int year, unsigned month, unsigned day, int hour, int minute, int second, int32_t nanos, int32_t offset) {
  return testing::wallClockAt(year, month, day, hour, minute, second, nanos, offset);
}
using testing::exampleTime;

// The sign covers the whole offset, even with zero hours: -2670 seconds is 44 minutes and 30
// seconds, written -00:44:30.
TEST(Clock, TimeLiteralCarriesTheOffsetWithSeconds) {
  struct Case {
    Timestamp time;
    const char* literal;
  } cases[] = {
      {exampleTime(), "'2017-08-07 01:49:30.5+08:00:00'"},
      {at(2017, 8, 7, 7, 34, 30, 0, 5 * 3600 + 45 * 60), "'2017-08-07 07:34:30+05:45:00'"},
      {at(2017, 1, 15, 22, 5, 0, 120000000, -(3 * 3600 + 30 * 60)), "'2017-01-15 22:05:00.12-03:30:00'"},
      {at(1960, 1, 1, 0, 0, 0, 1, -2670), "'1960-01-01 00:00:00.000000001-00:44:30'"},
      {at(1970, 1, 1, 0, 0, 0, 0, 0), "'1970-01-01 00:00:00+00:00:00'"},
  };
  for (const Case& c : cases) EXPECT_EQ(timeLiteral(c.time), c.literal);
}

// An offset may be hours, hours and minutes, or also seconds, and a T may stand between date and
// time. The fraction is scaled by its digits, so .000001 is 1,000 ns.
TEST(Clock, StoredTimesAreReadWithAnyOffsetShape) {
  struct Case {
    const char* text;
    Timestamp expected;
  };
  const Case cases[] = {
      {"2017-08-07 01:49:30.5+08", exampleTime()},
      {"2017-08-07 07:34:30+05:45", at(2017, 8, 7, 7, 34, 30, 0, 5 * 3600 + 45 * 60)},
      {"2017-01-15 22:05:00.12-03:30", at(2017, 1, 15, 22, 5, 0, 120000000, -(3 * 3600 + 30 * 60))},
      {"1960-01-01 00:00:00-00:44:30", at(1960, 1, 1, 0, 0, 0, 0, -2670)},
      {"2017-08-07 01:49:30.123456789+00", at(2017, 8, 7, 1, 49, 30, 123456789, 0)},
      {"2017-08-07T01:49:30.000001-10", at(2017, 8, 7, 1, 49, 30, 1000, -36000)},
  };
  for (const Case& c : cases) {
    Result<Timestamp> read = parseStoredTime(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_FALSE(read->isZero()) << c.text;
    EXPECT_EQ(read->unixSeconds, c.expected.unixSeconds) << c.text;
    EXPECT_EQ(read->nanos, c.expected.nanos) << c.text;
    EXPECT_EQ(read->offsetSeconds, c.expected.offsetSeconds) << c.text;
  }

  // Without an offset the wall clock is local time, whatever the zone.
  Result<Timestamp> local = parseStoredTime("2017-08-07 01:49:30.25");
  ASSERT_TRUE(local);
  // The first 23 characters end with the space after the fraction, which leaves out the offset and
  // zone of the machine.
  EXPECT_EQ(formatConsoleTime(*local).substr(0, 23), "2017-08-07 01:49:30.25 ");
  EXPECT_EQ(local->offsetSeconds, localTimeAt(local->unixSeconds, 0).offsetSeconds);

  // Out-of-range fields are refused, not carried over: February 30 does not become March 2. So are
  // a point without digits, a one-digit offset and a fourth offset part.
  for (const char* bad : {"", "2017-08-07", "infinity", "2017-13-07 01:49:30+08", "2017-02-30 01:49:30+08",
                          "2017-08-07 24:00:00+08", "2017-08-07 01:49:30.+08", "2017-08-07 01:49:30+8",
                          "2017-08-07 01:49:30 BC", "2017-08-07 01:49:30+08:00:00:00"}) {
    Result<Timestamp> read = parseStoredTime(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().message, "pg: cannot read time " + quoteText(bad));
  }
}

}  // namespace
}  // namespace collector

/*
 * Converts between instants, local civil time and the text forms used for the console and SQL.
 * Timestamps in the local zone are built by fromParts, which looks up the offset and zone name
 * under zoneMutex. Formatting then works from the offset stored in the value and does not consult
 * the zone again. Parsing goes the other way: it checks the text strictly, computes the instant,
 * and attaches the local zone name only where the offsets agree.
 */
#include "base/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/mutex.h"
#include "base/text.h"

namespace collector {
namespace {

Mutex zoneMutex;

// Origin of the monotonic readings, taken during static initialisation.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

Timestamp fromParts(int64_t unixSeconds, int32_t nanos) {
  Timestamp t;
  t.zero = false;
  t.unixSeconds = unixSeconds;
  t.nanos = nanos;
  time_t secs = static_cast<time_t>(unixSeconds);
  struct tm local {};
  // The zone name points into storage that the C library fills under a
  // lock of its own; reading it under ours keeps the hand-over visible to
  // the thread checker as well.
  MutexLock lock(zoneMutex);
  localtime_r(&secs, &local);
  t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  // The name is copied into the value while the lock is still held, so the result keeps no pointer
  // into the C library's storage.
  t.zone = local.tm_zone != nullptr ? local.tm_zone : "";
  return t;
}

// The fraction ".5" of a nanosecond count without trailing zeros, or ""
// when it is zero.
std::string fraction(int32_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps the leading zeros that give the fraction its scale: 5000000
  // becomes "005000000", then ".005".
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09d", nanos);
  std::string text(digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return "." + text;
}

// "2017-08-07 01:49:30.5": the wall clock in the offset the value carries.
std::string wallClock(const Timestamp& t) {
  // Adding the offset first lets gmtime_r produce local fields without the zone data, so no lock
  // is needed. Second 0 with offset 28800 gives 1970-01-01 08:00:00.
  time_t shifted = static_cast<time_t>(t.unixSeconds + t.offsetSeconds);
  struct tm parts {};
  gmtime_r(&shifted, &parts);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string text(head);
  text += fraction(t.nanos);
  return text;
}

struct Offset {
  char sign;
  int hours, minutes, seconds;
};

// The sign is kept apart because the hours alone can lose it: -1800 splits into '-', 0, 30, 0.
Offset splitOffset(int32_t offsetSeconds) {
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const int32_t size = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return Offset{sign, size / 3600, size % 3600 / 60, size % 60};
}

// Reads exactly `count` digits at `at`.
bool digits(std::string_view text, size_t& at, size_t count, int& value) {
  // On failure `at` does not move, but `value` may already be overwritten.
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

// Consumes the character only on a match, so a caller can also use it to test for an optional
// separator.
bool expect(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Timestamp localTimeAt(int64_t unixSeconds, int32_t nanos) { return fromParts(unixSeconds, nanos); }

Timestamp localTimeFromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative value makes mktime work out itself whether daylight saving time applies.
  parts.tm_isdst = -1;
  time_t secs;
  {
    // The lock ends with this block because fromParts takes the same mutex.
    MutexLock lock(zoneMutex);
    secs = mktime(&parts);
  }
  return fromParts(static_cast<int64_t>(secs), nanos);
}

Timestamp now() {
  int64_t wall = unixNanosNow();
  int64_t secs = wall / 1000000000;
  int32_t nanos = static_cast<int32_t>(wall % 1000000000);
  // Division truncates towards zero, so an instant before 1970 leaves a negative remainder: -1 ns
  // gives 0 s and -1 ns, corrected here to -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  Timestamp t = fromParts(secs, nanos);
  // Measured on the steady clock, so changes to the wall clock do not affect it.
  t.monotonicNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kProcessStart).count();
  return t;
}

std::string formatConsoleTime(const Timestamp& t) {
  const Offset offset = splitOffset(t.offsetSeconds);
  char zone[16];
  std::snprintf(zone, sizeof zone, " %c%02d%02d ", offset.sign, offset.hours, offset.minutes);
  std::string text = wallClock(t);
  text += zone;
  text += t.zone;
  if (t.monotonicNanos) {
    int64_t m = *t.monotonicNanos;
    char mono[48];
    // The sign is printed separately because the whole seconds of -0.5 s are 0 and would not show
    // it. 1500000000 prints as " m=+1.500000000".
    std::snprintf(mono, sizeof mono, " m=%c%lld.%09lld", m < 0 ? '-' : '+',
                  static_cast<long long>((m < 0 ? -m : m) / 1000000000),
                  static_cast<long long>((m < 0 ? -m : m) % 1000000000));
    text += mono;
  }
  return text;
}

std::string timeLiteral(const Timestamp& t) {
  const Offset offset = splitOffset(t.offsetSeconds);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d:%02d", offset.sign, offset.hours, offset.minutes, offset.seconds);
  std::string text = "'";
  text += wallClock(t);
  text += zone;
  text += '\'';
  return text;
}

Result<Timestamp> parseStoredTime(std::string_view text) {
  // Every rejection returns the same error, which quotes the whole input.
  auto bad = [&] { return fail("pg: cannot read time " + quoteText(text)); };
  size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, at, 4, year) || !expect(text, at, '-') || !digits(text, at, 2, month) || !expect(text, at, '-') ||
      !digits(text, at, 2, day)) {
    return bad();
  }
  if (!expect(text, at, ' ') && !expect(text, at, 'T')) return bad();
  if (!digits(text, at, 2, hour) || !expect(text, at, ':') || !digits(text, at, 2, minute) || !expect(text, at, ':') ||
      !digits(text, at, 2, second)) {
    return bad();
  }
  int32_t nanos = 0;
  if (expect(text, at, '.')) {
    // Each digit is worth a tenth of the one before: ".05" adds 0 and then 5 * 10000000. After
    // nine digits the scale is 0, so a longer run cannot overflow the sum before it is rejected
    // below.
    int scale = 100000000;
    size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first || at - first > 9) return bad();
  }
  // Stays empty when the text has no offset, which is different from an explicit +00.
  std::optional<int32_t> offset;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int hours = 0, minutes = 0, seconds = 0;
    if (!digits(text, at, 2, hours)) return bad();
    // Minutes are optional, but a colon must be followed by two digits: "+08" passes, "+08:"
    // fails.
    if (expect(text, at, ':') && !digits(text, at, 2, minutes)) return bad();
    if (expect(text, at, ':') && !digits(text, at, 2, seconds)) return bad();
    if (minutes > 59 || seconds > 59) return bad();
    // The sign covers the whole sum, so "-03:30" gives -12600.
    offset = sign * (hours * 3600 + minutes * 60 + seconds);
  }
  // Leftover text after the parsed part is an error too.
  if (at != text.size() || hour > 23 || minute > 59 || second > 59) return bad();
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates such as 30 February, which mktime would otherwise roll over into March.
  if (!date.ok()) return bad();

  if (!offset) return localTimeFromCivil(year, month, day, hour, minute, second, nanos);
  // Treats the fields as if they were UTC, then subtracts the offset: 1970-01-02 00:00:00+08 is
  // 86400 - 28800 = 57600.
  int64_t civil = std::chrono::sys_days(date).time_since_epoch().count() * 86400 + int64_t{hour} * 3600 +
                  int64_t{minute} * 60 + second;
  int64_t unixSeconds = civil - *offset;
  // The local zone when it has this offset at that instant, which gives
  // the zone its name; otherwise a zone with the offset and no name.
  Timestamp local = localTimeAt(unixSeconds, nanos);
  if (local.offsetSeconds == *offset) return local;
  Timestamp fixed;
  fixed.zero = false;
  fixed.unixSeconds = unixSeconds;
  fixed.nanos = nanos;
  fixed.offsetSeconds = *offset;
  return fixed;
}

}  // namespace collector

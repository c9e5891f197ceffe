/*
 * Builds Timestamp values from the system clock, from Unix seconds or from a local civil time, and
 * formats them as text. Each way of building one goes through fromParts, which looks up the zone
 * offset and name for that moment; now() alone adds a monotonic reading, counted from
 * kProcessStart. zoneMutex is held around the zone lookups of fromParts and localTimeFromCivil,
 * while formatting relies on the offset and name already stored.
 */
#include "clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace collector {
namespace {

std::mutex zoneMutex;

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
  std::lock_guard<std::mutex> lock(zoneMutex);
  localtime_r(&secs, &local);
  t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  t.zone = local.tm_zone != nullptr ? local.tm_zone : "";
  return t;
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
  // A negative value makes mktime work out whether summer time applies on that date; 0 would claim
  // standard time and put summer dates off by the shift.
  parts.tm_isdst = -1;
  time_t secs;
  {
    // The lock ends with this block because fromParts takes the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> lock(zoneMutex);
    secs = mktime(&parts);
  }
  return fromParts(static_cast<int64_t>(secs), nanos);
}

Timestamp now() {
  int64_t wall = unixNanosNow();
  int64_t secs = wall / 1000000000;
  int32_t nanos = static_cast<int32_t>(wall % 1000000000);
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 ns
  // gives 0 s and -1 ns, corrected here to -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  Timestamp t = fromParts(secs, nanos);
  t.monotonicNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kProcessStart).count();
  return t;
}

std::string formatFraction(int32_t nanos) {
  if (nanos == 0) return "";
  char digits[16];
  // The leading zeros carry the place value: 50000000 becomes "050000000" and, once trailing zeros
  // are gone, ".05".
  std::snprintf(digits, sizeof digits, "%09d", nanos);
  std::string text(digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return "." + text;
}

std::string formatConsoleTime(const Timestamp& t) {
  // Adding the offset and reading the sum as UTC yields the local clock fields without another
  // zone lookup.
  time_t shifted = static_cast<time_t>(t.unixSeconds + t.offsetSeconds);
  struct tm parts {};
  gmtime_r(&shifted, &parts);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  int32_t offset = t.offsetSeconds;
  // The sign is taken before dividing, since an offset of -1800 has zero hours and would lose its
  // minus; it prints as "-0030".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, " %c%02d%02d", sign, offset / 3600, (offset % 3600) / 60);
  std::string text = std::string(head) + formatFraction(t.nanos) + zone + " " + t.zone;
  if (t.monotonicNanos) {
    int64_t m = *t.monotonicNanos;
    char mono[48];
    std::snprintf(mono, sizeof mono, " m=%c%lld.%09lld", m < 0 ? '-' : '+',
                  static_cast<long long>((m < 0 ? -m : m) / 1000000000),
                  static_cast<long long>((m < 0 ? -m : m) % 1000000000));
    text += mono;
  }
  return text;
}

}  // namespace collector

// Fuzz target: the reading of stored times (parseStoredTime, clock.h).
//
// Input: a time column as the server might write it, any bytes.
// Holds: a time that reads is a real instant (nanoseconds below one
// second), and its SQL literal (timeLiteral, the quotes taken off: the
// offset form) reads back as the same instant in the same offset, whose
// literal is the same again.
//
// The local zone decides times written without an offset; the target
// runs in a zone with daylight saving time (unless TZ is set), so that
// gaps and repeated hours are met.

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  const Result<Timestamp> time = parseStoredTime(fuzz::bytesOf(data, size));
  if (!time) {
    FUZZ_CHECK(!time.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(!time->isZero());
  FUZZ_CHECK(time->nanos >= 0 && time->nanos < 1000000000);
  const std::string literal = timeLiteral(*time);
  FUZZ_CHECK(literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'');
  const Result<Timestamp> again = parseStoredTime(std::string_view(literal).substr(1, literal.size() - 2));
  if (!again) std::fprintf(stderr, "%s\n", again.error().message.c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->unixSeconds == time->unixSeconds);
  FUZZ_CHECK(again->nanos == time->nanos);
  FUZZ_CHECK(again->offsetSeconds == time->offsetSeconds);
  FUZZ_CHECK(timeLiteral(*again) == literal);
  return 0;
}

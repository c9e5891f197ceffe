#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "console.h"
#include "models.h"
#include "support/console_capture.h"

namespace collector {
namespace {

using testing::ConsoleCapture;

TEST(Console, OperandsJoinedBySingleSpaces) {
  ConsoleCapture capture;
  println("getCron()43:", Error{"connection refused"});
  println("", Error{"dial tcp: refused"});  // empty first operand: the line starts with a space
  println("PONG", nil);                     // absent error
  println("dataIn() client_lock ,false, ", "1_170807050", " ", Error{"boom"});
  println("redisClient.HSetNX boo == false, ", "4_3 0 8 8 1");
  println(int64_t{-9223372036854775807LL - 1}, int64_t{170807050}, 7);
  println(std::optional<Error>{}, std::optional<Error>{Error{"x"}});
  println("\t", int64_t{1}, int64_t{170807050}, "\t\t", "1 2 3 4 5");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "getCron()43: connection refused",
                                 " dial tcp: refused",
                                 "PONG <nil>",
                                 "dataIn() client_lock ,false,  1_170807050   boom",
                                 "redisClient.HSetNX boo == false,  4_3 0 8 8 1",
                                 "-9223372036854775808 170807050 7",
                                 "<nil> x",
                                 "\t 1 170807050 \t\t 1 2 3 4 5",
                             }));
}

Timestamp at(int64_t secs, int32_t nanos, int32_t offset, const char* zone, std::optional<int64_t> mono) {
  Timestamp t;
  t.zero = false;
  t.unixSeconds = secs;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  t.zone = zone;
  t.monotonicNanos = mono;
  return t;
}

TEST(Console, TimeFormat) {
  EXPECT_EQ(formatConsoleTime(at(1502041770, 500000000, 8 * 3600, "CST", std::nullopt)),
            "2017-08-07 01:49:30.5 +0800 CST");
  EXPECT_EQ(formatConsoleTime(at(1502041770, 0, 8 * 3600, "CST", std::nullopt)), "2017-08-07 01:49:30 +0800 CST");
  EXPECT_EQ(formatConsoleTime(at(1502041770, 120, -(3 * 3600 + 1800), "NST", std::nullopt)),
            "2017-08-06 14:19:30.00000012 -0330 NST");
  EXPECT_EQ(formatConsoleTime(at(0, 1, 0, "UTC", 1)), "1970-01-01 00:00:00.000000001 +0000 UTC m=+0.000000001");
  EXPECT_EQ(formatConsoleTime(at(0, 0, 0, "UTC", 12345678901)), "1970-01-01 00:00:00 +0000 UTC m=+12.345678901");
}

TEST(Console, ClockReadingCarriesLocalZoneAndMonotonicPart) {
  std::string text = formatConsoleTime(now());
  EXPECT_TRUE(RE2::FullMatch(text, RE2(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9})")))
      << text;
}

TEST(Console, QuoteText) {
  EXPECT_EQ(quoteText("127.0.0.1:5432"), "\"127.0.0.1:5432\"");
  EXPECT_EQ(quoteText("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Console, ConcurrentLinesNeverInterleave) {
  ConsoleCapture capture;
  std::vector<std::thread> threads;
  const std::string long_text(3000, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) println("task", t, long_text);
    });
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& line : lines)
    EXPECT_TRUE(line.size() == 7 + long_text.size() && line.starts_with("task ") && line[5] >= '0' && line[5] <= '7' &&
                line.substr(6) == " " + long_text)
        << line.substr(0, 40);
}

TEST(Models, ParseInt64) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"170807050", true, 170807050},
      {"0123", true, 123},
      {"-5", true, -5},
      {"+7", true, 7},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"0x10", false, 0},
      {"--1", false, 0},
  };
  for (const Case& c : cases) {
    int64_t value = 0;
    EXPECT_EQ(parseInt64(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace collector

/*
 * Checks the text that println writes by capturing the console and comparing whole lines. One test
 * pins how operands of mixed types are joined and printed, the other has eight threads print at
 * once and looks for torn lines.
 */
#include <gtest/gtest.h>

#include <thread>

#include "console.h"
#include "support/console_capture.h"

namespace collector {
namespace {

using testing::ConsoleCapture;

TEST(Console, OperandsJoinedBySingleSpaces) {
  ConsoleCapture capture;
  println("getCron()43:", Error{"connection refused"});
  println("", Error{"dial tcp: refused"});  // empty first operand: the line starts with a space
  println("PONG", nil);                     // absent error
  // The separator is added even next to blanks: the first operand's own trailing space gives two,
  // and the " " operand between two separators gives three before "boom".
  println("dataIn() client_lock ,false, ", "1_170807050", " ", Error{"boom"});
  println("redisClient.HSetNX boo == false, ", "4_3 0 8 8 1");
  // The smallest int64_t is built by subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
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
  // The 7 counts "task " (5), one digit and a space, so an intact line has 3007 characters;
  // completion order is left open.
  for (const std::string& line : lines)
    EXPECT_TRUE(line.size() == 7 + long_text.size() && line.starts_with("task ") && line[5] >= '0' && line[5] <= '7' &&
                line.substr(6) == " " + long_text)
        << line.substr(0, 40);
}

}  // namespace
}  // namespace collector

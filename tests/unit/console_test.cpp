/*
 * Checks the lines written to the console: how operands are joined, which of them are escaped,
 * that threads do not mix their lines, and when a priority prefix is added. The first three tests
 * read the output back through a ConsoleCapture. The journal test instead points the console at a
 * real file with setConsoleFd(), because the prefix depends on that file's identity matching
 * JOURNAL_STREAM.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/console.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

using testing::ConsoleCapture;

// One space goes between neighbouring operands whatever they hold, so spaces inside them add up:
// after 1_170807050, the operand " " with a joining space on both sides gives three. An absent
// error, as nil or as an empty optional, prints <nil>.
TEST(Console, OperandsJoinedBySingleSpaces) {
  ConsoleCapture capture;
  printLine(LinePriority::Info, "getCron()43:", Error{"connection refused"});
  printLine(LinePriority::Info, "", Error{"dial tcp: refused"});  // empty first operand: the line starts with a space
  printLine(LinePriority::Info, "PONG", nil);                     // absent error
  printLine(LinePriority::Info, "dataIn() client_lock ,false, ", "1_170807050", " ", Error{"boom"});
  printLine(LinePriority::Info, "redisClient.HSetNX boo == false, ", "4_3 0 8 8 1");
  // The smallest int64_t is written as a subtraction, because 9223372036854775808 does not fit the
  // type and the minus sign is not part of a literal.
  printLine(LinePriority::Info, int64_t{-9223372036854775807LL - 1}, int64_t{170807050}, 7);
  printLine(LinePriority::Info, std::optional<Error>{}, std::optional<Error>{Error{"x"}});
  printLine(LinePriority::Info, "\t", int64_t{1}, int64_t{170807050}, "\t\t", "1 2 3 4 5");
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

TEST(Console, ValuesFromOutsidePrintWithControlBytesEscapedLiteralsRaw) {
  // The rule is by type: a string literal is the system's own text and
  // prints raw; every other text may hold outside bytes and prints with its
  // control bytes escaped. Texts without control bytes print as they are.
  const std::string page = "1\n2";
  const std::string_view json = "key\r\nforged line";
  const std::string exceptionText = "bad \x1b[31mred\x7f";
  // As a pointer this is no longer a literal array, so it must come out escaped. It points into
  // exceptionText, which has to outlive it.
  const char* what = exceptionText.c_str();  // as e.what() hands it over
  // The length is given because construction from the bare literal would stop at the NUL.
  const std::string withNul("a\0b", 3);
  const std::string tag = "dataIn()96:";
  struct Case {
    std::function<void()> print;
    std::string line;
  } cases[] = {
      {[&] { printLine(LinePriority::Info, "\t", int64_t{1}, "\t\t", page); }, "\t 1 \t\t 1\\n2"},
      {[&] { printLine(LinePriority::Info, "getCron()61:", json); }, "getCron()61: key\\r\\nforged line"},
      {[&] { printLine(LinePriority::Info, "task x ended by an exception:", what); },
       "task x ended by an exception: bad \\x1b[31mred\\x7f"},
      {[&] { printLine(LinePriority::Info, withNul, std::string("\a\b\f\v\t")); }, "a\\x00b \\a\\b\\f\\v\\t"},
      {[&] { printLine(LinePriority::Info, "", Error{"ERROR #42P01 \"data\"\nFATAL forged"}); },
       " ERROR #42P01 \"data\"\\nFATAL forged"},
      {[&] { printLine(LinePriority::Info, std::optional<Error>{Error{"x\ty"}}, nil); }, "x\\ty <nil>"},
      // No control bytes: byte for byte, backslashes and UTF-8 included.
      {[&] { printLine(LinePriority::Info, tag + "pg: SelectOrInsert (insert fails with err=\"a\\\"b\")"); },
       "dataIn()96:pg: SelectOrInsert (insert fails with err=\"a\\\"b\")"},
      {[&] { printLine(LinePriority::Info, std::string_view("来源："), std::string("cqssc_official")); },
       "来源： cqssc_official"},
  };
  // A fresh capture for each case keeps the compared text to that one line, newline included.
  for (const Case& c : cases) {
    ConsoleCapture capture;
    c.print();
    EXPECT_EQ(capture.text(), c.line + "\n");
  }
}

TEST(Console, ConcurrentLinesNeverInterleave) {
  ConsoleCapture capture;
  std::vector<std::thread> threads;
  const std::string long_text(3000, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value, as the loop changes it while the threads run.
      for (int i = 0; i < 200; ++i) printLine(LinePriority::Info, "task", t, long_text);
    });
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1600u);
  // Eight threads of 200 lines make 1,600. A whole line is "task", a space, one digit and a space,
  // 7 characters, then the long text. The size is tested first, so that line[5] and substr(6) are
  // not reached on a line too short for them.
  for (const std::string& line : lines)
    EXPECT_TRUE(line.size() == 7 + long_text.size() && line.starts_with("task ") && line[5] >= '0' && line[5] <= '7' &&
                line.substr(6) == " " + long_text)
        << line.substr(0, 40);
}

// Prints the same three lines to `path` with JOURNAL_STREAM set to
// `journalStream`; returns what the file then holds.
std::string printedTo(const std::string& path, const std::string& journalStream) {
  // The file is opened for appending and not emptied, so it must be new or empty for the result to
  // hold just these three lines.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_GE(fd, 0);
  setenv("JOURNAL_STREAM", journalStream.c_str(), 1);
  const int previous = setConsoleFd(fd);
  println(tag::kPingAnswered, nil);
  println(tag::kPingFailed, Error{"dial tcp: refused"});
  println(tag::kNoticeFailed, Error{"the companion answered with status 502"});
  // The former descriptor goes back before this one is closed, so the console does not point at a
  // closed descriptor.
  setConsoleFd(previous);
  unsetenv("JOURNAL_STREAM");
  close(fd);
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(Console, OnTheJournalEachLineStartsWithItsPriority) {
  testing::TempDir dir;
  const std::string journal = dir.file("journal");
  // The file must exist before stat() can give its device and inode; printedTo() then opens the
  // same inode. JOURNAL_STREAM holds these two numbers as device:inode, the form systemd uses.
  std::ofstream(journal).flush();
  struct stat info {};
  ASSERT_EQ(stat(journal.c_str(), &info), 0);
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);

  // The number is the syslog level that goes with the tag: 6 info, 3 error, 4 warning. It stands
  // before the whole line, so the space left by an empty first operand follows it.
  EXPECT_EQ(printedTo(journal, stream),
            "<6>PONG <nil>\n"
            "<3> dial tcp: refused\n"
            "<4>done() 22: the companion answered with status 502\n");
  // Any other file, even with JOURNAL_STREAM set: byte for byte as ever.
  EXPECT_EQ(printedTo(dir.file("other"), stream),
            "PONG <nil>\n"
            " dial tcp: refused\n"
            "done() 22: the companion answered with status 502\n");
}

}  // namespace
}  // namespace collector

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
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

TEST(Console, OperandsJoinedBySingleSpaces) {
  ConsoleCapture capture;
  printLine(LinePriority::kInfo, "getCron()43:", Error{"connection refused"});
  printLine(LinePriority::kInfo, "", Error{"dial tcp: refused"});  // empty first operand: the line starts with a space
  printLine(LinePriority::kInfo, "PONG", nil);                     // absent error
  printLine(LinePriority::kInfo, "dataIn() client_lock ,false, ", "1_170807050", " ", Error{"boom"});
  printLine(LinePriority::kInfo, "redisClient.HSetNX boo == false, ", "4_3 0 8 8 1");
  printLine(LinePriority::kInfo, int64_t{-9223372036854775807LL - 1}, int64_t{170807050}, 7);
  printLine(LinePriority::kInfo, std::optional<Error>{}, std::optional<Error>{Error{"x"}});
  printLine(LinePriority::kInfo, "\t", int64_t{1}, int64_t{170807050}, "\t\t", "1 2 3 4 5");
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
  const char* what = exceptionText.c_str();  // as e.what() hands it over
  const std::string withNul("a\0b", 3);
  const std::string tag = "dataIn()96:";
  struct Case {
    std::function<void()> print;
    std::string line;
  } cases[] = {
      {[&] { printLine(LinePriority::kInfo, "\t", int64_t{1}, "\t\t", page); }, "\t 1 \t\t 1\\n2"},
      {[&] { printLine(LinePriority::kInfo, "getCron()61:", json); }, "getCron()61: key\\r\\nforged line"},
      {[&] { printLine(LinePriority::kInfo, "task x ended by an exception:", what); },
       "task x ended by an exception: bad \\x1b[31mred\\x7f"},
      {[&] { printLine(LinePriority::kInfo, withNul, std::string("\a\b\f\v\t")); }, "a\\x00b \\a\\b\\f\\v\\t"},
      {[&] { printLine(LinePriority::kInfo, "", Error{"ERROR #42P01 \"data\"\nFATAL forged"}); },
       " ERROR #42P01 \"data\"\\nFATAL forged"},
      {[&] { printLine(LinePriority::kInfo, std::optional<Error>{Error{"x\ty"}}, nil); }, "x\\ty <nil>"},
      // No control bytes: byte for byte, backslashes and UTF-8 included.
      {[&] { printLine(LinePriority::kInfo, tag + "pg: SelectOrInsert (insert fails with err=\"a\\\"b\")"); },
       "dataIn()96:pg: SelectOrInsert (insert fails with err=\"a\\\"b\")"},
      {[&] { printLine(LinePriority::kInfo, std::string_view("来源："), std::string("cqssc_official")); },
       "来源： cqssc_official"},
  };
  for (const Case& c : cases) {
    ConsoleCapture capture;
    c.print();
    EXPECT_EQ(capture.text(), c.line + "\n");
  }
}

TEST(Console, ConcurrentLinesNeverInterleave) {
  ConsoleCapture capture;
  std::vector<std::thread> threads;
  const std::string longText(3000, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) printLine(LinePriority::kInfo, "task", t, longText);
    });
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& line : lines)
    EXPECT_TRUE(line.size() == 7 + longText.size() && line.starts_with("task ") && line[5] >= '0' && line[5] <= '7' &&
                line.substr(6) == " " + longText)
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

// What the reader end holds now, read without waiting.
std::string drain(int readEnd) {
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = recv(readEnd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0 ||
                  (n < 0 && errno == ENOTSOCK && (n = read(readEnd, chunk, sizeof chunk)) > 0);)
    text.append(chunk, static_cast<size_t>(n));
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A reader that stops reading, as a stalled journal does: the console drops
// what does not fit, never waits, and once the reader reads again says how
// many lines it dropped, where they were. The descriptor it was given keeps
// its flags: O_NONBLOCK belongs to the console's own description.
TEST(Console, AFullConsoleDropsLinesCountsThemAndSaysSoOnceItFlows) {
  struct Case {
    const char* name;
    bool socket;
  } cases[] = {{"pipe", false}, {"journal socket", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    if (c.socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    } else {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    }
    const int readEnd = ends[0], writeEnd = ends[1];
    ASSERT_EQ(fcntl(readEnd, F_SETFL, O_NONBLOCK), 0);
    struct stat info {};
    ASSERT_EQ(fstat(writeEnd, &info), 0);
    const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    if (c.socket) setenv("JOURNAL_STREAM", stream.c_str(), 1);
    const int previous = setConsoleFd(writeEnd);

    // Lines until the first is dropped (a few thousand fill any buffer);
    // then lines as long, for which no room is left either.
    const uint64_t droppedBefore = consoleLinesDropped();
    int written = 0;
    while (consoleLinesDropped() == droppedBefore && written < 100000)
      printLine(LinePriority::kInfo, "line", written++, std::string(200, 'x'));
    ASSERT_EQ(consoleLinesDropped(), droppedBefore + 1) << "after " << written << " lines";
    for (int i = 0; i < 5; ++i) printLine(LinePriority::kInfo, "line", i, std::string(200, 'x'));
    EXPECT_EQ(consoleLinesDropped(), droppedBefore + 6);
    EXPECT_EQ(fcntl(writeEnd, F_GETFL) & O_NONBLOCK, 0) << "the given description is left as it was";

    std::string text = drain(readEnd);
    println(tag::kPingAnswered, nil);
    text += drain(readEnd);
    setConsoleFd(previous);
    unsetenv("JOURNAL_STREAM");
    close(readEnd);
    close(writeEnd);

    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(written - 1 + 2));
    const std::string prefix = c.socket ? "<6>" : "";
    for (int i = 0; i < written - 1; ++i)
      ASSERT_EQ(lines[i], prefix + "line " + std::to_string(i) + " " + std::string(200, 'x'));
    EXPECT_EQ(lines[written - 1], (c.socket ? "<4>" : "") + std::string("console: 6 lines dropped"));
    EXPECT_EQ(lines[written], prefix + "PONG <nil>");
  }
}

// A line longer than the room left goes out in part: its rest is written
// before anything else, lines met meanwhile are dropped, and the note and
// the next line follow it, each whole.
TEST(Console, ALineCutShortIsCompletedBeforeTheNext) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  const int previous = setConsoleFd(ends[1]);
  const std::string longText(20000, 'y');
  printLine(LinePriority::kInfo, "long", longText);  // more than the pipe holds
  printLine(LinePriority::kInfo, "while cut short");
  std::string text;
  for (int turn = 0; turn < 1000 && text.find("console:") == std::string::npos; ++turn) {
    text += drain(ends[0]);
    retryConsole();
  }
  printLine(LinePriority::kInfo, "next");
  text += drain(ends[0]);
  setConsoleFd(previous);
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(linesOf(text), (std::vector<std::string>{"long " + longText, "console: 1 lines dropped", "next"}));
}

}  // namespace
}  // namespace collector

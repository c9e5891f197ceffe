/*
 * Checks how a console line is mapped to a journal priority, how that priority is spelled as a
 * prefix, and how a descriptor is matched against a JOURNAL_STREAM value. The priority is judged
 * from the text of the line alone, so the first test is a table of sample lines. The stream test
 * uses an ordinary temporary file, since the match rests on device and inode numbers and needs no
 * running journal.
 */
#include "journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace collector {
namespace {

// One line of every kind the daemon prints, with the priority the README's
// table gives it.
TEST(Journal, EveryConsoleLineHasItsPriority) {
  // Neighbouring rows show that a shared start is not enough to decide: "done() 22:" is a Warning
  // but "done() state:" an Error, and "dataIn() client_lock" turns from Warning to Error once it
  // says "gave up". Text that fits no known form, even an empty line, counts as Error.
  const struct {
    std::string line;
    LinePriority priority;
  } cases[] = {
      {"PONG <nil>", LinePriority::Info},
      {"来源： cqssc_portal", LinePriority::Info},
      {"2025-06-15 10:20:30.123456789 +0800 CST m=+12.000000001  成功入库： \t 1 250615042 \t\t 1 2 3 4 5",
       LinePriority::Info},
      {"redisClient.HSetNX boo == false,  1_250615042", LinePriority::Info},
      {" dial tcp 127.0.0.1:6379: connect: connection refused", LinePriority::Error},
      {"getCron()43: Get \"http://127.0.0.1:8080/apiMyself/1\": connection refused", LinePriority::Error},
      {"getCron()50: unexpected EOF", LinePriority::Error},
      {"getCron()61: json: the reply is an array, not an object", LinePriority::Error},
      {"checkIsGot():default", LinePriority::Warning},
      {"done() 22: the companion answered with status 502", LinePriority::Warning},
      {"done() requeue: 1 250615042 stored 2025-06-15 10:20:30, not yet announced", LinePriority::Warning},
      {"done() state: /var/lib/draw-collector/notices.log: No space left on device", LinePriority::Error},
      {"dataIn() client_lock ,false,  1_250615042   i/o timeout", LinePriority::Warning},
      {"dataIn() client_lock gave up: 1_250615042 ...", LinePriority::Error},
      {"dataIn()96:ERROR #42P01 relation \"data\" does not exist (addr=\"127.0.0.1:5432\")", LinePriority::Error},
      {"dataIn()103:pg: connection lost", LinePriority::Error},
      {"95: Get \"http://x/Game/GetNum.aspx\": timeout", LinePriority::Warning},
      {"94: Get \"http://x/award/getAwardNumberInfo.html\": timeout", LinePriority::Warning},
      {"tjssc_stats 21: Get \"http://x/\": timeout", LinePriority::Warning},
      {"pk10_official 22: Get \"http://x/\": timeout", LinePriority::Warning},
      {"67 regexp规则错误，或数据错误！", LinePriority::Warning},
      {"[json.exception.parse_error.101] parse error at line 1, column 1", LinePriority::Warning},
      {"json: an entry of key \"AwardNumberInfoList\" is a string, not an object", LinePriority::Warning},
      {"task getCron 1 could not start: Resource temporarily unavailable", LinePriority::Error},
      {"loopDoneNotice: bad_alloc", LinePriority::Error},
      // Lines without a tag: the database errors printed alone.
      {"pg: connection pool timeout", LinePriority::Error},
      {"FATAL #28P01 password authentication failed for user \"collector\" (addr=\"127.0.0.1:5432\")",
       LinePriority::Error},
      {"", LinePriority::Error},
      // A time alone does not make a success line.
      {"2025-06-15 10:20:30 +0800 CST", LinePriority::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(linePriority(c.line), c.priority) << c.line;
}

TEST(Journal, PrefixesInTheSdDaemonForm) {
  EXPECT_EQ(priorityPrefix(LinePriority::Error), "<3>");
  EXPECT_EQ(priorityPrefix(LinePriority::Warning), "<4>");
  EXPECT_EQ(priorityPrefix(LinePriority::Info), "<6>");
}

TEST(Journal, TheStreamIsTheFileJournalStreamNames) {
  // The value has the form "device:inode" in decimal, so the expected one is built from fstat of
  // the open file. The rows around it change one thing at a time: a number off by one, a trailing
  // "x", a leading "-", or a missing part. Only the exact pair may match.
  testing::TempDir dir;
  const std::string path = dir.file("journal");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  const std::string device = std::to_string(info.st_dev);
  const std::string inode = std::to_string(info.st_ino);
  const struct {
    std::optional<std::string> value;  // of JOURNAL_STREAM
    bool journal;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"garbage", false},
      {":", false},
      {"12", false},
      {"x:1", false},
      {device + ":" + std::to_string(info.st_ino + 1), false},
      {std::to_string(info.st_dev + 1) + ":" + inode, false},
      {device + ":" + inode + "x", false},
      {"-" + device + ":" + inode, false},
      {device + ":" + inode, true},
  };
  for (const auto& c : cases) {
    // An empty optional is passed as a null pointer, which is what getenv returns for an unset
    // variable, and so stays distinct from the empty string in the next row.
    EXPECT_EQ(isJournalStream(fd, c.value ? c.value->c_str() : nullptr), c.journal) << c.value.value_or("(unset)");
  }
  // The same value matched while the file was open, so the false result here can only come from
  // the descriptor.
  close(fd);
  EXPECT_FALSE(isJournalStream(fd, (device + ":" + inode).c_str())) << "a closed descriptor";
}

}  // namespace
}  // namespace collector

// The durable notice queue: notices.log in the state folder.
#include "collect/notice_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

Notice n(int64_t type, int64_t issue) { return Notice{type, issue}; }

// ---- The state file ----

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The copies of damaged files kept in `folder`, by name.
std::vector<std::string> keptCopies(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("notices.log.damaged-")) names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NoticeLog, UndeliveredNoticesSurviveInTheirOrder) {
  testing::TempDir dir;
  const std::string folder = dir.file("state/nested");  // created when missing
  {
    Result<NoticeLog::Opened> opened = NoticeLog::open(folder);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->live.empty());
    NoticeLog& log = *opened->log;
    for (int64_t issue : {3, 1, 2}) ASSERT_TRUE(log.recordQueued(n(9, issue)));
    ASSERT_TRUE(log.recordQueued(n(9, 3)));  // already recorded: no second record
    ASSERT_TRUE(log.recordDelivered(n(9, 1)));
    ASSERT_TRUE(log.recordDelivered(n(7, 7)));  // never queued: nothing
  }  // the process ends here, as a SIGKILL would end it: nothing else is written
  const std::string written = readAll(folder + "/notices.log");
  Result<NoticeLog::Opened> reopened = NoticeLog::open(folder);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(reopened->live, (std::vector<Notice>{n(9, 3), n(9, 2)}));
  EXPECT_FALSE(reopened->problem);
  // A sound file is read, not rewritten: a start needs no room on the disk.
  EXPECT_EQ(readAll(reopened->log->path()), written);
}

// The draws whose COMMIT was sent: in doubt until a queued or a settled
// record of the same draw follows, whatever else the file holds.
TEST(NoticeLog, ADrawStaysInDoubtUntilItsOutcomeIsRecorded) {
  const auto r = [](std::string_view op, int64_t issue) { return noticeRecord(op, n(1, issue)) + "\n"; };
  const struct {
    const char* name;
    std::string contents;
    std::vector<Notice> live;
    std::vector<Notice> inDoubt;
  } cases[] = {
      {"intent alone", r("intent", 5), {}, {n(1, 5)}},
      {"then queued", r("intent", 5) + r("queued", 5), {n(1, 5)}, {}},
      {"then queued and delivered", r("intent", 5) + r("queued", 5) + r("delivered", 5), {}, {}},
      {"then settled", r("intent", 5) + r("settled", 5), {}, {}},
      {"a settled draw in doubt again", r("intent", 5) + r("settled", 5) + r("intent", 5), {}, {n(1, 5)}},
      {"among queued notices",
       r("queued", 3) + r("intent", 6) + r("intent", 5) + r("queued", 4),
       {n(1, 3), n(1, 4)},
       {n(1, 6), n(1, 5)}},
      {"a settled record alone", r("settled", 5), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    writeAll(dir.file("notices.log"), c.contents);
    Result<NoticeLog::Opened> opened = NoticeLog::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_FALSE(opened->problem);
    EXPECT_EQ(opened->live, c.live);
    EXPECT_EQ(opened->inDoubt, c.inDoubt);
    EXPECT_EQ(opened->log->inDoubt(), c.inDoubt);
  }

  // Written as ingestion writes them: the queued record of an announced
  // draw ends its doubt, a settled one that of a failed COMMIT, and only
  // the draw whose COMMIT never answered is left.
  testing::TempDir dir;
  {
    Result<NoticeLog::Opened> opened = NoticeLog::open(dir.path());
    ASSERT_TRUE(opened);
    NoticeLog& log = *opened->log;
    for (int64_t issue : {1, 2, 3}) ASSERT_TRUE(log.recordIntent(n(4, issue)));
    ASSERT_TRUE(log.recordQueued(n(4, 1)));
    ASSERT_TRUE(log.recordSettled(n(4, 2)));
    EXPECT_EQ(log.inDoubt(), std::vector<Notice>{n(4, 3)});
  }
  Result<NoticeLog::Opened> reopened = NoticeLog::open(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->live, std::vector<Notice>{n(4, 1)});
  EXPECT_EQ(reopened->inDoubt, std::vector<Notice>{n(4, 3)});
}

TEST(NoticeLog, DamageNeverStopsStartUpOrLosesGoodEntries) {
  const std::string good1 = noticeRecord("queued", n(1, 170807050));
  const std::string good2 = noticeRecord("queued", n(4, 170807042));
  std::string flipped = good2;
  flipped[10] = flipped[10] == '9' ? '8' : '9';  // a digit changed: the checksum no longer fits
  const struct {
    const char* name;
    std::string contents;
    std::vector<Notice> live;
    bool reported;
  } cases[] = {
      {"torn last record", good1 + "\n" + good2.substr(0, 12), {n(1, 170807050)}, false},
      {"damaged record in the middle",
       good1 + "\n" + flipped + "\n" + good2 + "\n",
       {n(1, 170807050), n(4, 170807042)},
       true},
      {"garbage", "\x01\x02 not a record\n" + good2 + "\n", {n(4, 170807042)}, true},
      // The break written after a record that could not be taken back.
      {"empty line", good1 + "\n\n" + good2 + "\n", {n(1, 170807050), n(4, 170807042)}, false},
      {"empty", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    writeAll(dir.file("notices.log"), c.contents);
    Result<NoticeLog::Opened> opened = NoticeLog::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->live, c.live);
    EXPECT_EQ(opened->problem.has_value(), c.reported);
    if (opened->problem) {
      EXPECT_NE(opened->problem->find(dir.file("notices.log")), std::string::npos) << *opened->problem;
      const std::vector<std::string> kept = keptCopies(dir.path());
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(readAll(kept[0]), c.contents);
      EXPECT_NE(opened->problem->find("kept as " + kept[0] + ","), std::string::npos) << *opened->problem;
    } else {
      EXPECT_TRUE(keptCopies(dir.path()).empty());
    }
    // Appends after a torn tail start on a line of their own.
    ASSERT_TRUE(opened->log->recordQueued(n(7, 1)));
    opened->log.reset();
    Result<NoticeLog::Opened> again = NoticeLog::open(dir.path());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->problem);
    EXPECT_EQ(again->live.size(), c.live.size() + 1);
  }
}

// Start-up never trades the queue for a start: a file it cannot read, or a
// replacement it cannot write, fails the open and leaves the file as it
// was, and a copy of a damaged file is never overwritten by the next one.
TEST(NoticeLog, StartUpFaultsNeverCostTheQueue) {
  const std::string good = noticeRecord("queued", n(1, 170807050)) + "\n";
  const std::string damaged = good + "not a record\n";
  testing::TempDir dir;
  const std::string log = dir.file("notices.log");

  // A read error is not damage: the open fails naming the file.
  std::filesystem::create_directory(log);
  Result<NoticeLog::Opened> unreadable = NoticeLog::open(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "cannot read " + log + ": Is a directory");
  EXPECT_EQ(unreadable.error().code, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(log));
  std::filesystem::remove(log);

  // A full disk while the replacement is written: the start goes on with
  // the damaged file where it is, whole and in use, for the next start to
  // try again, and no copy is made.
  writeAll(log, damaged);
  ASSERT_EQ(::symlink("/dev/full", (log + ".tmp").c_str()), 0);
  {
    Result<NoticeLog::Opened> full = NoticeLog::open(dir.path());
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->live, std::vector<Notice>{n(1, 170807050)});
    ASSERT_TRUE(full->problem);
    EXPECT_EQ(*full->problem, log +
                                  ": 1 damaged records skipped, 1 undelivered notices kept; the file stays in use as "
                                  "it is (cannot write " +
                                  log + ".tmp: No space left on device)");
    EXPECT_EQ(readAll(log), damaged);
    EXPECT_TRUE(keptCopies(dir.path()).empty());
    ASSERT_TRUE(full->log->recordQueued(n(1, 170807051)));
    EXPECT_EQ(readAll(log), damaged + noticeRecord("queued", n(1, 170807051)) + "\n");
  }
  std::filesystem::remove(log + ".tmp");

  // Two damaged starts within one second keep two copies.
  writeAll(log, damaged);
  for (int start = 1; start <= 2; ++start) {
    writeAll(log, damaged + std::to_string(start) + "\n");
    Result<NoticeLog::Opened> opened = NoticeLog::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->problem);
    EXPECT_EQ(opened->live, std::vector<Notice>{n(1, 170807050)});
  }
  const std::vector<std::string> kept = keptCopies(dir.path());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(readAll(kept[0]), readAll(kept[1]));
  EXPECT_EQ(readAll(log), good);
}

TEST(NoticeLog, FolderThatCannotBeUsedFailsAndManyDeliveriesStayBounded) {
  testing::TempDir dir;
  writeAll(dir.file("a-file"), "x");
  EXPECT_FALSE(NoticeLog::open(dir.file("a-file")));
  EXPECT_FALSE(NoticeLog::open(dir.file("a-file/below")));

  Result<NoticeLog::Opened> opened = NoticeLog::open(dir.path());
  ASSERT_TRUE(opened);
  NoticeLog& log = *opened->log;
  ASSERT_TRUE(log.recordQueued(n(1, 0)));  // stays undelivered throughout
  // Past the slack of 1024 dead records at least once (every queued record
  // is synced, so this is kept short).
  size_t largest = 0;
  for (int64_t issue = 1; issue <= 700; ++issue) {
    ASSERT_TRUE(log.recordQueued(n(1, issue)));
    ASSERT_TRUE(log.recordDelivered(n(1, issue)));
    largest = std::max(largest, readAll(log.path()).size());
  }
  const size_t record = noticeRecord("delivered", n(1, 700)).size() + 1;
  EXPECT_LE(largest, (1 + 1024 + 2) * record);          // the live record plus a bounded slack
  EXPECT_LT(readAll(log.path()).size(), 700 * record);  // it was rewritten
  EXPECT_EQ(log.live(), std::vector<Notice>{n(1, 0)});
}

// A file mostly of records that no longer count is compacted at start-up
// when there is room; without room it is used as it is, with one problem.
TEST(NoticeLog, AMostlyDeadFileIsCompactedAtStartUpWhenThereIsRoom) {
  std::string contents = noticeRecord("queued", n(1, 0)) + "\n";
  for (int64_t issue = 1; issue <= 600; ++issue)
    contents += noticeRecord("queued", n(1, issue)) + "\n" + noticeRecord("delivered", n(1, issue)) + "\n";
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "room" : "full disk");
    testing::TempDir dir;
    const std::string log = dir.file("notices.log");
    writeAll(log, contents);
    if (!room) {
      ASSERT_EQ(::symlink("/dev/full", (log + ".tmp").c_str()), 0);
    }
    Result<NoticeLog::Opened> opened = NoticeLog::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->live, std::vector<Notice>{n(1, 0)});
    EXPECT_EQ(readAll(log), room ? noticeRecord("queued", n(1, 0)) + "\n" : contents);
    EXPECT_EQ(opened->problem.has_value(), !room);
    if (opened->problem) {
      EXPECT_EQ(*opened->problem, log + ": not compacted, the file stays in use as it is (cannot write " + log +
                                      ".tmp: No space left on device)");
    }
  }
}

}  // namespace
}  // namespace collector

// Completion: the notice, the result cache, and the notice queue with its
// retry task, against a real Redis and an in-process companion.
#include "done.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/console_capture.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::HttpResponse;
using testing::HttpServer;
using testing::RedisServer;

class DoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.start());
    ASSERT_TRUE(companion_.start());
    companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200, .body = "ok"}; });
    testing::TestRuntimeOptions options;
    options.companionBaseUrl = companion_.baseUrl();
    options.redisPort = redis_.port();
    rt_ = testing::makeTestRuntime(options);
  }

  static data draw(int64_t type, int64_t issue, std::string numbers) {
    data record;
    record.Type = type;
    record.Issue = issue;
    record.Data = std::move(numbers);
    record.Time = now();
    return record;
  }

  RedisServer redis_;
  HttpServer companion_;
  std::unique_ptr<Runtime> rt_;
};

Notice n(int64_t type, int64_t issue) { return Notice{type, issue}; }

TEST(NoticeQueue, FirstInFirstOutAndPutOrSwapWhenFull) {
  NoticeQueue queue(2);
  queue.put(n(1, 1));
  EXPECT_FALSE(queue.putOrSwap(n(1, 2)));  // room: appended
  EXPECT_EQ(queue.size(), 2u);
  std::optional<Notice> head = queue.putOrSwap(n(1, 3));  // full: the head comes out first
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, n(1, 1));
  EXPECT_EQ(queue.take(), n(1, 2));
  EXPECT_EQ(queue.take(), n(1, 3));

  // A producer waits for room (a reservation counts as taken room); take
  // waits for an entry.
  queue.put(n(1, 4));
  queue.reserve();
  std::thread producer([&] { queue.put(n(1, 6)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queue.size(), 1u);
  queue.putReserved(n(1, 5));
  EXPECT_EQ(queue.take(), n(1, 4));
  producer.join();
  EXPECT_EQ(queue.take(), n(1, 5));
  EXPECT_EQ(queue.take(), n(1, 6));
  std::thread consumer([&] { EXPECT_EQ(queue.take(), n(9, 9)); });
  std::this_thread::sleep_for(50ms);
  queue.put(n(9, 9));
  consumer.join();
}

TEST(NoticeQueue, ANoticeIsHeldOnceAndRepairsRestAfterADelivery) {
  NoticeQueue queue(10);
  EXPECT_TRUE(queue.hold(n(1, 1)));
  EXPECT_FALSE(queue.hold(n(1, 1)));
  EXPECT_FALSE(queue.holdForRepair(n(1, 1), 30min));
  queue.release(n(1, 1), true);
  EXPECT_FALSE(queue.holdForRepair(n(1, 1), 30min));  // delivered just now
  EXPECT_TRUE(queue.holdForRepair(n(1, 1), 0s));
  queue.release(n(1, 1), false);
  EXPECT_TRUE(queue.hold(n(1, 1)));
  queue.load(n(4, 4));  // loaded notices are held
  EXPECT_FALSE(queue.hold(n(4, 4)));
}

// The backlog the metrics read: every notice waiting for the retry task,
// queued or in its hand, and since when the oldest has waited. Going round
// the queue keeps a notice's first time; delivery ends its wait.
TEST(NoticeQueue, BacklogCountsWaitingNoticesFromTheirFirstQueueing) {
  NoticeQueue queue(2);
  EXPECT_EQ(queue.backlog().waiting, 0u);
  EXPECT_FALSE(queue.backlog().oldestSince);
  const auto before = std::chrono::steady_clock::now();
  queue.put(n(1, 1));
  std::this_thread::sleep_for(20ms);
  queue.put(n(1, 2));
  const NoticeQueue::Backlog two = queue.backlog();
  EXPECT_EQ(two.waiting, 2u);
  ASSERT_TRUE(two.oldestSince);
  EXPECT_GE(*two.oldestSince, before);
  EXPECT_LT(*two.oldestSince, before + 20ms);  // the first one's time

  const Notice inHand = queue.take();  // in the retry task's hand: still waiting
  EXPECT_EQ(queue.backlog().waiting, 2u);
  EXPECT_EQ(queue.backlog().oldestSince, two.oldestSince);
  EXPECT_FALSE(queue.putOrSwap(inHand));  // back at the tail, still with its first time
  EXPECT_EQ(queue.backlog().oldestSince, two.oldestSince);

  EXPECT_EQ(queue.take(), n(1, 2));
  queue.release(n(1, 2), true);
  const NoticeQueue::Backlog one = queue.backlog();
  EXPECT_EQ(one.waiting, 1u);
  EXPECT_EQ(one.oldestSince, two.oldestSince);  // 1 1 went round and kept its time
  queue.release(queue.take(), true);
  EXPECT_EQ(queue.backlog().waiting, 0u);
  EXPECT_FALSE(queue.backlog().oldestSince);
}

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
  Result<NoticeLog::Opened> reopened = NoticeLog::open(folder);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(reopened->live, (std::vector<Notice>{n(9, 3), n(9, 2)}));
  EXPECT_FALSE(reopened->problem);
  // Opening compacts: only the live records are left.
  EXPECT_EQ(readAll(reopened->log->path()),
            noticeRecord("queued", n(9, 3)) + "\n" + noticeRecord("queued", n(9, 2)) + "\n");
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
      EXPECT_EQ(readAll(dir.file("notices.log.damaged")), c.contents);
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

// ---- Completion ----

TEST_F(DoneTest, ControlBytesOfAStoredValuePrintEscapedInItsOneSuccessLine) {
  ConsoleCapture console;
  done(*rt_, draw(1, 170807052, "1\n2"));
  const std::string text = console.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with(" 成功入库： \t 1 170807052 \t\t 1\\n2\n")) << text;
  // The cache holds the value itself.
  EXPECT_EQ(testing::redisCommand(redis_.port(), {"get", "Client_1_170807052"})->text, "1\n2");
}

TEST_F(DoneTest, FailedNoticeIsQueuedAndRetriedSilently) {
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.dropConnection = true}; });
  ConsoleCapture console;
  data record = draw(1, 170807051, "9 8 7 6 5");
  auto start = std::chrono::steady_clock::now();
  done(*rt_, record);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("done() 22: ", 0), 0u) << lines[0];
  EXPECT_EQ(rt_->notice->size(), 1u);
  EXPECT_EQ(testing::redisCommand(redis_.port(), {"exists", "Client_1_170807051"})->integer, 0);

  // Still down: the retry puts it back, silently.
  std::optional<Notice> inHand;
  retryOneNotice(*rt_, inHand);
  EXPECT_FALSE(inHand);
  EXPECT_EQ(rt_->notice->size(), 1u);

  // Back, answering 404: delivered, silently, and still no cache entry.
  companion_.clearRequests();
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 404, .body = "gone"}; });
  retryOneNotice(*rt_, inHand);
  EXPECT_EQ(rt_->notice->size(), 0u);
  ASSERT_EQ(companion_.requests().size(), 1u);
  EXPECT_EQ(companion_.requests()[0].target, "/dataInNotice/1/170807051");
  EXPECT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(testing::redisCommand(redis_.port(), {"exists", "Client_1_170807051"})->integer, 0);
}

TEST_F(DoneTest, FullQueueKeepsOrderWithoutBlockingTheRetryTask) {
  testing::TestRuntimeOptions options;
  options.companionBaseUrl = companion_.baseUrl();
  options.redisPort = redis_.port();
  options.noticeCapacity = 2;
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.dropConnection = true}; });

  rt->notice->put(n(1, 1));
  rt->notice->put(n(1, 2));
  std::optional<Notice> inHand;
  // Taking 1/1 makes room; a producer fills it during the retry.
  std::thread producer([&] {
    std::this_thread::sleep_for(100ms);
    rt->notice->put(n(1, 3));
  });
  retryOneNotice(*rt, inHand);  // 1/1 fails; the queue is full again
  producer.join();
  ASSERT_TRUE(inHand);
  EXPECT_EQ(*inHand, n(1, 2));
  EXPECT_EQ(rt->notice->size(), 2u);

  companion_.clearRequests();
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200}; });
  for (int i = 0; i < 3; ++i) retryOneNotice(*rt, inHand);
  std::vector<std::string> targets;
  for (const auto& request : companion_.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/dataInNotice/1/2", "/dataInNotice/1/3", "/dataInNotice/1/1"}));
  EXPECT_EQ(rt->notice->size(), 0u);
}

// A server error is a failed attempt: named, queued durably, retried, and
// delivered once the companion answers; then the state file forgets it.
TEST_F(DoneTest, ServerErrorIsAFailedAttemptAndTheQueueIsDurable) {
  testing::TempDir state;
  testing::TestRuntimeOptions options;
  options.companionBaseUrl = companion_.baseUrl();
  options.redisPort = redis_.port();
  options.stateDir = state.path();
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 503, .body = "busy"}; });
  ConsoleCapture console;
  done(*rt, draw(9, 640123, "01 02 03 04 05 06 07 08 09 10"));
  done(*rt, draw(9, 640124, "10 09 08 07 06 05 04 03 02 01"));
  EXPECT_EQ(console.lines(), std::vector<std::string>(2, "done() 22: the companion answered with status 503"));
  EXPECT_EQ(rt->notice->size(), 2u);
  EXPECT_EQ(testing::redisCommand(redis_.port(), {"exists", "Client_9_640123"})->integer, 0);

  // The process ends with both queued; the next one starts with both.
  rt.reset();
  rt = testing::makeTestRuntime(options);
  EXPECT_EQ(rt->notice->size(), 2u);
  companion_.clearRequests();
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200, .body = "ok"}; });
  std::optional<Notice> inHand;
  retryOneNotice(*rt, inHand);
  retryOneNotice(*rt, inHand);
  std::vector<std::string> targets;
  for (const auto& request : companion_.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/dataInNotice/9/640123", "/dataInNotice/9/640124"}));
  EXPECT_TRUE(rt->noticeLog->live().empty());
  EXPECT_EQ(console.lines().size(), 2u);  // retries are silent

  // A draw delivered at the first attempt costs no write at all.
  const std::string before = readAll(rt->noticeLog->path());
  done(*rt, draw(9, 640125, "01 02 03 04 05 06 07 08 09 10"));
  EXPECT_EQ(readAll(rt->noticeLog->path()), before);
  EXPECT_EQ(console.linesWith(" 成功入库： ").size(), 1u);
}

}  // namespace
}  // namespace collector

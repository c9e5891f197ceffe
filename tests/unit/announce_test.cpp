// The announcement: the notice, the result cache and the retry task,
// against a real Redis and an in-process companion.
#include "collect/announce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "clients/fetch.h"
#include "collect/runtime.h"
#include "support/console_capture.h"
#include "support/redis_server.h"
#include "support/suite_server_test.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"
#include "support/wait.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::HttpResponse;
using testing::HttpServer;

// The binary's Redis, empty for every test; no database.
class AnnounceTest : public testing::SuiteServerTest {
 protected:
  AnnounceTest() : SuiteServerTest(testing::SuiteNeeds::kRedis) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp());
    ASSERT_TRUE(companion_.start());
    companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200, .body = "ok"}; });
    rt_ = runtime(companion_.baseUrl());
  }

  static DrawRecord draw(int64_t type, int64_t issue, std::string numbers) {
    DrawRecord record;
    record.game = type;
    record.issue = issue;
    record.numbers = std::move(numbers);
    record.time = now();
    return record;
  }

  HttpServer companion_;
  std::unique_ptr<Runtime> rt_;
};

Notice n(int64_t type, int64_t issue) { return Notice{type, issue}; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// ---- Completion ----

TEST_F(AnnounceTest, ControlBytesOfAStoredValuePrintEscapedInItsOneSuccessLine) {
  ConsoleCapture console;
  rt_->announcer->announce(draw(1, 170807052, "1\n2"));
  const std::string text = console.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with(" 成功入库： \t 1 170807052 \t\t 1\\n2\n")) << text;
  // The cache holds the value itself.
  EXPECT_EQ(testing::redisCommand(redis_->port(), {"get", "Client_1_170807052"})->text, "1\n2");
}

TEST_F(AnnounceTest, FailedNoticeIsQueuedAndRetriedSilently) {
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.dropConnection = true}; });
  ConsoleCapture console;
  DrawRecord record = draw(1, 170807051, "9 8 7 6 5");
  auto start = std::chrono::steady_clock::now();
  rt_->announcer->announce(record);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("done() 22: ", 0), 0u) << lines[0];
  EXPECT_EQ(rt_->notices->size(), 1u);
  EXPECT_EQ(testing::redisCommand(redis_->port(), {"exists", "Client_1_170807051"})->integer, 0);

  // Still down: the retry puts it back, silently.
  std::optional<Notice> inHand;
  rt_->announcer->retryOne(inHand);
  EXPECT_FALSE(inHand);
  EXPECT_EQ(rt_->notices->size(), 1u);

  // Back, answering 404: delivered, silently, and still no cache entry.
  companion_.clearRequests();
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 404, .body = "gone"}; });
  rt_->announcer->retryOne(inHand);
  EXPECT_EQ(rt_->notices->size(), 0u);
  ASSERT_EQ(companion_.requests().size(), 1u);
  EXPECT_EQ(companion_.requests()[0].target, "/dataInNotice/1/170807051");
  EXPECT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(testing::redisCommand(redis_->port(), {"exists", "Client_1_170807051"})->integer, 0);
}

TEST_F(AnnounceTest, FullQueueKeepsOrderWithoutBlockingTheRetryTask) {
  testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
  options.noticeCapacity = 2;
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.dropConnection = true}; });

  rt->notices->load(n(1, 1));
  rt->notices->load(n(1, 2));
  std::optional<Notice> inHand;
  // Taking 1/1 makes room; a producer fills it during the retry.
  std::thread producer([&] {
    std::this_thread::sleep_for(100ms);
    rt->notices->load(n(1, 3));
  });
  rt->announcer->retryOne(inHand);  // 1/1 fails; the queue is full again
  producer.join();
  ASSERT_TRUE(inHand);
  EXPECT_EQ(*inHand, n(1, 2));
  EXPECT_EQ(rt->notices->size(), 2u);

  companion_.clearRequests();
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200}; });
  for (int i = 0; i < 3; ++i) rt->announcer->retryOne(inHand);
  std::vector<std::string> targets;
  for (const auto& request : companion_.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/dataInNotice/1/2", "/dataInNotice/1/3", "/dataInNotice/1/1"}));
  EXPECT_EQ(rt->notices->size(), 0u);
}

// A server error is a failed attempt: named, queued durably, retried, and
// delivered once the companion answers; then the state file forgets it.
TEST_F(AnnounceTest, ServerErrorIsAFailedAttemptAndTheQueueIsDurable) {
  testing::TempDir state;
  testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
  options.stateDir = state.path();
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 503, .body = "busy"}; });
  ConsoleCapture console;
  rt->announcer->announce(draw(9, 640123, "01 02 03 04 05 06 07 08 09 10"));
  rt->announcer->announce(draw(9, 640124, "10 09 08 07 06 05 04 03 02 01"));
  EXPECT_EQ(console.lines(), std::vector<std::string>(2, "done() 22: the companion answered with status 503"));
  EXPECT_EQ(rt->notices->size(), 2u);
  EXPECT_EQ(testing::redisCommand(redis_->port(), {"exists", "Client_9_640123"})->integer, 0);

  // The process ends with both queued; the next one starts with both.
  rt.reset();
  rt = testing::makeTestRuntime(options);
  EXPECT_EQ(rt->notices->size(), 2u);
  companion_.clearRequests();
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200, .body = "ok"}; });
  std::optional<Notice> inHand;
  rt->announcer->retryOne(inHand);
  rt->announcer->retryOne(inHand);
  std::vector<std::string> targets;
  for (const auto& request : companion_.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/dataInNotice/9/640123", "/dataInNotice/9/640124"}));
  EXPECT_TRUE(rt->noticeLog->live().empty());
  EXPECT_EQ(console.lines().size(), 2u);  // retries are silent

  // A draw delivered at its first attempt was recorded before it, and is
  // marked delivered after: two records, nothing left live.
  const std::string before = readAll(rt->noticeLog->path());
  rt->announcer->announce(draw(9, 640125, "01 02 03 04 05 06 07 08 09 10"));
  const std::string after = readAll(rt->noticeLog->path());
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(), '\n'), 2);
  EXPECT_TRUE(rt->noticeLog->live().empty());
  EXPECT_EQ(console.linesWith(" 成功入库： ").size(), 1u);
}

// Only an answer that accepts the notice delivers it: a 2xx, or a 404 or
// 410 for a draw the companion does not know. Every other status fails the
// attempt: the line names it, nothing is cached and the notice is queued.
TEST_F(AnnounceTest, OnlyAnAcceptingAnswerDelivers) {
  const struct {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool delivered;
  } cases[] = {
      {200, {}, true},
      {204, {}, true},
      {404, {}, true},
      {410, {}, true},
      {301, {}, false},  // a redirect without a Location goes nowhere
      {400, {}, false},
      {401, {}, false},
      {403, {}, false},
      {408, {}, false},
      {429, {{"Retry-After", "1"}}, false},
      {500, {}, false},
      {503, {}, false},
  };
  int64_t issue = 640200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    companion_.setHandler([&c](const testing::HttpRequest&) {
      return HttpResponse{.status = c.status, .headers = c.headers, .body = "x"};
    });
    const size_t queuedBefore = rt_->notices->size();
    ConsoleCapture console;
    rt_->announcer->announce(draw(9, ++issue, "01 02 03 04 05 06 07 08 09 10"));
    const std::string key = "Client_9_" + std::to_string(issue);
    const long long cached = testing::redisCommand(redis_->port(), {"exists", key})->integer;
    if (c.delivered) {
      EXPECT_EQ(console.linesWith(" 成功入库： ").size(), 1u) << console.text();
      EXPECT_EQ(cached, 1);
      EXPECT_EQ(rt_->notices->size(), queuedBefore);
    } else {
      EXPECT_EQ(console.lines(),
                std::vector<std::string>{"done() 22: the companion answered with status " + std::to_string(c.status)});
      EXPECT_EQ(cached, 0);
      EXPECT_EQ(rt_->notices->size(), queuedBefore + 1);
    }
  }
  const NoticeReading sent = rt_->metrics->notices();
  EXPECT_EQ(sent.sent[0][static_cast<size_t>(NoticeOutcome::kDelivered)], 2u);
  EXPECT_EQ(sent.sent[0][static_cast<size_t>(NoticeOutcome::kUnknownDraw)], 2u);
  EXPECT_EQ(sent.sent[0][static_cast<size_t>(NoticeOutcome::kFailed)], 8u);
}

// The notice is on disk before the first attempt: a collector killed while
// the companion hangs leaves it to the next start, which delivers it once.
TEST_F(AnnounceTest, TheNoticeIsDurableBeforeItsFirstAttempt) {
  testing::TempDir state;
  testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
  options.stateDir = state.path();
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  std::atomic<bool> attempted{false};
  std::vector<Notice> liveDuringAttempt;
  testing::TempDir copy;
  Announcer announcer(*rt->notices, rt->noticeLog.get(), *rt->redis, *rt->metrics, rt->fetchLimits,
                      rt->settings.noticeUrl, [&](const std::string&) -> Result<Reply> {
                        // What a kill at this moment would leave on disk: the
                        // file as the next start reads it.
                        std::filesystem::create_directories(copy.path() + "/state");
                        std::filesystem::copy_file(state.file("notices.log"), copy.path() + "/state/notices.log");
                        Result<NoticeLog::Opened> onDisk = NoticeLog::open(copy.path() + "/state");
                        if (onDisk) liveDuringAttempt = onDisk->live;
                        attempted = true;
                        return fail("the companion hangs");
                      });
  ConsoleCapture console;
  announcer.announce(draw(4, 170807042, "3 0 8 8 1"));
  ASSERT_TRUE(attempted);
  EXPECT_EQ(liveDuringAttempt, std::vector<Notice>{(Notice{4, 170807042})});

  // The next life loads it and delivers it once.
  rt.reset();
  rt = testing::makeTestRuntime(options);
  ASSERT_EQ(rt->notices->size(), 1u);
  std::optional<Notice> inHand;
  rt->announcer->retryOne(inHand);
  EXPECT_EQ(companion_.requests().size(), 1u);
  EXPECT_TRUE(rt->noticeLog->live().empty());
}

// A full queue never blocks a producer: each new notice is recorded and
// left on disk, and the queue holds only its capacity in memory. Those on
// disk come back once the queue has emptied, in this life or the next, and
// each is delivered once.
TEST_F(AnnounceTest, AFullQueueNeverBlocksAProducerAndTheDiskHoldsTheRest) {
  testing::TempDir state;
  testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
  options.stateDir = state.path();
  options.noticeCapacity = 2;
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  Announcer refused(*rt->notices, rt->noticeLog.get(), *rt->redis, *rt->metrics, rt->fetchLimits,
                    rt->settings.noticeUrl,
                    [](const std::string&) -> Result<Reply> { return fail("the companion is down"); });
  ConsoleCapture console;
  constexpr int kDraws = 5;
  std::atomic<int> returned{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < kDraws; ++i)
    producers.emplace_back([&, i] {
      refused.announce(draw(1, 170807050 + i, "1 2 3 4 5"));
      ++returned;
    });
  // Each returns after its failed attempt and the 1 s pause.
  const bool allReturned = testing::waitUntil([&] { return returned == kDraws; }, 10s);
  EXPECT_TRUE(allReturned) << returned << " of " << kDraws << " producers returned";
  EXPECT_EQ(rt->notices->size(), 2u);
  EXPECT_EQ(rt->notices->backlog().waiting, static_cast<size_t>(kDraws));
  EXPECT_EQ(rt->noticeLog->live().size(), static_cast<size_t>(kDraws));
  if (!allReturned) {
    // Unblock them so that the test can end.
    std::optional<Notice> inHand;
    for (int i = 0; i < 4 * kDraws && returned < kDraws; ++i) rt->announcer->retryOne(inHand);
  }
  for (std::thread& producer : producers) producer.join();

  // This life reads the disk back once its queue has emptied: two rounds
  // deliver what the queue held, the next reads the rest back.
  std::optional<Notice> inHand;
  for (int round = 0; round < 3; ++round) rt->announcer->retryOne(inHand);
  EXPECT_EQ(companion_.requests().size(), 2u);
  EXPECT_EQ(rt->notices->size(), 2u);
  EXPECT_EQ(rt->notices->backlog().waiting, static_cast<size_t>(kDraws - 2));

  // The next life loads what fits and leaves the rest on disk too.
  rt.reset();
  rt = testing::makeTestRuntime(options);
  EXPECT_EQ(rt->notices->size(), 2u);
  EXPECT_EQ(rt->notices->backlog().waiting, static_cast<size_t>(kDraws - 2));
  inHand.reset();
  for (int round = 0; round < 2 * kDraws && !rt->noticeLog->live().empty(); ++round) rt->announcer->retryOne(inHand);
  std::vector<std::string> targets;
  for (const auto& request : companion_.requests()) targets.push_back(request.target);
  std::sort(targets.begin(), targets.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kDraws; ++i) expected.push_back("/dataInNotice/1/" + std::to_string(170807050 + i));
  EXPECT_EQ(targets, expected);  // every one, once
  EXPECT_EQ(rt->notices->backlog().waiting, 0u);
}

// An exception inside an attempt (no memory for the request, say) never
// strands a notice: the first attempt queues it, a retry keeps it in hand,
// and it is delivered once the fault is gone.
TEST_F(AnnounceTest, AnExceptionInAnAttemptNeverStrandsTheNotice) {
  int throwsLeft = 2;
  Announcer announcer(*rt_->notices, nullptr, *rt_->redis, *rt_->metrics, rt_->fetchLimits, rt_->settings.noticeUrl,
                      [&](const std::string& url) -> Result<Reply> {
                        if (throwsLeft-- > 0) throw std::bad_alloc();
                        return fetchPage(url, rt_->fetchLimits);
                      });
  EXPECT_THROW(announcer.announce(draw(7, 170807042, "1 2 3 4 5")), std::bad_alloc);
  EXPECT_EQ(rt_->notices->size(), 1u);  // queued for the retry task, still held

  std::optional<Notice> inHand;
  EXPECT_THROW(announcer.retryOne(inHand), std::bad_alloc);
  EXPECT_EQ(inHand, (Notice{7, 170807042}));  // kept for the next round

  announcer.retryOne(inHand);
  EXPECT_FALSE(inHand);
  EXPECT_EQ(rt_->notices->backlog().waiting, 0u);
  ASSERT_EQ(companion_.requests().size(), 1u);
  EXPECT_EQ(companion_.requests()[0].target, "/dataInNotice/7/170807042");
  // Released as delivered: the repair leaves it alone for a while.
  EXPECT_FALSE(rt_->notices->holdForRepair(Notice{7, 170807042}, std::chrono::minutes(30)));
}

}  // namespace
}  // namespace collector

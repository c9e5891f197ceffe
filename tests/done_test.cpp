// Completion: the notice, the result cache, and the notice queue with its
// retry task, against a real Redis and an in-process companion.
#include "done.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/console_capture.h"
#include "support/redis_server.h"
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

TEST(NoticeQueue, FirstInFirstOutAndPutOrSwapWhenFull) {
  NoticeQueue queue(2);
  queue.put("a");
  EXPECT_FALSE(queue.putOrSwap("b"));  // room: appended
  EXPECT_EQ(queue.size(), 2u);
  std::optional<std::string> head = queue.putOrSwap("c");  // full: the head comes out first
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "a");
  EXPECT_EQ(queue.take(), "b");
  EXPECT_EQ(queue.take(), "c");

  // A producer waits for room; take waits for an entry.
  queue.put("x");
  queue.put("y");
  std::thread producer([&] { queue.put("z"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.take(), "x");
  producer.join();
  EXPECT_EQ(queue.take(), "y");
  EXPECT_EQ(queue.take(), "z");
  std::thread consumer([&] { EXPECT_EQ(queue.take(), "late"); });
  std::this_thread::sleep_for(50ms);
  queue.put("late");
  consumer.join();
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
  std::optional<std::string> inHand;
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
  const std::string base = rt->settings.dataNotice;
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.dropConnection = true}; });

  rt->notice->put(base + "1/1");
  rt->notice->put(base + "1/2");
  std::optional<std::string> inHand;
  // Taking 1/1 makes room; a producer fills it during the retry.
  std::thread producer([&] {
    std::this_thread::sleep_for(100ms);
    rt->notice->put(base + "1/3");
  });
  retryOneNotice(*rt, inHand);  // 1/1 fails; the queue is full again
  producer.join();
  ASSERT_TRUE(inHand);
  EXPECT_EQ(*inHand, base + "1/2");
  EXPECT_EQ(rt->notice->size(), 2u);

  companion_.clearRequests();
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200}; });
  for (int i = 0; i < 3; ++i) retryOneNotice(*rt, inHand);
  std::vector<std::string> targets;
  for (const auto& request : companion_.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/dataInNotice/1/2", "/dataInNotice/1/3", "/dataInNotice/1/1"}));
  EXPECT_EQ(rt->notice->size(), 0u);
}

}  // namespace
}  // namespace collector

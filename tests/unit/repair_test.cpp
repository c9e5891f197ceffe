// The repair from the status: a stored draw whose notice was lost, found
// while the companion keeps reporting it pending and no source shows it.
#include "collect/repair.h"

#include <gtest/gtest.h>

#include <thread>

#include "collect/runtime.h"
#include "support/console_capture.h"
#include "support/pg_server.h"
#include "support/redis_server.h"
#include "support/test_runtime.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::HttpResponse;
using testing::HttpServer;
using testing::PgServer;
using testing::RedisServer;

const char* const kUser = "collector";
const char* const kPassword = "collector-secret";
constexpr auto kAfter = 1000ms;  // the minute of the daemon, shortened
const std::string kSelect =
    R"(SELECT "data"."id", "data"."type", "data"."time", "data"."data", "data"."issue" FROM "data" AS "data" WHERE (type=1 and issue=170807050))";

class RepairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new PgServer();
    redis_ = new RedisServer();
    ASSERT_TRUE(pg_->start());
    ASSERT_TRUE(redis_->start());
    ASSERT_TRUE(pg_->createResultsDatabase("ruvo", SCHEMA_FILE, kUser, kPassword));
  }
  static void TearDownTestSuite() {
    delete pg_;
    delete redis_;
  }

  void SetUp() override {
    ASSERT_TRUE(companion_.start());
    companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200, .body = "ok"}; });
    reset();
  }

  // An empty table, an empty Redis and a new runtime.
  void reset() {
    rt_.reset();
    ASSERT_TRUE(pg_->exec("TRUNCATE data", "ruvo"));
    ASSERT_TRUE(testing::redisCommand(redis_->port(), {"flushall"}));
    rt_ = newRuntime();
    // A process up for longer than the period, as a daemon mostly is (a
    // young one looks a draw up at once: YoungProcess below).
    std::this_thread::sleep_for(kAfter);
  }

  // A runtime just started, with the period shortened to kAfter.
  std::unique_ptr<Runtime> newRuntime() {
    testing::TestRuntimeOptions options;
    options.companionBaseUrl = companion_.baseUrl();
    options.redisPort = redis_->port();
    options.pgPort = pg_->port();
    options.dbPassword = kPassword;
    options.repairAfter = kAfter;
    return testing::makeTestRuntime(options);
  }

  // A row of game 1's draw 170807050, stored `age` ago by someone else.
  static void storeRow(const char* age) {
    ASSERT_TRUE(pg_->exec(std::string("INSERT INTO data (type, time, data, issue) VALUES (1, now() - interval '") +
                              age + "', '1,2,3,4,5', 170807050)",
                          "ruvo"));
  }

  static GameStatus pending() {
    GameStatus status;
    status.game = 1;
    status.lastPeriod = 170807050;
    return status;
  }

  static PgServer* pg_;
  static RedisServer* redis_;
  HttpServer companion_;
  std::unique_ptr<Runtime> rt_;
};

PgServer* RepairTest::pg_ = nullptr;
RedisServer* RepairTest::redis_ = nullptr;

// A draw stored long ago whose notice nobody holds: after a period of
// pending reports, one lookup (BEGIN, the store's select, COMMIT) queues
// its notice with the requeue line; it is delivered once, and the draw is
// looked up at most once a period after that.
TEST_F(RepairTest, ADrawPendingForAPeriodIsLookedUpAndItsLostNoticeQueued) {
  storeRow("5 minutes");
  ConsoleCapture console;
  const size_t mark = pg_->mark();
  EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807050));  // first report: the wait starts
  EXPECT_EQ(rt_->postgres->stats().open, 0u);
  std::this_thread::sleep_for(kAfter + 200ms);
  EXPECT_TRUE(rt_->repairer->pendingUncached(1, 170807050));
  EXPECT_EQ(pg_->statementTexts(mark, kUser), (std::vector<std::string>{"BEGIN", kSelect, "COMMIT"}));
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("done() requeue: 1 170807050 stored ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(", not yet announced")) << lines[0];
  EXPECT_EQ(rt_->notices->size(), 1u);
  EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807050));  // held now

  std::optional<Notice> inHand;
  rt_->announcer->retryOne(inHand);
  ASSERT_EQ(companion_.requests().size(), 1u);
  EXPECT_EQ(companion_.requests()[0].target, "/dataInNotice/1/170807050");
  EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807050));  // looked up within the period
  std::this_thread::sleep_for(kAfter + 200ms);
  // The companion still says pending: one more lookup, but a notice
  // delivered just now is not sent again.
  EXPECT_TRUE(rt_->repairer->pendingUncached(1, 170807050));
  EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807050));
  EXPECT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(rt_->notices->size(), 0u);
  EXPECT_EQ(companion_.requests().size(), 1u);
}

// What the repair leaves alone, and what it costs: a young row (its notice
// is on its way elsewhere), no row, a notice this process holds, a draw
// that changed; and the normal path, where the result is cached and no
// statement is sent however long the companion says pending.
TEST_F(RepairTest, NothingIsRequeuedOrLookedUpOutsideItsCase) {
  const struct {
    const char* name;
    const char* age;  // of the stored row; null for none
    bool held;
    bool lookedUp;
  } cases[] = {
      {"young row", "5 seconds", false, true},
      {"no row", nullptr, false, true},
      {"held notice", "5 minutes", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.age != nullptr) storeRow(c.age);
    const Notice notice{1, 170807050};
    if (c.held) {
      ASSERT_TRUE(rt_->notices->hold(notice));
    }
    ConsoleCapture console;
    const size_t mark = pg_->mark();
    EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807050));
    std::this_thread::sleep_for(kAfter + 200ms);
    EXPECT_EQ(rt_->repairer->pendingUncached(1, 170807050), c.lookedUp);
    EXPECT_EQ(pg_->statementTexts(mark, kUser).size(), c.lookedUp ? 3u : 0u);
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(rt_->notices->size(), 0u);
  }

  reset();
  storeRow("5 minutes");
  ConsoleCapture console;
  const size_t mark = pg_->mark();
  // A new draw of the game starts the wait afresh.
  EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807049));
  std::this_thread::sleep_for(kAfter + 200ms);
  EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807050));
  // Cached: the status query ends before the repair hears of it.
  ASSERT_TRUE(testing::redisCommand(redis_->port(), {"set", "Client_1_170807050", "1,2,3,4,5"}));
  for (int tick = 0; tick < 3; ++tick) {
    rt_->statusQuery->dispatchUncached(pending(), "170807050");
    std::this_thread::sleep_for(kAfter / 2);
  }
  EXPECT_TRUE(pg_->statementTexts(mark, kUser).empty());
  // Not cached: the status query hands it to the repair, which queues it.
  ASSERT_TRUE(testing::redisCommand(redis_->port(), {"del", "Client_1_170807050"}));
  rt_->statusQuery->dispatchUncached(pending(), "170807050");
  EXPECT_EQ(pg_->statementTexts(mark, kUser).size(), 3u);
  EXPECT_EQ(rt_->notices->size(), 1u);
  EXPECT_EQ(console.lines().size(), 2u);  // no sources here ("checkIsGot():default"), then the requeue line
}

// A process that has just started: a notice lost with the one before it
// (killed while its COMMIT took effect) is looked up at the draw's first
// report and queued, without a period of waiting; a young row is still
// left to its owner; and once looked up, a draw waits its period.
TEST_F(RepairTest, YoungProcessLooksADrawUpAtItsFirstReport) {
  const struct {
    const char* name;
    const char* age;
    size_t queued;
  } cases[] = {
      {"row stored long ago", "5 minutes", 1},
      {"young row", "5 seconds", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_.reset();
    ASSERT_TRUE(pg_->exec("TRUNCATE data", "ruvo"));
    storeRow(c.age);
    rt_ = newRuntime();
    ConsoleCapture console;
    const size_t mark = pg_->mark();
    EXPECT_TRUE(rt_->repairer->pendingUncached(1, 170807050));
    EXPECT_EQ(pg_->statementTexts(mark, kUser), (std::vector<std::string>{"BEGIN", kSelect, "COMMIT"}));
    EXPECT_EQ(rt_->notices->size(), c.queued);
    EXPECT_EQ(console.lines().size(), c.queued);
    EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807050));  // looked up within the period
    EXPECT_EQ(pg_->statementTexts(mark, kUser).size(), 3u);
  }
}

}  // namespace
}  // namespace collector

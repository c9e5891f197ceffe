// The repair from the status: a stored draw whose notice was lost, found
// while the companion keeps reporting it pending and no source shows it.
#include "collect/repair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "collect/runtime.h"
#include "collect/store.h"
#include "support/console_capture.h"
#include "support/fixtures.h"
#include "support/pg_server.h"
#include "support/ports.h"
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
using testing::MonitoredCommand;
using testing::RedisMonitor;

const char* const kUser = testing::SuiteServers::kUser;
constexpr auto kAfter = 1000ms;  // the 15 s of the daemon, shortened

// The store's select of `game`'s draw `issue`.
std::string selectOfTheDraw(int64_t game = 1, int64_t issue = 170807050) {
  DrawRecord record;
  record.game = game;
  record.issue = issue;
  return selectStatement(record);
}
const std::string kSelect = selectOfTheDraw();

class RepairTest : public testing::SuiteServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp());
    ASSERT_TRUE(companion_.start());
    companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200, .body = "ok"}; });
    rt_ = newRuntime();
  }

  // Within a test: an empty table, an empty Redis and a new runtime.
  void reset() {
    rt_.reset();
    ASSERT_TRUE(testing::SuiteServers::instance().reset());
    rt_ = newRuntime();
  }

  // A runtime just started, with the period shortened to `after`.
  std::unique_ptr<Runtime> newRuntime(const std::string& stateDir = "", std::chrono::milliseconds after = kAfter,
                                      int redisPort = 0, std::chrono::milliseconds pollInterval = 12000ms) {
    testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
    if (redisPort != 0) options.redisPort = redisPort;
    options.repairAfter = after;
    options.stateDir = stateDir;
    options.pollInterval = pollInterval;
    return testing::makeTestRuntime(options);
  }

  // A row of `game`'s draw 170807050, stored `age` ago by someone else (a
  // negative age: stored by a clock that far ahead).
  static void storeRow(const char* age, int game = 1) {
    ASSERT_TRUE(pg_->exec("INSERT INTO data (type, time, data, issue) VALUES (" + std::to_string(game) +
                              ", now() - interval '" + age + "', '1,2,3,4,5', 170807050)",
                          "ruvo"));
  }

  // Reports the draw pending every 20 ms for `span`, or until `most`
  // lookups; the moments, since the first report, of the reports that
  // looked it up.
  std::vector<std::chrono::milliseconds> lookupsDuring(std::chrono::milliseconds span, int game = 1,
                                                       size_t most = 1000) {
    std::vector<std::chrono::milliseconds> lookups;
    const auto start = std::chrono::steady_clock::now();
    for (auto at = 0ms; at < span;
         at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)) {
      if (rt_->repairer->pendingUncached(game, 170807050)) lookups.push_back(at);
      if (lookups.size() >= most) break;
      std::this_thread::sleep_for(20ms);
    }
    return lookups;
  }

  static GameStatus pending() {
    GameStatus status;
    status.game = 1;
    status.lastPeriod = 170807050;
    return status;
  }

  HttpServer companion_;
  std::unique_ptr<Runtime> rt_;
};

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
    bool shown;  // a source handed the draw over while it was pending
    bool lookedUp;
  } cases[] = {
      {"young row", "5 seconds", false, false, true},
      {"no row", nullptr, false, false, true},
      {"held notice", "5 minutes", true, false, false},
      // The source path settles it: ingestion finds the row under the lock.
      {"shown by a source", "5 minutes", false, true, false},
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
    if (c.shown) rt_->pendingDraws.shown(1, 170807050);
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

// A process killed while its COMMIT waited for the server's answer left
// an intent record and no notice: its next life looks exactly that draw
// up at its first report, queues its notice whatever the row's age, and
// ends the doubt; any other draw waits its period, as in any process.
TEST_F(RepairTest, ADrawLeftInDoubtIsLookedUpAtOnceByTheNextLife) {
  const struct {
    const char* name;
    const char* age;  // of the row; null: the COMMIT did not take effect
    size_t queued;
  } cases[] = {
      {"the COMMIT took effect", "2 seconds", 1},
      {"it did not", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir state;
    rt_ = newRuntime(state.path());
    rt_->announcer->commitPending(Notice{1, 170807050});  // then the kill: nothing more is written
    rt_->announcer->commitPending(Notice{1, 170807051});
    rt_->announcer->commitSettled(Notice{1, 170807051});  // this one's COMMIT answered
    rt_.reset();
    ASSERT_TRUE(pg_->exec("TRUNCATE data", "ruvo"));
    if (c.age != nullptr) storeRow(c.age);
    rt_ = newRuntime(state.path());

    ConsoleCapture console;
    const size_t mark = pg_->mark();
    EXPECT_FALSE(rt_->repairer->pendingUncached(4, 170807050));  // no doubt: its wait starts
    EXPECT_TRUE(rt_->repairer->pendingUncached(1, 170807050));
    EXPECT_EQ(pg_->statementTexts(mark, kUser), (std::vector<std::string>{"BEGIN", kSelect, "COMMIT"}));
    EXPECT_EQ(rt_->notices->size(), c.queued);
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), c.queued);
    if (c.queued > 0) {
      EXPECT_EQ(lines[0].rfind("done() requeue: 1 170807050 stored ", 0), 0u) << lines[0];
      std::optional<Notice> inHand;
      rt_->announcer->retryOne(inHand);
      ASSERT_EQ(companion_.requests().size(), 1u);
      EXPECT_EQ(companion_.requests()[0].target, "/dataInNotice/1/170807050");
    }
    // The doubt has ended: a report now waits its period like any other.
    EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807050));
    EXPECT_EQ(pg_->statementTexts(mark, kUser).size(), 3u);
    rt_.reset();
    Result<NoticeLog::Opened> reopened = NoticeLog::open(state.path());
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->inDoubt.empty());
    EXPECT_TRUE(reopened->live.empty());
    companion_.clearRequests();
  }
}

// The same for real: a COMMIT that waits (a deferred trigger sleeps in
// it) while the state folder is copied, as a kill at that moment would
// leave it. The copy's next life looks the draw up at once and queues its
// notice; the life that finished settles its doubt.
TEST_F(RepairTest, ACopyOfTheStateTakenWhileTheCommitWaitsLeavesTheDrawToTheNextLife) {
  testing::TempDir state;
  testing::TempDir copy;
  rt_ = newRuntime(state.path());
  ASSERT_TRUE(
      pg_->exec("CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN PERFORM pg_sleep(2); RETURN NULL; END $$",
                "ruvo"));
  ASSERT_TRUE(
      pg_->exec("CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON data DEFERRABLE INITIALLY DEFERRED "
                "FOR EACH ROW EXECUTE FUNCTION slow_commit()",
                "ruvo"));
  DrawRecord record;
  record.game = 1;
  record.issue = 170807050;
  record.numbers = "1,2,3,4,5";
  record.time = now();
  std::thread ingesting([&] { rt_->ingester->ingest(record, "cqssc_portal", "170807050"); });
  const std::string intent = noticeRecord("intent", Notice{1, 170807050});
  const auto readLog = [](const std::string& folder) {
    std::ifstream in(folder + "/notices.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const bool waiting = testing::waitUntil([&] { return readLog(state.path()).find(intent) != std::string::npos; }, 2s);
  const std::string atTheKill = readLog(state.path());
  std::ofstream(copy.file("notices.log"), std::ios::binary) << atTheKill;
  ingesting.join();
  ASSERT_TRUE(pg_->exec("DROP TRIGGER slow_commit ON data", "ruvo"));
  ASSERT_TRUE(pg_->exec("DROP FUNCTION slow_commit()", "ruvo"));
  ASSERT_TRUE(waiting) << atTheKill;
  EXPECT_EQ(atTheKill, intent + "\n");  // no notice recorded yet
  rt_.reset();
  Result<NoticeLog::Opened> finished = NoticeLog::open(state.path());
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->inDoubt.empty());
  EXPECT_TRUE(finished->live.empty());  // delivered
  finished->log.reset();

  rt_ = newRuntime(copy.path());
  ConsoleCapture console;
  const size_t mark = pg_->mark();
  EXPECT_TRUE(rt_->repairer->pendingUncached(1, 170807050));
  EXPECT_EQ(pg_->statementTexts(mark, kUser), (std::vector<std::string>{"BEGIN", kSelect, "COMMIT"}));
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0].rfind("done() requeue: 1 170807050 stored ", 0), 0u) << console.lines()[0];
  EXPECT_TRUE(rt_->notices->holds(Notice{1, 170807050}));
}

// The lookup keeps the store's rules: nothing reaches the database with
// Redis down or the ingest lock held elsewhere (here for ever), and with
// the table gone it sends what ingestion sends, under the lock, with
// ingestion's line.
TEST_F(RepairTest, TheLookupSendsOnlyTheStoresStatementsUnderTheLock) {
  storeRow("5 minutes");
  const int deadRedis = testing::freeLoopbackPort();
  const struct {
    const char* name;
    bool redisDown;
    bool lockHeld;
    bool tableGone;
    std::vector<std::string> statements;
    const char* line;  // the start of the one line, or null for none
  } cases[] = {
      {"Redis down", true, false, false, {}, nullptr},
      {"lock held elsewhere", false, true, false, {}, nullptr},
      {"table missing", false, false, true, {"BEGIN", kSelect, "ROLLBACK"}, "dataIn()96:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::redisCommand(redis_->port(), {"flushall"}));
    rt_ = newRuntime("", kAfter, c.redisDown ? deadRedis : 0);
    if (c.lockHeld) {
      ASSERT_TRUE(testing::redisCommand(redis_->port(), {"set", "caiji_1_170807050", "elsewhere"}));
    }
    if (c.tableGone) {
      ASSERT_TRUE(pg_->exec("ALTER TABLE data RENAME TO data_away", "ruvo"));
    }
    RedisMonitor monitor(redis_->port());
    ASSERT_TRUE(monitor.start());
    ConsoleCapture console;
    const size_t mark = pg_->mark();
    const std::vector<std::chrono::milliseconds> lookups = lookupsDuring(kAfter * 3 + 500ms);
    EXPECT_EQ(lookups.size(), c.statements.empty() ? 0u : 2u);  // at 1 s and 2 s
    std::vector<std::string> expected;
    for (size_t n = 0; n < lookups.size(); ++n)
      expected.insert(expected.end(), c.statements.begin(), c.statements.end());
    EXPECT_EQ(pg_->statementTexts(mark, kUser), expected);
    const std::vector<std::string> lines = console.lines();
    EXPECT_EQ(lines.size(), lookups.size());
    for (const std::string& line : lines) EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
    // Every attempt is the ingest lock's own command, and a lock taken is
    // given back; Redis down, none arrives.
    size_t attempts = 0;
    size_t releases = 0;
    for (const MonitoredCommand& command : monitor.commands()) {
      if (command.args == std::vector<std::string>{"set", "caiji_1_170807050", "", "ex", "1", "nx"}) ++attempts;
      if (command.args == std::vector<std::string>{"del", "caiji_1_170807050"}) ++releases;
    }
    EXPECT_EQ(attempts, c.redisDown ? 0u : 2u);
    EXPECT_EQ(releases, lookups.size());
    EXPECT_EQ(rt_->notices->size(), 0u);
    if (c.tableGone) {
      ASSERT_TRUE(pg_->exec("ALTER TABLE data_away RENAME TO data", "ruvo"));
    }
  }
}

// Where a source shows the draw, the source path is all there is: over
// ticks that span several periods the database sees ingestion's
// statements and nothing else - none with Redis down, BEGIN, the select
// and ROLLBACK once a run with the table missing, each with its
// "dataIn()96:" line.
TEST_F(RepairTest, WhileASourceShowsTheDrawTheRepairAddsNoStatement) {
  const std::string select = selectOfTheDraw(7, 170807042);
  HttpServer source;
  ASSERT_TRUE(source.start());
  source.route("/game/sscOpenDetail", HttpResponse{.body = testing::fixture("xzssc_official.html")});
  GameStatus status;
  status.game = 7;
  status.lastPeriod = 170807042;
  const struct {
    const char* name;
    bool redisDown;
    std::vector<std::string> perRun;  // what each source run sends
  } cases[] = {
      {"Redis down", true, {}},
      {"table missing", false, {"BEGIN", select, "ROLLBACK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_ = newRuntime("", kAfter, c.redisDown ? testing::freeLoopbackPort() : 0, 1000ms);
    rt_->sources = sourceTable();
    for (auto& [label, host] : rt_->settings.sourceHosts) host = "127.0.0.1:" + std::to_string(source.port());
    ASSERT_TRUE(pg_->exec("ALTER TABLE data RENAME TO data_away", "ruvo"));
    ConsoleCapture console;
    const size_t mark = pg_->mark();
    constexpr int kTicks = 5;
    for (int tick = 0; tick < kTicks; ++tick) {
      rt_->statusQuery->dispatchUncached(status, "170807042");
      ASSERT_TRUE(testing::waitForTasks(10s));
      std::this_thread::sleep_for(kAfter / 2);
    }
    ASSERT_TRUE(pg_->exec("ALTER TABLE data_away RENAME TO data", "ruvo"));
    std::vector<std::string> expected;
    for (int run = 0; run < kTicks; ++run) expected.insert(expected.end(), c.perRun.begin(), c.perRun.end());
    EXPECT_EQ(pg_->statementTexts(mark, kUser), expected);
    EXPECT_EQ(console.linesWith("dataIn()96:").size(), c.perRun.empty() ? 0u : size_t{kTicks}) << console.text();
  }
}

// A draw that no source shows costs a lookup at growing intervals: after
// the period, then one period later, then two, four... up to sixteen; a
// source that hands it over puts the lookups off and starts them afresh.
TEST_F(RepairTest, AnUnshownDrawIsLookedUpAtGrowingIntervals) {
  constexpr auto kShort = 150ms;
  rt_ = newRuntime("", kShort);
  const size_t start = pg_->mark();
  // At 1, 2, 4, 8, 16 and 32 periods, then every 16: each turn counts
  // from the report that took the last one.
  const std::vector<int> gaps = {1, 1, 2, 4, 8, 16, 16};
  const std::vector<std::chrono::milliseconds> lookups = lookupsDuring(kShort * 48 + 3s, 1, gaps.size());
  ASSERT_EQ(lookups.size(), gaps.size());
  for (size_t n = 0; n < gaps.size(); ++n) {
    SCOPED_TRACE(n);
    const auto gap = lookups[n] - (n == 0 ? 0ms : lookups[n - 1]);
    EXPECT_GE(gap, kShort * gaps[n]);
    EXPECT_LT(gap, kShort * gaps[n] + 120ms);  // CI on 2 cores: a report every 20 ms, and some
  }
  EXPECT_EQ(pg_->statementTexts(start, kUser).size(), 3 * gaps.size());

  // A hand-over: the next turn sends nothing, and the one after comes a
  // period later.
  const size_t mark = pg_->mark();
  rt_->pendingDraws.shown(1, 170807050);
  std::this_thread::sleep_for(kShort * 17);
  EXPECT_FALSE(rt_->repairer->pendingUncached(1, 170807050));
  EXPECT_TRUE(pg_->statementTexts(mark, kUser).empty());
  std::this_thread::sleep_for(kShort + 50ms);
  EXPECT_TRUE(rt_->repairer->pendingUncached(1, 170807050));
}

// A row stored by a clock ten minutes ahead of this one: its age by this
// clock is negative, and would stay "young" for ten minutes. It counts as
// stored when this process first found it, so its notice is queued once
// it has been found for the 15 s grace, by a source run as by the repair.
TEST_F(RepairTest, ARowAheadOfThisClockIsRequeuedOnceFoundForTheGrace) {
  storeRow("-10 minutes", 1);
  storeRow("-10 minutes", 4);
  ConsoleCapture console;
  DrawRecord shown;
  shown.game = 1;
  shown.issue = 170807050;
  shown.numbers = "1,2,3,4,5";
  shown.time = now();
  rt_->ingester->ingest(shown, "cqssc_portal", "170807050");  // found, and young by every clock
  EXPECT_EQ(rt_->notices->size(), 0u);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::chrono::milliseconds> lookups = lookupsDuring(kAnnounceGrace + 3s, 4);
  ASSERT_GE(lookups.size(), 2u);
  // Looked up again a period after it was found, until it is due.
  EXPECT_LT(lookups[1] - lookups[0], kAfter + 200ms);
  EXPECT_EQ(rt_->notices->size(), 1u);
  EXPECT_TRUE(rt_->notices->holds(Notice{4, 170807050}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kAnnounceGrace);
  shown.time = now();
  rt_->ingester->ingest(shown, "cqssc_portal", "170807050");
  EXPECT_TRUE(rt_->notices->holds(Notice{1, 170807050}));
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("done() requeue: 4 170807050 stored ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("done() requeue: 1 170807050 stored ", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace collector

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/task.h"
#include "clients/fetch.h"
#include "clients/fetch_loop.h"
#include "collect/announce.h"
#include "collect/ingest.h"
#include "collect/store.h"
#include "support/backlog.h"
#include "support/console_capture.h"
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
using testing::PgAuth;
using testing::PgServer;
using testing::RedisMonitor;

const char* const kUser = testing::SuiteServers::kUser;
const char* const kPassword = testing::SuiteServers::kPassword;

// The binary's PostgreSQL and Redis; every test starts from an empty
// results table and an empty Redis.
class IngestTest : public testing::SuiteServerTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(startPostgres());
    ASSERT_TRUE(testing::SuiteServers::instance().addCollectorUser("collector_md5", kPassword, PgAuth::kMd5));
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp());
    ASSERT_TRUE(companion_.start());
    companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200, .body = "ok"}; });
    rt_ = runtimeFor(kUser);
  }

  std::unique_ptr<Runtime> runtimeFor(const std::string& user) {
    testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
    options.dbUser = user;
    options.pollInterval = 1000ms;
    return testing::makeTestRuntime(options);
  }

  static DrawRecord draw(int64_t type, int64_t issue, std::string numbers) {
    DrawRecord record;
    record.game = type;
    record.issue = issue;
    record.numbers = std::move(numbers);
    record.time = now();
    return record;
  }

  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& where = "true") {
    auto result = pg_->exec("SELECT id, type, data, issue FROM data WHERE " + where + " ORDER BY id", "ruvo");
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : std::vector<std::vector<std::optional<std::string>>>{};
  }

  static std::vector<std::vector<std::string>> argsOf(const std::vector<MonitoredCommand>& commands) {
    std::vector<std::vector<std::string>> out;
    for (const MonitoredCommand& c : commands)
      if (!c.args.empty() && c.args[0] != "select") out.push_back(c.args);
    return out;
  }

  HttpServer companion_;
  std::unique_ptr<Runtime> rt_;
};

TEST_F(IngestTest, NewDrawIsStoredAnnouncedAndCachedOnce) {
  RedisMonitor monitor(redis_->port());
  ASSERT_TRUE(monitor.start());
  ConsoleCapture console;
  size_t mark = pg_->mark();

  rt_->ingester->ingest(draw(1, 170807050, "1 2 3 4 5"), "cqssc_official", "170807050");

  EXPECT_EQ(pg_->statementTexts(mark, kUser), (std::vector<std::string>{
                                                  "BEGIN",
                                                  selectStatement(draw(1, 170807050, "1 2 3 4 5")),
                                                  pg_->statementTexts(mark, kUser).at(2),
                                                  "COMMIT",
                                              }));
  std::string insert = pg_->statementTexts(mark, kUser).at(2);
  EXPECT_TRUE(RE2::FullMatch(
      insert, RE2(R"(INSERT INTO "data" \("id", "type", "time", "data", "issue"\) VALUES \(DEFAULT, 1, )"
                  R"('\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])?[+-]\d\d:\d\d:\d\d', '1 2 3 4 5', 170807050\))"
                  R"( RETURNING "id")")))
      << insert;

  ASSERT_TRUE(monitor.waitForCount(4, 5s));
  EXPECT_EQ(argsOf(monitor.commands()), (std::vector<std::vector<std::string>>{
                                            {"set", "caiji_1_170807050", "", "ex", "1", "nx"},
                                            {"set", "Client_1_170807050", "1 2 3 4 5", "ex", "1800"},
                                            {"del", "caiji_1_170807050"},
                                        }));
  auto ttl = testing::redisCommand(redis_->port(), {"ttl", "Client_1_170807050"});
  ASSERT_TRUE(ttl);
  EXPECT_GE(ttl->integer, 1790);
  EXPECT_LE(ttl->integer, 1800);

  std::vector<testing::HttpRequest> notices = companion_.requests();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].target, "/dataInNotice/1/170807050");

  std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "来源： cqssc_official");
  EXPECT_TRUE(RE2::FullMatch(lines[1], RE2(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9})"
                                           R"(  成功入库： \t 1 170807050 \t\t 1 2 3 4 5)")))
      << lines[1];
  EXPECT_EQ(rows().size(), 1u);

  // The same draw again: select only, nothing printed, no notice.
  ConsoleCapture again;
  mark = pg_->mark();
  rt_->ingester->ingest(draw(1, 170807050, "1 2 3 4 5"), "cqssc_portal", "170807050");
  EXPECT_EQ(pg_->statementTexts(mark, kUser).size(), 3u);
  EXPECT_EQ(pg_->statementTexts(mark, kUser).back(), "COMMIT");
  EXPECT_TRUE(again.lines().empty());
  EXPECT_EQ(companion_.requests().size(), 1u);
  EXPECT_EQ(rt_->notices->size(), 0u);  // a young row's notice is on its way
  EXPECT_EQ(rows().size(), 1u);
  auto lock = testing::redisCommand(redis_->port(), {"exists", "caiji_1_170807050"});
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->integer, 0);
}

// The status line the daemon gives its service manager counts the draws
// this process inserted, not those it found stored.
TEST_F(IngestTest, OnlyAnInsertCountsAsAStoredDraw) {
  ConsoleCapture console;
  rt_->ingester->ingest(draw(9, 654321, "01 02 03 04 05 06 07 08 09 10"), "pk10_official", "01,02,03");
  rt_->ingester->ingest(draw(9, 654321, "01 02 03 04 05 06 07 08 09 10"), "pk10_official", "01,02,03");
  rt_->ingester->ingest(draw(4, 170807084, "1 2 3 4 5"), "tjssc_stats", "1 2 3 4 5");
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(rt_->storedDraws.lastHour(), 2u);
}

// A draw stored five minutes ago by another collector whose notice never
// came, while the companion still reports it pending (else no adapter would
// hand it over): its notice is queued once, durably, and the row is left
// as it is.
TEST_F(IngestTest, DrawStoredLongAgoButNeverAnnouncedIsQueuedOnce) {
  ASSERT_TRUE(
      pg_->exec("INSERT INTO data (type, time, data, issue) "
                "VALUES (7, now() - interval '5 minutes', '1 2 3 4 5', 170807042)",
                "ruvo"));
  testing::TempDir state;
  testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
  options.stateDir = state.path();
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  ConsoleCapture console;

  rt->ingester->ingest(draw(7, 170807042, "9 9 9 9 9"), "xzssc_official", "9 9 9 9 9");
  std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      RE2::FullMatch(lines[0], RE2(R"(done\(\) requeue: 7 170807042 stored )"
                                   R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S*, not yet announced)")))
      << lines[0];
  EXPECT_EQ(rt->notices->size(), 1u);
  EXPECT_EQ(rt->noticeLog->live(), (std::vector<Notice>{Notice{7, 170807042}}));

  // Held: the next period's hand-over queues nothing more.
  rt->ingester->ingest(draw(7, 170807042, "9 9 9 9 9"), "xzssc_official", "9 9 9 9 9");
  EXPECT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(rt->notices->size(), 1u);

  std::optional<Notice> inHand;
  rt->announcer->retryOne(inHand);
  ASSERT_EQ(companion_.requests().size(), 1u);
  EXPECT_EQ(companion_.requests()[0].target, "/dataInNotice/7/170807042");
  EXPECT_TRUE(rt->noticeLog->live().empty());

  // Just delivered: a companion slow to take it in is not sent it again.
  rt->ingester->ingest(draw(7, 170807042, "9 9 9 9 9"), "xzssc_official", "9 9 9 9 9");
  EXPECT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(rt->notices->size(), 0u);

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][2], "1 2 3 4 5");
  EXPECT_EQ(testing::redisCommand(redis_->port(), {"exists", "Client_7_170807042"})->integer, 0);
}

// A game-1 row stored long ago and never announced, found by a source:
// digits that agree requeue its notice as for any game; other digits are
// reported and leave the row and its notice alone. Games with one source
// are not compared.
TEST_F(IngestTest, Game1RowFoundWithOtherDigitsIsReportedAndLeftAlone) {
  const struct {
    int64_t game;
    const char* shown;
    const char* line;  // the one line printed, up to its first variable part
    size_t queued;
  } cases[] = {
      {1, "0,3,9,1,7", "done() requeue: 1 170807050 stored ", 1},
      {1, "0 3 9 1 8",
       R"(results differ: 1 170807050 stored "0 3 9 1 7", cqssc_portal shows "0 3 9 1 8"; the stored row is left as it is)",
       0},
      {7, "0 3 9 1 8", "done() requeue: 7 170807050 stored ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ASSERT_TRUE(pg_->exec("TRUNCATE data", "ruvo"));
    ASSERT_TRUE(pg_->exec("INSERT INTO data (type, time, data, issue) VALUES (" + std::to_string(c.game) +
                              ", now() - interval '5 minutes', '0 3 9 1 7', 170807050)",
                          "ruvo"));
    std::unique_ptr<Runtime> rt = runtimeFor(kUser);
    ConsoleCapture console;
    rt->ingester->ingest(draw(c.game, 170807050, c.shown), "cqssc_portal", "170807050");
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 1u) << console.text();
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_EQ(rt->notices->size(), c.queued);
    EXPECT_EQ(rt->metrics->games().front().disagreements, c.queued == 0 ? 1u : 0u);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][2], "0 3 9 1 7");
  }
  EXPECT_TRUE(companion_.requests().empty());
}

TEST_F(IngestTest, TextValuesStayLiteralsAndEmptyDataGoesAsDefault) {
  struct Case {
    std::string numbers;
    std::string insertValue;  // as it must appear in the insert
    std::string returning;
    std::optional<std::string> stored;
  } cases[] = {
      {"it's \\ 1", "'it''s \\ 1'", R"( RETURNING "id")", "it's \\ 1"},
      {std::string("a\0b'); DROP TABLE data; --", 26), "'ab''); DROP TABLE data; --'", R"( RETURNING "id")",
       "ab'); DROP TABLE data; --"},
      {"", "DEFAULT", R"( RETURNING "id", "data")", std::nullopt},
  };
  int64_t issue = 100;
  for (const Case& c : cases) {
    ConsoleCapture console;
    size_t mark = pg_->mark();
    ++issue;
    rt_->ingester->ingest(draw(7, issue, c.numbers), "", "x");
    std::vector<std::string> texts = pg_->statementTexts(mark, kUser);
    ASSERT_EQ(texts.size(), 4u) << c.insertValue;
    EXPECT_NE(texts[2].find(", " + c.insertValue + ", " + std::to_string(issue) + ")" + c.returning), std::string::npos)
        << texts[2];
    EXPECT_TRUE(texts[2].ends_with(c.returning)) << texts[2];
    auto stored = rows("issue=" + std::to_string(issue));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][2], c.stored);
    // An empty source label prints no source line; the announcement still
    // runs.
    std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" 成功入库： "), std::string::npos);
  }
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(IngestTest, LockHeldElsewhereIsWaitedFor) {
  ASSERT_TRUE(testing::redisCommand(redis_->port(), {"set", "caiji_4_3 0 8 8 1", "", "px", "500"}));
  ConsoleCapture console;
  const size_t mark = pg_->mark();
  auto start = std::chrono::steady_clock::now();
  std::thread ingesting([&] { rt_->ingester->ingest(draw(4, 170807042, "3 0 8 8 1"), "tjssc_stats", "3 0 8 8 1"); });
  // While the lock is held elsewhere the database sees nothing.
  std::this_thread::sleep_for(250ms);
  const std::vector<std::string> whileHeld = pg_->statementTexts(mark, kUser);
  ingesting.join();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 400ms);
  EXPECT_TRUE(whileHeld.empty()) << whileHeld.front();
  // Then the store's statements, and those only.
  const std::vector<std::string> texts = pg_->statementTexts(mark, kUser);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "BEGIN");
  EXPECT_EQ(texts[1], selectStatement(draw(4, 170807042, "3 0 8 8 1")));
  EXPECT_TRUE(texts[2].starts_with("INSERT INTO \"data\"")) << texts[2];
  EXPECT_EQ(texts[3], "COMMIT");
  std::vector<std::string> lines = console.lines();
  ASSERT_GE(lines.size(), 4u);
  size_t waits = 0;
  while (waits < lines.size() && lines[waits] == "redisClient.HSetNX boo == false,  4_3 0 8 8 1") ++waits;
  EXPECT_GE(waits, 2u);
  EXPECT_LE(waits, 4u);
  EXPECT_EQ(lines[waits], "来源： tjssc_stats");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(IngestTest, LockHeldForEverIsGivenUpAfterAPollingPeriodAndTheFloor) {
  // A key some other writer set without an expiry. The polling period here
  // is 1 s, so the floor decides how long the call waits.
  ASSERT_TRUE(testing::redisCommand(redis_->port(), {"set", "caiji_4_170807042", "held"}));
  ConsoleCapture console;
  size_t mark = pg_->mark();
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> ended{false};
  std::thread call([&] {
    rt_->ingester->ingest(draw(4, 170807042, "3 0 8 8 1"), "tjssc_stats", "170807042");
    ended = true;
  });
  const bool gaveUp = testing::waitUntil([&] { return ended.load(); }, kLockHeldGiveUpFloor + 10s, 20ms);
  auto took = std::chrono::steady_clock::now() - start;
  // A call that would wait for ever is let go, so that the test can end.
  if (!gaveUp) {
    EXPECT_TRUE(testing::redisCommand(redis_->port(), {"del", "caiji_4_170807042"}));
  }
  call.join();
  ASSERT_TRUE(gaveUp) << "still waiting after " << (kLockHeldGiveUpFloor + 10s).count() << " s";
  EXPECT_GE(took, kLockHeldGiveUpFloor);
  EXPECT_LT(took, kLockHeldGiveUpFloor + 3s);

  std::vector<std::string> lines = console.lines();
  ASSERT_GE(lines.size(), 20u);
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i], "redisClient.HSetNX boo == false,  4_170807042") << i;
  EXPECT_EQ(lines.back(),
            "dataIn() client_lock gave up: 4_170807042 the lock was held by someone else for a polling period; "
            "nothing stored, the next polling period tries again");
  EXPECT_TRUE(pg_->statementTexts(mark, kUser).empty());
  // Not ours to delete: the key stays as its writer left it.
  auto value = testing::redisCommand(redis_->port(), {"get", "caiji_4_170807042"});
  ASSERT_TRUE(value);
  EXPECT_EQ(value->text, "held");

  // Once the key is gone, the next run stores the draw.
  ASSERT_TRUE(testing::redisCommand(redis_->port(), {"del", "caiji_4_170807042"}));
  rt_->ingester->ingest(draw(4, 170807042, "3 0 8 8 1"), "tjssc_stats", "170807042");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(IngestTest, RedisUnreachableGivesUpAfterOnePollingPeriod) {
  testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
  options.redisPort = testing::freeLoopbackPort();
  options.pollInterval = 1000ms;
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  ConsoleCapture console;
  size_t mark = pg_->mark();
  auto start = std::chrono::steady_clock::now();
  rt->ingester->ingest(draw(1, 170807050, "1 2 3 4 5"), "cqssc_official", "170807050");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 5000ms);

  std::vector<std::string> lines = console.lines();
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("dataIn() client_lock ,false,  1_170807050   ", 0), 0u) << lines[i];
  EXPECT_EQ(lines.back().rfind("dataIn() client_lock gave up: 1_170807050 ", 0), 0u) << lines.back();
  EXPECT_TRUE(pg_->statementTexts(mark, kUser).empty());
}

TEST_F(IngestTest, DatabaseFailures) {
  // Unreachable: the connection error alone, lock released.
  {
    testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
    options.pgPort = testing::freeLoopbackPort();
    std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
    ConsoleCapture console;
    rt->ingester->ingest(draw(1, 1, "1 2 3 4 5"), "cqssc_official", "1");
    std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[0].find("dataIn()"), std::string::npos) << lines[0];
    EXPECT_EQ(testing::redisCommand(redis_->port(), {"exists", "caiji_1_1"})->integer, 0);
  }
  // Two stored rows for one draw (a table without the unique constraint).
  {
    ASSERT_TRUE(pg_->exec("ALTER TABLE data DROP CONSTRAINT data_type_issue_key", "ruvo"));
    ASSERT_TRUE(pg_->exec("INSERT INTO data (type, data, issue) VALUES (9, 'a', 5), (9, 'b', 5)", "ruvo"));
    ConsoleCapture console;
    size_t mark = pg_->mark();
    rt_->ingester->ingest(draw(9, 5, "01 02"), "pk10_official", "01 02");
    ASSERT_TRUE(
        pg_->exec("TRUNCATE data; ALTER TABLE data ADD CONSTRAINT data_type_issue_key UNIQUE (type, issue)", "ruvo"));
    EXPECT_EQ(console.lines(), std::vector<std::string>{"dataIn()96:pg: multiple rows in result set"});
    EXPECT_EQ(pg_->statementTexts(mark, kUser).back(), "ROLLBACK");
  }
  // The table missing.
  {
    ASSERT_TRUE(pg_->exec("ALTER TABLE data RENAME TO data_moved", "ruvo"));
    ConsoleCapture console;
    size_t mark = pg_->mark();
    rt_->ingester->ingest(draw(1, 2, "1 2 3 4 5"), "cqssc_official", "2");
    ASSERT_TRUE(pg_->exec("ALTER TABLE data_moved RENAME TO data", "ruvo"));
    std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "dataIn()96:ERROR #42P01 relation \"data\" does not exist (addr=\"" + pg_->address() + "\")");
    // The store's statements only: no lookup or repair of its own.
    EXPECT_EQ(pg_->statementTexts(mark, kUser),
              (std::vector<std::string>{"BEGIN", selectStatement(draw(1, 2, "1 2 3 4 5")), "ROLLBACK"}));
    EXPECT_EQ(testing::redisCommand(redis_->port(), {"exists", "caiji_1_2"})->integer, 0);
  }
  // COMMIT refused (a deferred check fails at commit): no rollback, no
  // announcement.
  {
    ASSERT_TRUE(
        pg_->exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$BEGIN RAISE EXCEPTION 'refused at commit'; END$$;"
                  "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON data "
                  "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()",
                  "ruvo"));
    ConsoleCapture console;
    size_t mark = pg_->mark();
    rt_->ingester->ingest(draw(1, 3, "1 2 3 4 5"), "cqssc_official", "3");
    ASSERT_TRUE(pg_->exec("DROP TRIGGER refuse_at_commit ON data; DROP FUNCTION refuse()", "ruvo"));
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"dataIn()103:ERROR #P0001 refused at commit (addr=\"" + pg_->address() + "\")"});
    std::vector<std::string> texts = pg_->statementTexts(mark, kUser);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "COMMIT");
    EXPECT_TRUE(companion_.requests().empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(testing::redisCommand(redis_->port(), {"exists", "caiji_1_3"})->integer, 0);
  }
}

TEST_F(IngestTest, UniqueConstraintRaceStoresOneRow) {
  // Both calls select before either inserts: a table lock held by the test
  // lets the selects through and holds both inserts back.
  std::thread holder([&] {
    auto held = pg_->exec("BEGIN; LOCK TABLE data IN SHARE ROW EXCLUSIVE MODE; SELECT pg_sleep(1); COMMIT", "ruvo");
    EXPECT_TRUE(held) << held.error().message;
  });
  std::this_thread::sleep_for(200ms);
  ConsoleCapture console;
  std::thread a([&] { rt_->ingester->ingest(draw(4, 170807042, "3 0 8 8 1"), "tjssc_stats", "3 0 8 8 1"); });
  std::thread b([&] { rt_->ingester->ingest(draw(4, 170807042, "3 0 8 8 1"), "tjssc_stats", "3,0,8,8,1"); });
  a.join();
  b.join();
  holder.join();
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(companion_.requests().size(), 1u);
  EXPECT_EQ(console.linesWith(" 成功入库： ").size(), 1u);
  std::vector<std::string> aborted = console.linesWith("dataIn()96:ERROR #25P02 ");
  EXPECT_EQ(aborted.size(), 1u) << console.text();
}

TEST_F(IngestTest, PoolTimeoutPrintsTheErrorAndReleasesTheLock) {
  std::vector<PgTx> held;
  for (int i = 0; i < 20; ++i) {
    Result<PgTx> tx = rt_->postgres->begin();
    ASSERT_TRUE(tx) << tx.error().message;
    held.push_back(std::move(*tx));
  }
  ConsoleCapture console;
  auto start = std::chrono::steady_clock::now();
  rt_->ingester->ingest(draw(9, 640123, "10 03 07 01 05 08 02 09 04 06"), "pk10_official",
                        "10 03 07 01 05 08 02 09 04 06");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 6000ms);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"pg: connection pool timeout"});
  EXPECT_EQ(testing::redisCommand(redis_->port(), {"exists", "caiji_9_10 03 07 01 05 08 02 09 04 06"})->integer, 0);
  for (PgTx& tx : held) tx.rollback();
}

TEST_F(IngestTest, Md5UserStoresToo) {
  std::unique_ptr<Runtime> rt = runtimeFor("collector_md5");
  ConsoleCapture console;
  rt->ingester->ingest(draw(7, 170807042, "1 2 3 4 5"), "xzssc_official", "1 2 3 4 5");
  EXPECT_EQ(console.linesWith("来源： xzssc_official").size(), 1u) << console.text();
  EXPECT_EQ(rows().size(), 1u);
}

// The notice of a stored draw that the companion does not answer holds no
// thread: the task that stored the draw ends, and the notice waits on the
// fetch loop, counted as a live task, with its lock still held. Once it
// fails, the rest follows as before: the failure line, the pause, the
// retry queue, and only then the lock's release.
TEST_F(IngestTest, ANoticeTheCompanionNeverAnswersHoldsNoThread) {
  testing::Backlog hung;
  ASSERT_GT(hung.port(), 0);
  std::unique_ptr<Runtime> rt =
      testing::makeTestRuntime(runtimeOptions("http://127.0.0.1:" + std::to_string(hung.port())));
  ASSERT_TRUE(fetchPage(companion_.baseUrl() + "/warm"));  // the fetch loop runs from here on
  RedisMonitor monitor(redis_->port());
  ASSERT_TRUE(monitor.start());
  ConsoleCapture console;
  const auto busyThreads = [] { return testing::threadsOfThisProcess() - static_cast<long>(idleTaskThreads()); };
  const long busyBefore = busyThreads();

  constexpr int kDraws = 12;
  for (int i = 0; i < kDraws; ++i) {
    const int64_t issue = 170807100 + i;
    ASSERT_TRUE(startTask("tjssc_stats", [&rt, issue] {
      rt->ingester->start(draw(4, issue, "3 0 8 8 1"), "tjssc_stats", std::to_string(issue));
    }));
  }
  EXPECT_TRUE(testing::waitUntil([] { return loopTransfers() >= kDraws; }, 20s)) << loopTransfers();
  // The tasks that stored the draws have ended; their threads wait idle.
  EXPECT_TRUE(testing::waitUntil([&] { return busyThreads() <= busyBefore + 1; }, 10s))
      << busyThreads() << " busy threads, " << busyBefore << " before";
  EXPECT_GE(liveTasks(), static_cast<size_t>(kDraws));
  EXPECT_EQ(rows("type = 4").size(), static_cast<size_t>(kDraws));
  EXPECT_EQ(console.linesWith("来源： tjssc_stats").size(), static_cast<size_t>(kDraws));
  EXPECT_TRUE(console.linesWith("done() 22: ").empty()) << console.text();
  size_t releases = 0;
  for (const auto& args : argsOf(monitor.commands())) releases += args[0] == "del" ? 1 : 0;
  EXPECT_EQ(releases, 0u);

  hung.close();  // resets every notice: each attempt fails
  EXPECT_TRUE(waitForNoLiveTasks(30s));
  EXPECT_EQ(console.linesWith("done() 22: ").size(), static_cast<size_t>(kDraws)) << console.text();
  EXPECT_EQ(rt->notices->size(), static_cast<size_t>(kDraws));
  EXPECT_TRUE(console.linesWith(" 成功入库： ").empty());
  // The monitor's stream may lag the commands, and the pool's connections
  // add a "select" each: the releases are waited for by name.
  ASSERT_TRUE(monitor.waitFor(
      [](const std::vector<testing::MonitoredCommand>& seen) {
        size_t dels = 0;
        for (const testing::MonitoredCommand& c : seen) dels += !c.args.empty() && c.args[0] == "del" ? 1 : 0;
        return dels >= static_cast<size_t>(kDraws);
      },
      10s));
  std::vector<std::vector<std::string>> commands = argsOf(monitor.commands());
  for (int i = 0; i < kDraws; ++i) {
    const std::vector<std::string> lock{"set", "caiji_4_" + std::to_string(170807100 + i), "", "ex", "1", "nx"};
    const std::vector<std::string> release{"del", lock[1]};
    const auto taken = std::find(commands.begin(), commands.end(), lock);
    EXPECT_NE(taken, commands.end()) << lock[1];
    EXPECT_NE(std::find(taken, commands.end(), release), commands.end()) << lock[1];
  }
}

// A primary and its synchronous standby for the binary, and the suite's
// Redis; every test starts with the standby streaming and an empty table.
// A store runs in a thread of its own while the test takes the standby
// away and brings it back (from the test's thread: servers belong to the
// thread that starts them).
class IngestCommitInDoubt : public testing::SuiteServerTest {
 protected:
  IngestCommitInDoubt() : SuiteServerTest(testing::SuiteNeeds::kRedis) {}

  static void SetUpTestSuite() {
    primary_ = new PgServer(testing::durablePgOptions());
    standby_ = new PgServer(testing::durablePgOptions());
    ASSERT_TRUE(testing::startPrimaryWithStandby(*primary_, *standby_));
    ASSERT_TRUE(primary_->createResultsDatabase("ruvo", SCHEMA_FILE, kUser, kPassword));
  }
  static void TearDownTestSuite() {
    delete standby_;
    delete primary_;
    standby_ = primary_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp());
    ASSERT_NE(primary_, nullptr);
    if (!standby_->running()) {
      ASSERT_TRUE(standby_->start());
    }
    ASSERT_TRUE(primary_->requireSynchronousStandby(testing::kPgStandbyName));
    ASSERT_TRUE(primary_->exec("TRUNCATE data; REVOKE pg_monitor FROM " + std::string(kUser), "ruvo"));
    ASSERT_TRUE(companion_.start());
    companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200, .body = "ok"}; });
  }

  // A runtime on the primary alone, or on both servers.
  std::unique_ptr<Runtime> runtimeOn(bool listStandby) const {
    testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
    options.pgPort = primary_->port();
    if (listStandby) options.morePgPorts = {standby_->port()};
    options.dbUser = kUser;
    options.dbPassword = kPassword;
    options.pollInterval = 1000ms;
    return testing::makeTestRuntime(options);
  }

  // Stops the standby, so that every commit on the primary waits for it,
  // and starts the store of game 7's draw `issue`; `done` once it returns.
  static std::thread storeWhileTheStandbyIsAway(const Runtime& rt, int64_t issue, std::atomic<bool>& done) {
    standby_->stop();
    return std::thread([&rt, issue, &done] {
      DrawRecord record;
      record.game = 7;
      record.issue = issue;
      record.numbers = "1 2 3 4 5";
      record.time = now();
      rt.ingester->ingest(record, "xzssc_official", "1 2 3 4 5");
      done = true;
    });
  }

  static int64_t rowsOf(const PgServer& server, int64_t issue) {
    auto count = server.exec("SELECT count(*) FROM data WHERE type = 7 AND issue = " + std::to_string(issue), "ruvo");
    return count ? std::stoll(count->at(0).at(0).value_or("-1")) : -1;
  }

  static PgServer* primary_;
  static PgServer* standby_;
  HttpServer companion_;
};

PgServer* IngestCommitInDoubt::primary_ = nullptr;
PgServer* IngestCommitInDoubt::standby_ = nullptr;

// A COMMIT whose answer never came: the primary waits for its synchronous
// standby, which is down, and the statement times out. The row becomes
// visible once the standby is back; the lookup that follows the COMMIT
// finds it with the insert's own id, and the draw is announced as if the
// COMMIT had answered. An error reply to COMMIT, by contrast, is taken at
// its word (DatabaseFailures: no lookup).
TEST_F(IngestCommitInDoubt, AnInsertWhoseCommitTimedOutIsAnnouncedOnceItsRowShows) {
  std::unique_ptr<Runtime> rt = runtimeOn(false);
  ConsoleCapture console;
  const size_t mark = primary_->mark();
  std::atomic<bool> done{false};
  std::thread store = storeWhileTheStandbyIsAway(*rt, 261219074, done);
  // The COMMIT times out (3 s), then the lookups find no row while the
  // standby is away; it comes back well within the limit.
  EXPECT_TRUE(testing::waitUntil([&] { return !console.lines().empty(); }, 10s, 50ms));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(companion_.requests().empty());
  ASSERT_TRUE(standby_->start());
  ASSERT_TRUE(testing::waitUntil([&] { return done.load(); }, 20s, 50ms));
  store.join();

  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "dataIn()103:read tcp " + primary_->address() + ": i/o timeout");
  EXPECT_EQ(lines[1], "来源： xzssc_official");
  EXPECT_TRUE(RE2::PartialMatch(lines[2], R"(  成功入库： \t 7 261219074 \t\t 1 2 3 4 5$)")) << lines[2];
  const std::vector<testing::HttpRequest> notices = companion_.requests();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].target, "/dataInNotice/7/261219074");
  EXPECT_EQ(rowsOf(*primary_, 261219074), 1);
  // After the COMMIT, lookups only: each a BEGIN, the store's SELECT and a
  // ROLLBACK, and no second INSERT.
  const std::vector<std::string> texts = primary_->statementTexts(mark, kUser);
  const auto commit = std::find(texts.begin(), texts.end(), "COMMIT");
  ASSERT_NE(commit, texts.end());
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("INSERT"); }), 1);
  EXPECT_GE(std::count(commit, texts.end(), "BEGIN"), 1);
  EXPECT_EQ(texts.back(), "ROLLBACK");
}

// Both servers listed, under synchronous replication: a COMMIT times out
// waiting for the stopped standby, and its wait is then cancelled (here by
// the test's superuser), so the row shows on the primary though the
// standby never had it, and a failover now would take it back. No notice
// goes out while the standby lacks the row; once it is back and has it
// within the settle window, the draw is announced as if the COMMIT had
// answered. Otherwise the row is left for the requeue, which finds it
// stored and unannounced: so too for a role that cannot see the
// standbys' positions (no pg_monitor), whatever they are.
TEST_F(IngestCommitInDoubt, ARowOnlyThePrimaryHasIsNotAnnouncedUntilItsStandbyHasIt) {
  std::unique_ptr<Runtime> rt = runtimeOn(true);

  const struct {
    const char* name;
    bool monitor;     // the role is granted pg_monitor
    bool backInTime;  // the standby starts again while the COMMIT is settled
    bool announced;
  } cases[] = {
      {"the standby back within the settle window", true, true, true},
      {"the standby away for the whole window", true, false, false},
      {"a role that cannot see the standbys", false, true, false},
  };
  int64_t issue = 261219100;
  bool monitoring = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++issue;
    if (c.monitor != monitoring) {
      ASSERT_TRUE(primary_->exec(std::string(c.monitor ? "GRANT pg_monitor TO " : "REVOKE pg_monitor FROM ") + kUser));
      monitoring = c.monitor;
    }
    companion_.clearRequests();
    ConsoleCapture console;
    std::atomic<bool> done{false};
    std::thread store = storeWhileTheStandbyIsAway(*rt, issue, done);
    EXPECT_TRUE(testing::waitUntil([&] { return !console.lines().empty(); }, 10s, 50ms));
    // The COMMIT timed out; its backend still waits for the standby.
    auto cancelled = primary_->exec(
        std::string(
            "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep' AND usename = '") +
        kUser + "'");
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_EQ(*cancelled, (std::vector<testing::PgRow>{{"t"}}));
    EXPECT_TRUE(testing::waitUntil([&] { return rowsOf(*primary_, issue) == 1; }, 5s, 50ms))
        << "the row shows on the primary";
    std::this_thread::sleep_for(1500ms);  // the lookups find it meanwhile
    EXPECT_TRUE(companion_.requests().empty()) << "announced while only the primary has it";
    if (c.backInTime) {
      ASSERT_TRUE(standby_->start());
    }
    ASSERT_TRUE(testing::waitUntil([&] { return done.load(); }, 20s, 50ms));
    store.join();
    if (!c.backInTime) {
      ASSERT_TRUE(standby_->start());
    }
    ASSERT_TRUE(primary_->requireSynchronousStandby(testing::kPgStandbyName));

    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), c.announced ? 3u : 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "dataIn()103:read tcp " + primary_->address() + ": i/o timeout");
    const std::vector<testing::HttpRequest> notices = companion_.requests();
    if (c.announced) {
      EXPECT_EQ(lines[1], "来源： xzssc_official");
      EXPECT_TRUE(RE2::PartialMatch(lines[2], "  成功入库： \\t 7 " + std::to_string(issue) + " \\t\\t 1 2 3 4 5$"))
          << lines[2];
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].target, "/dataInNotice/7/" + std::to_string(issue));
    } else {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(rt->notices->size(), 0u);
    }
    // Once streaming again, the standby has the row: it is stored once.
    EXPECT_TRUE(testing::waitUntil([&] { return rowsOf(*standby_, issue) == 1; }, 10s, 100ms));
  }
}

}  // namespace
}  // namespace collector

/*
 * Checks how a companion's status reply for one game leads to fetches from that game's sources.
 * The first two tests call the decoder and the source lookup directly; the others run the whole
 * query against a local HTTP server that plays the companion. A second local server stands in for
 * the sources' sites, and a replaced parse step records which source ran and with which period. A
 * test sets the companion's answer, starts the query, waits until the tasks have ended and only
 * then takes the recorded runs, which a mutex guards because they are written from other threads.
 * Console lines are compared as well, since they are how the query reports its failures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/console.h"
#include "base/task.h"
#include "collect/status_query.h"
#include "support/console_capture.h"
#include "support/ports.h"
#include "support/redis_server.h"
#include "support/suite_server_test.h"
#include "support/test_runtime.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::HttpResponse;
using testing::HttpServer;
using testing::RedisMonitor;

// Missing fields and nulls leave zero or empty values, so "{}" and a bare null decode without
// error. Key names match in any case, and a repeated key takes its last value: "Type":2 followed
// by "type":4 gives game 4. Numbers must be written as plain integers within int64_t, so 1e3 is
// refused although its value is whole, and so is 9223372036854775808, one above the maximum.
// Anything but white space after the value is an error.
TEST(DecodeOpenInfo, Cases) {
  struct Case {
    const char* body;
    bool ok;
    GameStatus expected;
  } cases[] = {
      {R"({"type":1,"last_period":170807050,"last_open":"1,2,3,4,5","current_period":170807051,
           "current_period_status":"open","timeleft":30})",
       true,
       {1, 170807050, "1,2,3,4,5", 170807051, "open", 30}},
      {R"({"type":7,"last_period":40,"last_open":null})", true, {7, 40, "", 0, "", 0}},
      {" \n\t null \r\n", true, {}},
      {"{}", true, {}},
      {R"({"Type":9,"LAST_PERIOD":640123,"Last_Open":"","extra":[1,{"x":2}]})", true, {9, 640123, "", 0, "", 0}},
      {R"({"Type":2,"type":4})", true, {4, 0, "", 0, "", 0}},
      {R"({"type":-9223372036854775808,"timeleft":9223372036854775807})", true, {INT64_MIN, 0, "", 0, "", INT64_MAX}},
      {R"({"type":1,"last_period":"170807050"})", false, {}},
      {R"({"type":1,"timeleft":1.5})", false, {}},
      {R"({"type":1,"timeleft":1e3})", false, {}},
      {R"({"type":1,"timeleft":9223372036854775808})", false, {}},
      {R"({"type":1,"timeleft":-9223372036854775809})", false, {}},
      {R"({"type":1,"last_open":5})", false, {}},
      {R"({"current_period_status":true})", false, {}},
      {R"({"type":1} x)", false, {}},
      {R"({"type":1}{})", false, {}},
      {"[]", false, {}},
      {"\"text\"", false, {}},
      {"", false, {}},
      {"<html><body>500 Internal Server Error</body></html>", false, {}},
  };
  for (const Case& c : cases) {
    Result<GameStatus> info = decodeGameStatus(c.body);
    ASSERT_EQ(info.has_value(), c.ok) << c.body;
    if (!c.ok) {
      // A failed decode holds an error and no value, so the loop must go on to the next case
      // before the field checks read through info.
      EXPECT_FALSE(info.error().message.empty());
      continue;
    }
    EXPECT_EQ(info->game, c.expected.game) << c.body;
    EXPECT_EQ(info->lastPeriod, c.expected.lastPeriod) << c.body;
    EXPECT_EQ(info->lastOpen, c.expected.lastOpen) << c.body;
    EXPECT_EQ(info->currentPeriod, c.expected.currentPeriod) << c.body;
    EXPECT_EQ(info->currentPeriodStatus, c.expected.currentPeriodStatus) << c.body;
    EXPECT_EQ(info->timeLeft, c.expected.timeLeft) << c.body;
  }
}

// The labels are compared as a list, so the order of a game's rows counts: for game 1 the portal
// comes before the official site. A type without rows, zero and negative ones included, gives an
// empty list and no error.
TEST(SourcesFor, TableRowsInStartOrder) {
  struct Case {
    int64_t type;
    std::vector<std::string> labels;
  } cases[] = {
      {1, {"cqssc_portal", "cqssc_official"}},
      {4, {"tjssc_stats"}},
      {7, {"xzssc_official"}},
      {9, {"pk10_official"}},
      {0, {}},
      {5, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> labels;
    for (const Source* source : sourcesFor(c.type, sourceTable())) {
      labels.emplace_back(source->label);
      EXPECT_EQ(source->gameType, c.type);
    }
    EXPECT_EQ(labels, c.labels) << c.type;
  }
}

// One source run as the recording table saw it: which row, and the period
// text it was given (its address shows whether runs share one text).
struct AdapterRun {
  std::string adapter;
  std::string period;
  // Only compared with another run's pointer and not read through, because the text it points to
  // may be gone once the run has ended.
  const char* periodData;
};

// The binary's Redis, empty for every test; no database.
class StatusQueryTest : public testing::SuiteServerTest {
 protected:
  StatusQueryTest() : SuiteServerTest(testing::SuiteNeeds::kRedis) {}

  void SetUp() override {
    // A fatal failure in the base class's SetUp returns only from that function; this wrapper
    // makes it end this one too, before anything uses a server that did not start.
    ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp());
    ASSERT_TRUE(companion_.start());
    rt_ = runtime(companion_.baseUrl());
    // The shipped rows, pointed at a page server, with a parse step that
    // records the run and finds nothing.
    ASSERT_TRUE(sources_.start());
    for (Source source : sourceTable()) {
      // Each label's host is overridden with the local page server, so a run that starts makes its
      // request there and not to the real site.
      rt_->settings.sourceHosts[std::string(source.label)] = "127.0.0.1:" + std::to_string(sources_.port());
      // The label is copied into a string owned by the lambda, because the source itself is moved
      // into the runtime's list below and the parse step runs long after this loop.
      source.parse = [this, label = std::string(source.label)](std::string_view, std::string_view period) -> Parsed {
        std::lock_guard<std::mutex> lock(mu_);
        runs_.push_back({label, std::string(period), period.data()});
        return NoDraw{};
      };
      rt_->sources.push_back(std::move(source));
    }
  }

  // The route is named after the game asked for, while the type in the body may be another one. A
  // second call for the same game replaces the earlier answer, which lets one test go through
  // several replies.
  void answer(const std::string& gameId, int status, const std::string& body) {
    companion_.route("/apiMyself/" + gameId, HttpResponse{.status = status, .body = body});
  }

  // Runs one status task to its end and then waits for the adapters it
  // started (they are tasks of their own).
  std::vector<AdapterRun> runStatus(const std::string& gameId) {
    rt_->statusQuery->ask(gameId);
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(testing::waitForTasks(5s));
    std::lock_guard<std::mutex> lock(mu_);
    // The exchange leaves the list empty, so the next call in the same test returns only its own
    // runs.
    return std::exchange(runs_, {});
  }

  HttpServer companion_;
  HttpServer sources_;
  std::unique_ptr<Runtime> rt_;
  std::mutex mu_;
  std::vector<AdapterRun> runs_;
};

// An empty last_open means that the draw of last_period still lacks its result, and that is the
// period handed to the adapters: 40 in the first reply, not the current period 41.
TEST_F(StatusQueryTest, PendingDrawStartsTheGamesAdapters) {
  ConsoleCapture console;
  answer("7", 200, R"({"type":7,"last_period":40,"last_open":"","current_period":41})");
  std::vector<AdapterRun> runs = runStatus("7");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].adapter, "xzssc_official");
  EXPECT_EQ(runs[0].period, "40");

  // Game 1: both adapters, one shared period text.
  answer("1", 200, R"({"type":1,"last_period":170807050,"last_open":""})");
  runs = runStatus("1");
  ASSERT_EQ(runs.size(), 2u);
  // The two adapters may finish in either order, so their names are compared as a set.
  std::set<std::string> names{runs[0].adapter, runs[1].adapter};
  EXPECT_EQ(names, (std::set<std::string>{"cqssc_portal", "cqssc_official"}));
  // Equal addresses prove that both runs look at one and the same string; two copies with equal
  // text would pass a comparison of contents.
  EXPECT_EQ(runs[0].periodData, runs[1].periodData);
  EXPECT_EQ(runs[0].period, "170807050");

  // The reply's type rules, not the game id asked for; a 404 with JSON is
  // acted upon like a 200.
  answer("9", 404, R"({"type":4,"last_period":170807042,"last_open":""})");
  runs = runStatus("9");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].adapter, "tjssc_stats");
  EXPECT_EQ(console.lines(), std::vector<std::string>{});
}

TEST_F(StatusQueryTest, NothingStartedWhenResultKnownOrCached) {
  RedisMonitor monitor(redis_->port());
  // The monitor must be running before the first query, or commands sent earlier would be missing
  // from its record.
  ASSERT_TRUE(monitor.start());
  ConsoleCapture console;

  // A non-empty last_open, even a single space: no Redis query at all.
  answer("7", 200, R"({"type":7,"last_period":40,"last_open":" "})");
  EXPECT_TRUE(runStatus("7").empty());

  // Cached: the key is asked for and nothing starts.
  ASSERT_TRUE(testing::redisCommand(redis_->port(), {"set", "Client_7_41", "1 2 3 4 5"}));
  answer("7", 200, R"({"type":7,"last_period":41,"last_open":""})");
  EXPECT_TRUE(runStatus("7").empty());
  EXPECT_TRUE(console.lines().empty());

  // The monitor receives the commands on its own connection, possibly after the query has ended,
  // so the test waits for the expected one before it goes through the record.
  ASSERT_TRUE(monitor.waitFor(
      [](const auto& commands) {
        for (const auto& c : commands)
          if (c.args == std::vector<std::string>{"exists", "Client_7_41"}) return true;
        return false;
      },
      5s));
  // A query for period 40 would show up here as an exists command with another key, which is how
  // the first half of the test is checked.
  for (const auto& c : monitor.commands()) {
    if (c.args.empty() || c.args[0] != "exists") continue;
    EXPECT_EQ(c.args, (std::vector<std::string>{"exists", "Client_7_41"}));
    EXPECT_EQ(c.db, 1);
  }
}

// Type 5 has no sources, and null and "{}" both decode to type 0, which has none either. Each of
// the three replies prints one line and starts nothing.
TEST_F(StatusQueryTest, UnknownTypesPrintDefault) {
  ConsoleCapture console;
  answer("4", 200, R"({"type":5,"last_period":3,"last_open":""})");
  EXPECT_TRUE(runStatus("4").empty());
  answer("4", 200, "null");
  EXPECT_TRUE(runStatus("4").empty());
  answer("4", 200, "{}");
  EXPECT_TRUE(runStatus("4").empty());
  EXPECT_EQ(console.lines(), std::vector<std::string>(3, "checkIsGot():default"));
}

// The tag tells which step failed. A body that arrives whole but does not decode gives 61, and a
// body that cannot be read to its end gives 50, be it cut off after 10 bytes or not valid gzip.
// The status 500 is not the cause in the first case: a 404 with usable JSON is acted upon
// elsewhere in these tests.
TEST_F(StatusQueryTest, FailuresPrintOneTaggedLine) {
  struct Case {
    HttpResponse response;
    std::string tag;
  } cases[] = {
      {{.status = 500, .body = "<html><body>Internal Server Error</body></html>"}, "getCron()61: "},
      {{.status = 200, .body = R"({"type":1,"last_period":"170807050","last_open":""})"}, "getCron()61: "},
      {{.status = 200, .body = R"({"type":1,"last_period":1,"last_open":"","timeleft":2.5})"}, "getCron()61: "},
      {{.status = 200, .body = R"({"type":1,"last_period":1,"last_open":""} trailing)"}, "getCron()61: "},
      {{.status = 200, .body = R"({"type":1,"last_period":1,"last_open":""})", .closeAfterBodyBytes = 10},
       "getCron()50: "},
      {{.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = "not gzip at all"}, "getCron()50: "},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the lines of the earlier cases out of the count.
    ConsoleCapture console;
    companion_.route("/apiMyself/1", c.response);
    EXPECT_TRUE(runStatus("1").empty()) << c.response.body;
    std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 1u) << c.response.body;
    EXPECT_EQ(lines[0].rfind(c.tag, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), c.tag.size()) << "the error text follows the tag";
  }
}

TEST_F(StatusQueryTest, CompanionDownPrintsTheFetchError) {
  // A separate runtime is pointed at a port where nothing listens, so the connection itself fails
  // and the line carries the third tag, 43.
  std::unique_ptr<Runtime> rt = runtime("http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()));
  ConsoleCapture console;
  rt->statusQuery->ask("9");
  std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("getCron()43: ", 0), 0u) << lines[0];
}

// The suite's Redis itself goes down; the next test's reset brings it back.
TEST_F(StatusQueryTest, RedisDownStillDispatchesSilently) {
  redis_->stop();
  ConsoleCapture console;
  answer("9", 200, R"({"type":9,"last_period":640123,"last_open":""})");
  std::vector<AdapterRun> runs = runStatus("9");
  // A cache that cannot be asked counts as one without the result, so the adapter runs all the
  // same and no line is printed.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].adapter, "pk10_official");
  EXPECT_EQ(runs[0].period, "640123");
  EXPECT_TRUE(console.lines().empty());
}

// The status query of a tick, started on the fetch loop, does what ask
// does: the same runs, with one shared period text, and the same lines; and
// while it waits for the companion it counts as a live task.
TEST_F(StatusQueryTest, StartedOnTheFetchLoopItDispatchesAsAskDoes) {
  ConsoleCapture console;
  answer("1", 200, R"({"type":1,"last_period":170807050,"last_open":""})");
  rt_->statusQuery->start("1");
  EXPECT_TRUE(testing::waitForTasks(5s));
  std::vector<AdapterRun> runs;
  {
    // runStatus cannot be used here because it goes through ask, so the runs are taken from the
    // list in the same way by hand.
    std::lock_guard<std::mutex> lock(mu_);
    runs = std::exchange(runs_, {});
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ((std::set<std::string>{runs[0].adapter, runs[1].adapter}),
            (std::set<std::string>{"cqssc_portal", "cqssc_official"}));
  EXPECT_EQ(runs[0].periodData, runs[1].periodData);
  EXPECT_EQ(runs[0].period, "170807050");
  EXPECT_EQ(console.lines(), std::vector<std::string>{});

  companion_.route("/apiMyself/4", HttpResponse{.status = 500, .body = "<html>down</html>"});
  rt_->statusQuery->start("4");
  EXPECT_TRUE(testing::waitForTasks(5s));
  // One capture spans the whole test. The first query printed nothing, so this is the failure's
  // line alone, and the null reply further down brings the total to two.
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0].rfind("getCron()61: ", 0), 0u) << console.lines()[0];

  // The delay holds the reply back long enough for the query to be still waiting when the live
  // tasks are counted.
  companion_.route("/apiMyself/7", HttpResponse{.status = 200, .body = "null", .delay = 500ms});
  rt_->statusQuery->start("7");
  EXPECT_GE(liveTasks(), 1u) << "a query under way is waited for";
  EXPECT_TRUE(testing::waitForTasks(5s));
  EXPECT_EQ(console.lines().size(), 2u);
}

}  // namespace
}  // namespace collector

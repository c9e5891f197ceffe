// The source run's checks before the store, against a real PostgreSQL, a
// real Redis and in-process pages: a text that cannot be a result is
// refused, and game 1's two sources are held against each other, with the
// agreement off (the first stores, a difference is reported) and on
// (nothing stored until they agree, or until one has shown it alone for
// the wait).

#include "collect/source_run.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collect/runtime.h"
#include "observe/prometheus_text.h"
#include "observe/status_page.h"
#include "sources/source_table.h"
#include "support/console_capture.h"
#include "support/fixtures.h"
#include "support/pg_server.h"
#include "support/ports.h"
#include "support/redis_server.h"
#include "support/suite_server_test.h"
#include "support/test_runtime.h"
#include "support/wait.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::fixture;
using testing::HttpResponse;
using testing::HttpServer;

const char* const kUser = testing::SuiteServers::kUser;
const char* const kDraw = "170807050";

const Source& sourceNamed(std::string_view label) {
  for (const Source& source : sourceTable())
    if (source.label == label) return source;
  ADD_FAILURE() << "no source " << label;
  return sourceTable().front();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The pages of game 1's sources for the draw kDraw.
std::string portalPage(const std::string& numbersJson) {
  return std::string(R"({"awardNumberInfoList":[{"period":")") + kDraw + R"(","winningNumber":")" + numbersJson +
         R"("}],"status":"ok"})";
}
std::string officialPage(const std::string& numbers) {
  return std::string("<ul><li>") + kDraw + "</li><li class=\"openli2\">" + numbers + "</li><li>12:30</li></ul>";
}
std::string pk10Page(const std::string& tail) { return std::string(21000, ' ') + tail; }

// The binary's PostgreSQL and Redis; every test starts from an empty table
// and an empty Redis, with a page server per source.
class SourceRunTest : public testing::SuiteServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp());
    ASSERT_TRUE(companion_.start());
    companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "ok"}; });
    companion_.route("/apiMyself/1",
                     HttpResponse{.body = std::string(R"({"type":1,"last_period":)") + kDraw + R"(,"last_open":""})"});
    for (const Source& source : sourceTable()) {
      auto server = std::make_unique<HttpServer>();
      ASSERT_TRUE(server->start());
      pages_[std::string(source.label)] = std::move(server);
    }
  }

  // Within a test: an empty table and an empty Redis, no requests.
  void clear() {
    ASSERT_TRUE(pg_->exec("TRUNCATE data", "ruvo"));
    ASSERT_TRUE(testing::redisCommand(redis_->port(), {"flushall"}));
    companion_.clearRequests();
  }

  // A runtime whose sources are the shipped rows, each pointed at its page
  // server.
  std::unique_ptr<Runtime> runtime(bool agree = false, std::chrono::seconds wait = 600s) {
    testing::TestRuntimeOptions options = runtimeOptions(companion_.baseUrl());
    options.pollInterval = 1000ms;
    options.game1Agree = agree;
    options.game1AgreeWait = wait;
    std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
    for (const Source& source : sourceTable()) {
      rt->settings.sourceHosts[std::string(source.label)] =
          "127.0.0.1:" + std::to_string(pages_[std::string(source.label)]->port());
      rt->sources.push_back(source);
    }
    return rt;
  }

  void show(const std::string& label, const std::string& body) {
    const Source& source = sourceNamed(label);
    pages_[label]->clearRoutes();
    pages_[label]->route(std::string(source.path), HttpResponse{.body = body});
  }

  // One run of a source, to its end, in this thread.
  static void run(const Runtime& rt, const std::string& label, int64_t game, const std::string& period) {
    rt.sourceRunner->run(sourceNamed(label), game, std::make_shared<const std::string>(period));
  }

  // One status query of game 1 and the source runs it starts.
  static void tick(const Runtime& rt) {
    rt.statusQuery->ask("1");
    EXPECT_TRUE(testing::waitForTasks(20s));
  }

  std::vector<std::vector<std::optional<std::string>>> rows() const {
    auto result = pg_->exec("SELECT type, issue, data FROM data ORDER BY id", "ruvo");
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : std::vector<std::vector<std::optional<std::string>>>{};
  }

  std::vector<std::string> notices() const {
    std::vector<std::string> targets;
    for (const testing::HttpRequest& request : companion_.requests())
      if (request.path.starts_with("/dataInNotice/")) targets.push_back(request.target);
    return targets;
  }

  static int64_t cached(const std::string& key) {
    auto reply = testing::redisCommand(redis_->port(), {"exists", key});
    EXPECT_TRUE(reply);
    return reply ? reply->integer : -1;
  }

  HttpServer companion_;
  std::map<std::string, std::unique_ptr<HttpServer>> pages_;
};

// Each source showing, for the draw asked for, a text that cannot be a
// result of its game: one line, counted and kept for the page; nothing
// stored, announced or cached, not even the ingest lock taken. The next
// run, once the page is right, stores the draw.
TEST_F(SourceRunTest, TextsThatCannotBeAResultAreRefusedAndAskedForAgain) {
  const std::string pk10Tail = fixture("pk10_tail.html");
  const struct {
    const char* label;
    int64_t game;
    const char* period;
    std::string badPage;
    std::string line;  // the refused line
    std::string goodPage;
    std::string stored;
  } cases[] = {
      {"cqssc_portal", 1, kDraw, portalPage("-,-,-,-,-"),
       R"(result refused: cqssc_portal 1 170807050 "-,-,-,-,-" (not five digits 0-9, "," between two))",
       portalPage("0,3,9,1,7"), "0,3,9,1,7"},
      {"cqssc_portal", 1, kDraw, portalPage("待开奖"),
       R"(result refused: cqssc_portal 1 170807050 "待开奖" (not five digits 0-9, "," between two))",
       portalPage("0,3,9,1,7"), "0,3,9,1,7"},
      {"cqssc_portal", 1, kDraw, portalPage(R"(-,-\n-,-,\u001b[2J)"),
       R"(result refused: cqssc_portal 1 170807050 "-,-\n-,-,\x1b[2J" (not five digits 0-9, "," between two))",
       portalPage("0,3,9,1,7"), "0,3,9,1,7"},
      {"cqssc_portal", 1, kDraw, portalPage("0,3,9,1,7,2"),
       R"(result refused: cqssc_portal 1 170807050 "0,3,9,1,7,2" (not five digits 0-9, "," between two))",
       portalPage("0,3,9,1,7"), "0,3,9,1,7"},
      {"cqssc_portal", 1, kDraw, portalPage("<b onmouseover=alert(document.cookie)>0,3,9,1,7</b>"),
       R"(result refused: cqssc_portal 1 170807050 "<b onmouseover=alert(document.cookie)>0,3,9,1,7</b>" )"
       R"((not five digits 0-9, "," between two))",
       portalPage("0,3,9,1,7"), "0,3,9,1,7"},
      {"cqssc_portal", 1, kDraw, portalPage("0,39,1,7"),
       R"(result refused: cqssc_portal 1 170807050 "0,39,1,7" (not five digits 0-9, "," between two))",
       portalPage("0,3,9,1,7"), "0,3,9,1,7"},
      {"cqssc_portal", 1, kDraw, portalPage("0 3 9 1 7"),
       R"(result refused: cqssc_portal 1 170807050 "0 3 9 1 7" (not five digits 0-9, "," between two))",
       portalPage("0,3,9,1,7"), "0,3,9,1,7"},
      {"cqssc_official", 1, kDraw, officialPage("0,3,9,1,,"),
       R"(result refused: cqssc_official 1 170807050 "0 3 9 1  " (not five digits 0-9, " " between two))",
       officialPage("0,3,9,1,7"), "0 3 9 1 7"},
      {"cqssc_official", 1, kDraw, officialPage("0,39,1,7,"),
       R"(result refused: cqssc_official 1 170807050 "0 39 1 7 " (not five digits 0-9, " " between two))",
       officialPage("0,3,9,1,7"), "0 3 9 1 7"},
      {"tjssc_stats", 4, kDraw, replaced(fixture("tjssc_stats.html"), "3,0,8,8,1", "3,0,8,8,,"),
       R"(result refused: tjssc_stats 4 170807050 "3 0 8 8  " (not five digits 0-9, " " between two))",
       fixture("tjssc_stats.html"), "3 0 8 8 1"},
      {"tjssc_stats", 4, kDraw, replaced(fixture("tjssc_stats.html"), "3,0,8,8,1", "30,8,8,1,"),
       R"(result refused: tjssc_stats 4 170807050 "30 8 8 1 " (not five digits 0-9, " " between two))",
       fixture("tjssc_stats.html"), "3 0 8 8 1"},
      {"xzssc_official", 7, "170807042", replaced(fixture("xzssc_official.html"), "3 5 7 9 1", "3 5 7 9  "),
       R"(result refused: xzssc_official 7 170807042 "3 5 7 9  " (not five digits 0-9, " " between two))",
       fixture("xzssc_official.html"), "3 5 7 9 1"},
      {"xzssc_official", 7, "170807042", replaced(fixture("xzssc_official.html"), "3 5 7 9 1", " 35 7 9 1"),
       R"(result refused: xzssc_official 7 170807042 " 35 7 9 1" (not five digits 0-9, " " between two))",
       fixture("xzssc_official.html"), "3 5 7 9 1"},
      {"pk10_official", 9, "631234",
       pk10Page(replaced(pk10Tail, R"(<li class="ball">10</li>)", R"(<li class="ball">03</li>)")),
       R"(result refused: pk10_official 9 631234 "03 03 07 01 05 08 02 09 04 06" )"
       R"((not ten two-digit numbers 01 to 10, each once, " " between two))",
       pk10Page(pk10Tail), "10 03 07 01 05 08 02 09 04 06"},
      {"pk10_official", 9, "631234",
       pk10Page(replaced(pk10Tail, R"(<li class="ball">10</li>)", R"(<li class="ball">11</li>)")),
       R"(result refused: pk10_official 9 631234 "11 03 07 01 05 08 02 09 04 06" )"
       R"((not ten two-digit numbers 01 to 10, each once, " " between two))",
       pk10Page(pk10Tail), "10 03 07 01 05 08 02 09 04 06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    clear();
    std::unique_ptr<Runtime> rt = runtime();
    testing::RedisMonitor monitor(redis_->port());
    ASSERT_TRUE(monitor.start());
    ConsoleCapture console;
    const size_t mark = pg_->mark();

    show(c.label, c.badPage);
    run(*rt, c.label, c.game, c.period);
    EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
    EXPECT_TRUE(pg_->statementTexts(mark, kUser).empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(notices().empty());
    const size_t slot = rt->metrics->sourceSlot(c.label);
    EXPECT_EQ(rt->metrics->sources()[slot].refused, 1u);
    const std::vector<RecentError> errors = rt->metrics->recentErrors(slot);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, c.line);
    EXPECT_NE(statusPage(*rt->metrics, readingsOf(*rt)).find(htmlEscape(errors[0].text)), std::string::npos);

    // The next period asks again and finds the right text.
    show(c.label, c.goodPage);
    run(*rt, c.label, c.game, c.period);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][2], c.stored);
    EXPECT_EQ(notices().size(), 1u);
    // The first Redis command after the connection's select is the good
    // run's lock: the refused run sent none.
    ASSERT_TRUE(monitor.waitForCount(2, 5s));
    std::vector<std::string> first;
    for (const testing::MonitoredCommand& command : monitor.commands()) {
      if (!command.args.empty() && command.args[0] != "select") {
        first = command.args;
        break;
      }
    }
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], "set");
    EXPECT_EQ(first.back(), "nx");
    EXPECT_EQ(rt->metrics->sources()[slot].refused, 1u);
    EXPECT_NE(prometheusText(*rt->metrics, readingsOf(*rt))
                  .find("draw_collector_results_refused_total{source=\"" + std::string(c.label) + "\"} 1\n"),
              std::string::npos);
  }
}

// A source that answers 302 to the companion's notice URL: the redirect
// is refused, no request reaches the companion, and the refusal has its
// line, its count and its place among the source's errors. The same source
// moving within its own host is followed as before and its draw stored.
TEST_F(SourceRunTest, RedirectToTheCompanionIsRefusedAndWithinItsHostFollowed) {
  const std::string pk10Tail = fixture("pk10_tail.html");
  const std::string label = "pk10_official";
  const Source& source = sourceNamed(label);
  const std::string notice = companion_.baseUrl() + "/dataInNotice/4/999999";
  std::unique_ptr<Runtime> rt = runtime();
  const size_t slot = rt->metrics->sourceSlot(label);
  const struct {
    std::string location;
    std::string shown;  // the target as the line shows it
    const char* reason;
  } cases[] = {
      {notice, notice, "a protected endpoint"},
      // A control byte from the source reaches neither the console nor the
      // page raw.
      {notice + "\x1b[2J", notice + "\\x1b[2J", "not a URL"},
  };
  uint64_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ConsoleCapture console;
    pages_[label]->clearRoutes();
    pages_[label]->clearRequests();
    pages_[label]->route(std::string(source.path), HttpResponse{.status = 302, .headers = {{"Location", c.location}}});
    run(*rt, label, 9, "631234");
    EXPECT_EQ(pages_[label]->requests().size(), 3u) << "three attempts, each refused";
    EXPECT_EQ(companion_.connectionsAccepted(), 0u);
    EXPECT_TRUE(notices().empty());
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string refused = label + " " + c.shown + " (" + c.reason + ")";
    EXPECT_EQ(lines[0], "redirect refused: " + refused);
    EXPECT_TRUE(lines[1].starts_with("pk10_official 22: redirect to " + c.shown + " refused")) << lines[1];
    EXPECT_EQ(rt->metrics->sources()[slot].redirectsRefused, ++count);
    EXPECT_NE(
        prometheusText(*rt->metrics, readingsOf(*rt))
            .find("draw_collector_redirects_refused_total{source=\"pk10_official\"} " + std::to_string(count) + "\n"),
        std::string::npos);
    const std::vector<RecentError> errors = rt->metrics->recentErrors(slot);
    ASSERT_EQ(errors.size(), count);
    EXPECT_EQ(errors[0].text, "redirect refused: " + refused);
    EXPECT_NE(statusPage(*rt->metrics, readingsOf(*rt)).find(htmlEscape(errors[0].text)), std::string::npos);
  }

  // The source moves within its host: followed, and the draw stored.
  pages_[label]->clearRoutes();
  pages_[label]->route(std::string(source.path), HttpResponse{.status = 301, .headers = {{"Location", "/moved"}}});
  pages_[label]->route("/moved", HttpResponse{.body = pk10Page(pk10Tail)});
  run(*rt, label, 9, "631234");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(rt->metrics->sources()[slot].redirectsRefused, count);
}

// Both sources show the same digits, in their own forms: one row, one
// notice, nothing more said, with the agreement off or on.
TEST_F(SourceRunTest, Game1SourcesThatAgreeStoreOnceAndSayNothingMore) {
  for (bool agree : {false, true}) {
    SCOPED_TRACE(agree ? "agreement on" : "agreement off");
    clear();
    std::unique_ptr<Runtime> rt = runtime(agree);
    ConsoleCapture console;
    show("cqssc_portal", portalPage("0,3,9,1,7"));
    show("cqssc_official", officialPage("0,3,9,1,7"));
    tick(*rt);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u) << console.text();
    EXPECT_TRUE(stored[0][2] == "0,3,9,1,7" || stored[0][2] == "0 3 9 1 7") << *stored[0][2];
    EXPECT_EQ(notices(), std::vector<std::string>{"/dataInNotice/1/170807050"});
    EXPECT_EQ(cached("Client_1_170807050"), 1);
    EXPECT_EQ(console.linesWith("来源： ").size(), 1u) << console.text();
    EXPECT_TRUE(console.linesWith("results differ:").empty()) << console.text();
    EXPECT_TRUE(console.linesWith("result unconfirmed:").empty()) << console.text();
    EXPECT_EQ(rt->metrics->games().front().disagreements, 0u);
  }
}

// A text of another form with the same digits is no result: "0,39,1,7"
// (four numbers) is refused outright, never held against the other
// source's "0,3,9,1,7" as the same result. With the agreement on nothing
// is stored until the portal shows a result; with it off the operator's
// result is stored alone.
TEST_F(SourceRunTest, Game1TextWithTheSameDigitsInAnotherFormIsRefusedNotAgreedWith) {
  const std::string refused =
      R"(result refused: cqssc_portal 1 170807050 "0,39,1,7" (not five digits 0-9, "," between two))";
  {
    SCOPED_TRACE("agreement on");
    std::unique_ptr<Runtime> rt = runtime(true);
    ConsoleCapture console;
    show("cqssc_portal", portalPage("0,39,1,7"));
    show("cqssc_official", officialPage("0,3,9,1,7"));
    tick(*rt);
    tick(*rt);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(cached("Client_1_170807050"), 0);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{refused, refused})) << console.text();
    EXPECT_EQ(rt->metrics->games().front().disagreements, 0u);

    show("cqssc_portal", portalPage("0,3,9,1,7"));
    tick(*rt);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u) << console.text();
    EXPECT_TRUE(stored[0][2] == "0,3,9,1,7" || stored[0][2] == "0 3 9 1 7") << *stored[0][2];
    EXPECT_EQ(notices(), std::vector<std::string>{"/dataInNotice/1/170807050"});
    EXPECT_TRUE(console.linesWith("results differ:").empty()) << console.text();
    EXPECT_TRUE(console.linesWith("result unconfirmed:").empty()) << console.text();
  }
  {
    SCOPED_TRACE("agreement off");
    clear();
    std::unique_ptr<Runtime> rt = runtime(false);
    ConsoleCapture console;
    show("cqssc_portal", portalPage("0,39,1,7"));
    show("cqssc_official", officialPage("0,3,9,1,7"));
    tick(*rt);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u) << console.text();
    EXPECT_EQ(stored[0][2], "0 3 9 1 7");
    EXPECT_EQ(console.linesWith("result refused:"), std::vector<std::string>{refused}) << console.text();
    EXPECT_EQ(console.linesWith("来源： cqssc_official").size(), 1u) << console.text();
    EXPECT_TRUE(console.linesWith("results differ:").empty()) << console.text();
  }
}

// Agreement off: the first source stores its text, as always; the second
// finds the row with other digits and says so in one line, counted and on
// the status page. The row, the notice and the cache stay the first's.
TEST_F(SourceRunTest, Game1SourcesThatDifferWithAgreementOffStoreTheFirstThenSayItOnce) {
  std::unique_ptr<Runtime> rt = runtime();
  ConsoleCapture console;
  show("cqssc_portal", portalPage("0,3,9,1,7"));
  show("cqssc_official", officialPage("0,3,9,1,8"));
  run(*rt, "cqssc_portal", 1, kDraw);
  ASSERT_EQ(rows().size(), 1u);
  const size_t mark = pg_->mark();
  run(*rt, "cqssc_official", 1, kDraw);

  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 3u) << console.text();
  EXPECT_EQ(lines[0], "来源： cqssc_portal");
  EXPECT_NE(lines[1].find(" 成功入库： "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], R"(results differ: 1 170807050 stored "0,3,9,1,7", cqssc_official shows "0 3 9 1 8"; )"
                      R"(the stored row is left as it is)");
  // The second source only read the row.
  const std::vector<std::string> statements = pg_->statementTexts(mark, kUser);
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0], "BEGIN");
  EXPECT_EQ(statements[1].rfind("SELECT ", 0), 0u);
  EXPECT_EQ(statements[2], "COMMIT");
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][2], "0,3,9,1,7");
  EXPECT_EQ(notices().size(), 1u);
  auto cache = testing::redisCommand(redis_->port(), {"get", "Client_1_170807050"});
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->text, "0,3,9,1,7");

  EXPECT_EQ(rt->metrics->games().front().disagreements, 1u);
  EXPECT_NE(prometheusText(*rt->metrics, readingsOf(*rt)).find("draw_collector_results_differ_total{game=\"1\"} 1\n"),
            std::string::npos);
  const std::string page = statusPage(*rt->metrics, readingsOf(*rt));
  EXPECT_NE(page.find("<h2>Results that differ</h2>"), std::string::npos);
  EXPECT_NE(page.find("<td>the stored row</td><td class=\"stale\">0,3,9,1,7</td><td>cqssc_official</td>"
                      "<td class=\"stale\">0 3 9 1 8</td>"),
            std::string::npos)
      << page;
  // The draw still pending (its notice slow, say), the next period finds
  // the same difference: it was said once.
  run(*rt, "cqssc_official", 1, kDraw);
  EXPECT_EQ(console.lines().size(), 3u) << console.text();
  EXPECT_EQ(rt->metrics->games().front().disagreements, 1u);
}

// Agreement on: while the sources differ nothing is stored and the line
// comes once for the draw, however often it is asked for; once they agree
// the draw is stored.
TEST_F(SourceRunTest, Game1SourcesThatDifferWithAgreementOnStoreNothingUntilTheyAgree) {
  std::unique_ptr<Runtime> rt = runtime(true);
  ConsoleCapture console;
  show("cqssc_portal", portalPage("0,3,9,1,7"));
  show("cqssc_official", officialPage("0,3,9,1,8"));
  for (int i = 0; i < 3; ++i) tick(*rt);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(cached("Client_1_170807050"), 0);
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 1u) << console.text();
  const RE2 differ(R"(results differ: 1 170807050 (cqssc_portal shows "0,3,9,1,7", cqssc_official shows "0 3 9 1 8")"
                   R"(|cqssc_official shows "0 3 9 1 8", cqssc_portal shows "0,3,9,1,7"); nothing stored)");
  EXPECT_TRUE(RE2::FullMatch(lines[0], differ)) << lines[0];
  EXPECT_EQ(rt->metrics->games().front().disagreements, 1u);
  EXPECT_EQ(rt->metrics->disagreements().size(), 1u);

  show("cqssc_official", officialPage("0,3,9,1,7"));
  tick(*rt);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u) << console.text();
  EXPECT_TRUE(stored[0][2] == "0,3,9,1,7" || stored[0][2] == "0 3 9 1 7") << *stored[0][2];
  EXPECT_EQ(notices(), std::vector<std::string>{"/dataInNotice/1/170807050"});
  EXPECT_EQ(console.linesWith("results differ:").size(), 1u) << console.text();
  EXPECT_TRUE(console.linesWith("result unconfirmed:").empty()) << console.text();
}

// Agreement on, the official page down: the portal's draw waits for the
// other source, then, after the wait, is stored from the portal alone with
// a warning line.
TEST_F(SourceRunTest, Game1WithOneSourceDownAndAgreementOnIsStoredAfterTheWait) {
  constexpr auto kWait = 2s;
  std::unique_ptr<Runtime> rt = runtime(true, kWait);
  rt->settings.sourceHosts["cqssc_official"] = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  ConsoleCapture console;
  show("cqssc_portal", portalPage("0,3,9,1,7"));
  const auto start = std::chrono::steady_clock::now();
  tick(*rt);
  tick(*rt);
  const auto beforeTheWait = std::chrono::steady_clock::now() - start;
  ASSERT_LT(beforeTheWait, kWait) << "the machine is too slow for this test's wait";
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(console.linesWith("95: ").size(), 2u) << console.text();

  std::this_thread::sleep_until(start + kWait + 200ms);
  tick(*rt);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u) << console.text();
  EXPECT_EQ(stored[0][2], "0,3,9,1,7");
  EXPECT_EQ(notices(), std::vector<std::string>{"/dataInNotice/1/170807050"});
  const std::vector<std::string> unconfirmed = console.linesWith("result unconfirmed:");
  ASSERT_EQ(unconfirmed.size(), 1u) << console.text();
  EXPECT_EQ(unconfirmed[0], R"(result unconfirmed: 1 170807050 no other source showed it for 2 s; storing "0,3,9,1,7" )"
                            R"(from cqssc_portal alone)");
  EXPECT_EQ(console.linesWith("来源： cqssc_portal").size(), 1u) << console.text();
  EXPECT_TRUE(console.linesWith("results differ:").empty()) << console.text();
  EXPECT_EQ(rt->metrics->games().front().unconfirmed, 1u);
  EXPECT_NE(
      prometheusText(*rt->metrics, readingsOf(*rt)).find("draw_collector_results_unconfirmed_total{game=\"1\"} 1\n"),
      std::string::npos);
}

// A run started on the fetch loop ends as a run in this thread does: a
// refused redirect's two lines (printed on the loop, in the same order), and
// a page that shows the draw stored and announced once.
TEST_F(SourceRunTest, StartedOnTheFetchLoopItEndsAsARunDoes) {
  const std::string label = "pk10_official";
  const Source& source = sourceNamed(label);
  std::unique_ptr<Runtime> rt = runtime();
  const std::string notice = companion_.baseUrl() + "/dataInNotice/4/999999";
  {
    ConsoleCapture console;
    pages_[label]->route(std::string(source.path), HttpResponse{.status = 302, .headers = {{"Location", notice}}});
    rt->sourceRunner->start(source, 9, std::make_shared<const std::string>("631234"));
    EXPECT_TRUE(testing::waitForTasks(20s));
    EXPECT_EQ(pages_[label]->requests().size(), 3u);
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "redirect refused: " + label + " " + notice + " (a protected endpoint)");
    EXPECT_TRUE(lines[1].starts_with("pk10_official 22: redirect to " + notice + " refused")) << lines[1];
  }
  pages_[label]->clearRoutes();
  pages_[label]->route(std::string(source.path), HttpResponse{.body = pk10Page(fixture("pk10_tail.html"))});
  rt->sourceRunner->start(source, 9, std::make_shared<const std::string>("631234"));
  EXPECT_TRUE(testing::waitForTasks(20s));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(companion_.connectionsAccepted(), 1u) << "the notice alone";
}

}  // namespace
}  // namespace collector

// End to end, one game at a time: the companion reports a pending draw, the
// real adapters fetch it from an in-process source, and it is stored once
// in a real PostgreSQL, announced, and cached in a real Redis.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "collect/status_query.h"
#include "sources/source_table.h"
#include "support/console_capture.h"
#include "support/fixtures.h"
#include "support/pg_server.h"
#include "support/redis_server.h"
#include "support/suite_server_test.h"
#include "support/test_runtime.h"
#include "support/wait.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::HttpResponse;
using testing::HttpServer;

using testing::fixture;

struct Game {
  std::string id;
  std::string status;                                       // the companion's reply
  std::vector<std::pair<std::string, HttpResponse>> pages;  // path → page of the source
  int64_t issue;
  std::vector<std::string> numbers;  // what may be stored (game 1: either adapter's form)
  std::vector<std::string> labels;   // the source lines that may appear
  size_t sourceRequests;             // fetches one dispatch makes
};

// The binary's PostgreSQL with the results table and its Redis, both
// empty for every test.
class Collect : public testing::SuiteServerTest {
 protected:
  // A runtime pointed at these servers and at `companion`.
  std::unique_ptr<Runtime> runtimeFor(const HttpServer& companion) const { return runtime(companion.baseUrl()); }
};

TEST_F(Collect, EveryGameEndToEnd) {
  std::string pk10Page = std::string(21000, ' ') + fixture("pk10_tail.html");
  Game games[] = {
      {"1",
       R"({"type":1,"last_period":170807050,"last_open":"","current_period":170807051})",
       {{"/Game/GetNum.aspx", {.body = fixture("cqssc_official.html")}},
        {"/award/getAwardNumberInfo.html",
         {.headers = {{"Content-Type", "application/json"}}, .body = fixture("cqssc_portal_good.json")}}},
       170807050,
       {"0 3 9 1 7", "0,3,9,1,7"},
       {"来源： cqssc_official", "来源： cqssc_portal"},
       2},
      {"4",
       R"({"type":4,"last_period":170807050,"last_open":""})",
       {{"/", {.headers = {{"Content-Encoding", "gzip"}}, .body = testing::gzipBytes(fixture("tjssc_stats.html"))}}},
       170807050,
       {"3 0 8 8 1"},
       {"来源： tjssc_stats"},
       1},
      {"7",
       R"({"type":7,"last_period":170807042,"last_open":""})",
       {{"/game/sscOpenDetail", {.body = fixture("xzssc_official.html")}}},
       170807042,
       {"3 5 7 9 1"},
       {"来源： xzssc_official"},
       1},
      {"9",
       R"({"type":9,"last_period":631234,"last_open":""})",
       {{"/", {.body = pk10Page}}},
       631234,
       {"10 03 07 01 05 08 02 09 04 06"},
       {"来源： pk10_official"},
       1},
  };

  for (const Game& game : games) {
    SCOPED_TRACE("game " + game.id);
    HttpServer companion, source;
    ASSERT_TRUE(companion.start());
    ASSERT_TRUE(source.start());
    companion.route("/apiMyself/" + game.id, HttpResponse{.body = game.status});
    companion.setHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "ok"}; });
    for (const auto& [path, page] : game.pages) source.route(path, page);

    std::unique_ptr<Runtime> rt = runtimeFor(companion);
    rt->sources = sourceTable();
    for (auto& [label, host] : rt->settings.sourceHosts) host = "127.0.0.1:" + std::to_string(source.port());

    ConsoleCapture console;
    rt->statusQuery->ask(game.id);
    ASSERT_TRUE(testing::waitUntil([&] { return !console.linesWith(" 成功入库： ").empty(); }, 10s)) << console.text();
    ASSERT_TRUE(source.waitForRequests(game.sourceRequests, 10s));
    ASSERT_TRUE(testing::waitForTasks(10s));  // game 1: the other adapter has finished too

    auto rows = pg_->exec("SELECT type, issue, data FROM data WHERE type=" + game.id, "ruvo");
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][1], std::to_string(game.issue));
    std::string stored = (*rows)[0][2].value_or("");
    EXPECT_NE(std::find(game.numbers.begin(), game.numbers.end(), stored), game.numbers.end()) << stored;

    std::vector<std::string> sourceLines = console.linesWith("来源：");
    ASSERT_EQ(sourceLines.size(), 1u) << console.text();
    EXPECT_NE(std::find(game.labels.begin(), game.labels.end(), sourceLines[0]), game.labels.end());
    // Besides the two lines of the store, only lock waits (game 1's second
    // adapter) may appear.
    size_t others = 0;
    for (const std::string& line : console.lines())
      if (!line.starts_with("redisClient.HSetNX boo == false,  ")) ++others;
    EXPECT_EQ(others, 2u) << console.text();

    std::vector<std::string> notices;
    for (const auto& request : companion.requests())
      if (request.path.starts_with("/dataInNotice/")) notices.push_back(request.target);
    EXPECT_EQ(notices, std::vector<std::string>{"/dataInNotice/" + game.id + "/" + std::to_string(game.issue)});

    auto cached =
        testing::redisCommand(redis_->port(), {"get", "Client_" + game.id + "_" + std::to_string(game.issue)});
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->text, stored);

    // The next tick finds the cache entry and fetches nothing.
    source.clearRequests();
    rt->statusQuery->ask(game.id);
    ASSERT_TRUE(testing::waitForTasks(10s));
    EXPECT_TRUE(source.requests().empty());
  }
}

// The portal lists a draw before its numbers are out: that entry is no
// result. Nothing is stored, silently, and the draw is stored with its
// numbers once they appear.
TEST_F(Collect, DrawListedWithoutNumbersIsStoredOnceTheyAppear) {
  HttpServer companion, portal;
  ASSERT_TRUE(companion.start());
  ASSERT_TRUE(portal.start());
  companion.route("/apiMyself/1", HttpResponse{.body = R"({"type":1,"last_period":170807050,"last_open":""})"});
  companion.setHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "ok"}; });

  std::unique_ptr<Runtime> rt = runtimeFor(companion);
  for (const Source& source : sourceTable()) {
    if (source.label == "cqssc_portal") rt->sources.push_back(source);
  }
  rt->settings.sourceHosts["cqssc_portal"] = "127.0.0.1:" + std::to_string(portal.port());

  ConsoleCapture console;
  for (const char* blank : {"", " ", R"( \t )"}) {  // JSON text: the last is a space, a tab, a space
    SCOPED_TRACE(std::string("numbers \"") + blank + "\"");
    portal.route(
        "/award/getAwardNumberInfo.html",
        HttpResponse{.body = std::string(R"({"awardNumberInfoList":[{"period":"170807050","winningNumber":")") + blank +
                             R"("}]})"});
    portal.clearRequests();
    rt->statusQuery->ask("1");
    ASSERT_TRUE(portal.waitForRequests(1, 10s));
    ASSERT_TRUE(testing::waitForTasks(10s));
    EXPECT_TRUE(pg_->exec("SELECT 1 FROM data", "ruvo")->empty());
    EXPECT_TRUE(console.lines().empty()) << console.text();
  }

  portal.route("/award/getAwardNumberInfo.html",
               HttpResponse{.body = R"({"awardNumberInfoList":[{"period":"170807050","winningNumber":"0,3,9,1,7"}]})"});
  rt->statusQuery->ask("1");
  ASSERT_TRUE(testing::waitUntil([&] { return !console.linesWith(" 成功入库： ").empty(); }, 10s)) << console.text();
  ASSERT_TRUE(testing::waitForTasks(10s));
  auto rows = pg_->exec("SELECT type, issue, data FROM data", "ruvo");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][2], "0,3,9,1,7");
}

}  // namespace
}  // namespace collector

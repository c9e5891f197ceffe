// The metrics endpoint over real HTTP: what it serves and how, that it
// listens where it is told and nowhere else, and that the counters move as
// a draw is collected against real Redis and PostgreSQL servers.
#include "observe/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "app/init.h"
#include "base/clock.h"
#include "collect/status_query.h"
#include "sources/source_table.h"
#include "support/console_capture.h"
#include "support/fixtures.h"
#include "support/metrics_endpoint.h"
#include "support/pg_server.h"
#include "support/redis_server.h"
#include "support/source_settings.h"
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

using testing::fixture;

// Sends `request` as it is over a new connection to `host`:`port` and
// returns everything the server answered before it closed, or "" when the
// connection was refused.
std::string rawExchange(const char* host, int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &addr.sin_addr);
  std::string answer;
  // A refused connection skips the whole exchange and leaves answer empty, which is how the tests
  // recognise a port nobody listens on.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The limit applies to each read. Without it, a server that kept the connection open would
    // hang the test.
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char chunk[4096];
    // Ends when the server closes (0) or when a read fails or times out (-1); what had arrived by
    // then is still returned. Requests should therefore ask for the connection to be closed, or
    // the call waits out the timeout.
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// The value of the sample written exactly as `series`, or -1 when absent.
double sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  // The space after the name makes the match exact: a series "x_total" does not pick up a line
  // that begins "x_total_more". Labels have to be given in the order in which they are exposed.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  // Tells a missing series from one that is present with the value 0, so a check against 0 also
  // proves that the series is exposed.
  return -1;
}

using testing::httpGet;
using testing::ServedRuntime;

// A runtime pointed nowhere, served on a free loopback port.
ServedRuntime serve(const testing::TestRuntimeOptions& options = {}) {
  ServedRuntime served = testing::serveMetrics(options);
  // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_NE(served.port, 0) << "the metrics server did not start";
  return served;
}

TEST(MetricsServer, ServesTheExpositionThePageAndNothingElse) {
  ServedRuntime served = serve();
  const testing::HttpGot metrics = httpGet(served.port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("# TYPE draw_collector_draws_stored_total counter\n"), std::string::npos);
  const testing::HttpGot page = httpGet(served.port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>"));
  // Paths are compared whole, so a trailing slash already makes this an unknown page.
  EXPECT_EQ(httpGet(served.port, "/metrics/").status, 404);
  EXPECT_EQ(httpGet(served.port, "/favicon.ico").status, 404);

  const std::string post =
      rawExchange("127.0.0.1", served.port,
                  "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405 ")) << post;
  EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos) << post;
  const std::string head =
      rawExchange("127.0.0.1", served.port, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_NE(head.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"), std::string::npos)
      << head;
  // The answer ends with the blank line that closes the headers, so no byte of the page follows.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body for HEAD";

  // A scraper keeps its connection: two requests on one, the second asking
  // to close.
  const std::string twice =
      rawExchange("127.0.0.1", served.port,
                  "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(twice.starts_with("HTTP/1.1 200 ")) << twice.substr(0, 200);
  // The first answer is plain text and the page is HTML, so the closing tag can only come from the
  // second request. HTTP/1.1 keeps a connection open unless told otherwise, which is why the first
  // request needs no header for it.
  EXPECT_NE(twice.find("</html>"), std::string::npos) << "the second answer came on the same connection";
}

TEST(MetricsServer, ListensOnTheGivenAddressOnly) {
  ServedRuntime served = serve();
  // An HTTP/1.0 request does not ask to keep the connection, so the read loop ends at once without
  // a Connection header.
  EXPECT_TRUE(rawExchange("127.0.0.1", served.port, "GET / HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200"));
  // 127.0.0.2 is loopback too; nothing listens there on this port.
  EXPECT_EQ(rawExchange("127.0.0.2", served.port, "GET / HTTP/1.0\r\n\r\n"), "");
}

TEST(MetricsServer, AnAddressThatCannotBeListenedOnFails) {
  ServedRuntime served = serve();  // holds its port
  const struct {
    HostPort addr;
    const char* error;
  } cases[] = {
      {{"127.0.0.1", served.port}, "Address already in use"},
      {{"no-such-host.invalid", 9100}, "cannot resolve no-such-host.invalid"},
      {{"192.0.2.1", 9100}, "Cannot assign requested address"},  // not an address of this host
      {{"::gg", 9100}, "not an IPv6 address"},
  };
  for (const auto& c : cases) {
    // A failure comes back as an error in the Result, and each case looks for the part of the
    // message that tells its cause.
    Result<std::unique_ptr<MetricsServer>> server = MetricsServer::listen(c.addr);
    ASSERT_FALSE(server) << c.addr.host;
    EXPECT_NE(server.error().message.find(c.error), std::string::npos) << server.error().message;
  }
}

TEST(MetricsServer, StoppingFreesThePort) {
  int port = 0;
  {
    // The inner block ends the life of the served runtime, and with it the server; only the port
    // number is carried out of it.
    ServedRuntime served = serve();
    port = served.port;
    EXPECT_EQ(httpGet(port, "/metrics").status, 200);
  }
  EXPECT_EQ(rawExchange("127.0.0.1", port, "GET / HTTP/1.0\r\n\r\n"), "");
  // Listening again has to work at once, although the port served a connection a moment ago.
  Result<std::unique_ptr<MetricsServer>> again = MetricsServer::listen({"127.0.0.1", port});
  EXPECT_TRUE(again) << again.error().message;
}

TEST(MetricsServer, StartUpFailsNamingTheSettingBeforePrintingAnything) {
  ServedRuntime served = serve();  // holds its port
  testing::TempDir state;
  std::map<std::string, std::string> env = {{"COLLECTOR_DB_USER", "collector"},
                                            {"COLLECTOR_STATE_DIR", state.path()},
                                            {"COLLECTOR_METRICS_ADDR", "127.0.0.1:" + std::to_string(served.port)}};
  // Added after the entries above, so a source setting of the same name would replace one of them.
  for (auto& [name, value] : testing::sourceSettings()) env[name] = value;
  // Capturing has to begin before startUp, or a line printed early would be missed and the check
  // for silence would prove nothing.
  ConsoleCapture console;
  // Settings are looked up through this function, so the test needs no change to the process
  // environment. A name missing from the map reads as unset.
  auto rt = startUp([&](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
  ASSERT_FALSE(rt);
  // The message has to open with the name of the setting, so that whoever starts the daemon knows
  // which one to change.
  EXPECT_TRUE(rt.error().message.starts_with("COLLECTOR_METRICS_ADDR: cannot listen on 127.0.0.1:"))
      << rt.error().message;
  EXPECT_NE(rt.error().message.find("Address already in use"), std::string::npos) << rt.error().message;
  EXPECT_TRUE(console.lines().empty()) << console.text();
}

// ---- Counters against the real servers ----

// The binary's PostgreSQL and Redis; every test starts from an empty
// results table, an empty Redis and a fresh registry.
class CollectMetrics : public testing::SuiteServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp());
    ASSERT_TRUE(companion.start());
    ASSERT_TRUE(source.start());
    testing::TestRuntimeOptions options = runtimeOptions(companion.baseUrl());
    // The repair's period, short: a draw that a source hands over is left
    // to the source path, so the repair adds no connection beside the
    // source run's however long the test takes.
    options.repairAfter = 200ms;
    served = serve(options);
    std::this_thread::sleep_for(300ms);
    served.rt->sources = sourceTable();
    for (auto& [label, host] : served.rt->settings.sourceHosts) host = "127.0.0.1:" + std::to_string(source.port());
  }

  // Runs one status task of `game` and everything it starts to the end.
  void collect(const std::string& game) {
    served.rt->statusQuery->ask(game);
    // The counters are read after this, so the work that was started has to be finished first.
    // Tasks still running after 15 seconds fail the test.
    ASSERT_TRUE(testing::waitForTasks(15s));
  }

  // Makes a new request each time and so sees the current value, unlike a page fetched once and
  // kept in a string.
  double metric(const std::string& series) { return sample(httpGet(served.port, "/metrics").body, series); }

  HttpServer companion, source;
  // Declared after the two HTTP servers so that it is destroyed before them: members go in reverse
  // order, and the runtime holds their addresses.
  ServedRuntime served;
};

TEST_F(CollectMetrics, CountersMoveAsADrawIsCollected) {
  // The reply names draw 170807050 with an empty last_open, and this sends the task to the
  // sources. Other paths on the companion answer "ok", which is what makes the notice count as
  // delivered.
  companion.route("/apiMyself/4", HttpResponse{.body = R"({"type":4,"last_period":170807050,"last_open":""})"});
  companion.setHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "ok"}; });
  // The page is sent compressed, so the "found" outcome below also depends on the body being
  // unpacked before it is parsed.
  source.route("/", HttpResponse{.headers = {{"Content-Encoding", "gzip"}},
                                 .body = testing::gzipBytes(fixture("tjssc_stats.html"))});
  ConsoleCapture console;
  // Whole seconds, rounded down. Together with the reading after the collection they enclose the
  // moment the draw was stored.
  const int64_t before = unixNanosNow() / 1000000000;
  collect("4");
  const int64_t after = unixNanosNow() / 1000000000;
  ASSERT_EQ(console.linesWith("来源：").size(), 1u) << console.text();

  // One page serves all the checks that follow, so the values belong to the same moment.
  const std::string text = httpGet(served.port, "/metrics").body;
  const struct {
    const char* series;
    double value;
  } cases[] = {
      {R"(draw_collector_status_queries_total{game="4",outcome="dispatched"})", 1},
      {R"(draw_collector_draws_stored_total{game="4"})", 1},
      {R"(draw_collector_draws_stored_total{game="1"})", 0},
      {R"(draw_collector_last_draw_number{game="4"})", 170807050},
      {R"(draw_collector_game_stale{game="4"})", 0},
      {R"(draw_collector_source_fetches_total{source="tjssc_stats",outcome="ok"})", 1},
      {R"(draw_collector_source_fetch_duration_seconds_count{source="tjssc_stats"})", 1},
      {R"(draw_collector_source_parses_total{source="tjssc_stats",outcome="found"})", 1},
      {R"(draw_collector_notices_sent_total{attempt="first",outcome="delivered"})", 1},
      {R"(draw_collector_notice_queue_depth)", 0},
      {R"(draw_collector_pool_connections_in_use{pool="postgresql"})", 0},
      {R"(draw_collector_pool_connections_open{pool="postgresql"})", 1},
      {R"(draw_collector_pool_timeouts_total{pool="redis"})", 0},
  };
  // Game 1 was never asked for and still has to show 0: its series exists from the start. The
  // PostgreSQL pool shows one connection open and none in use, so the connection was given back
  // but kept.
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.value) << c.series << "\n" << text;
  const double storedAt = sample(text, R"(draw_collector_last_draw_timestamp_seconds{game="4"})");
  EXPECT_GE(storedAt, before);
  EXPECT_LE(storedAt, after);
  const double pendingAge = sample(text, R"(draw_collector_pending_report_age_seconds{game="4"})");
  EXPECT_GE(pendingAge, 0);
  // The 2 seconds cover rounding and the time until the page was fetched. A run from 100.0 to
  // 102.9 gives 102 - 100 = 2 although 2.9 seconds passed.
  EXPECT_LE(pendingAge, after - before + 2);

  // The next tick finds the result cached and fetches nothing.
  collect("4");
  EXPECT_EQ(metric(R"(draw_collector_status_queries_total{game="4",outcome="cached"})"), 1);
  // Still 1 from the first collection, which shows that the cached result spared a second fetch.
  EXPECT_EQ(metric(R"(draw_collector_source_fetches_total{source="tjssc_stats",outcome="ok"})"), 1);

  // A later draw the page does not show yet: parsed as another draw.
  companion.route("/apiMyself/4", HttpResponse{.body = R"({"type":4,"last_period":170807051,"last_open":""})"});
  collect("4");
  // The page is still the one that shows 170807050 while 170807051 is wanted, so it parses well
  // but as another draw, and the stored count below stays at 1.
  EXPECT_EQ(metric(R"(draw_collector_source_parses_total{source="tjssc_stats",outcome="other_draw"})"), 1);
  EXPECT_EQ(metric(R"(draw_collector_draws_stored_total{game="4"})"), 1);
}

TEST_F(CollectMetrics, AFailedNoticeWaitsInTheQueueAndASourceErrorIsKept) {
  companion.route("/apiMyself/7", HttpResponse{.body = R"({"type":7,"last_period":170807042,"last_open":""})"});
  companion.route("/apiMyself/1", HttpResponse{.body = R"({"type":1,"last_period":170807050,"last_open":""})"});
  // Answers the paths without a route of their own. The two status routes keep working, so the
  // draw is collected and only its notice fails.
  companion.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 503, .body = "busy"}; });
  source.route("/game/sscOpenDetail", HttpResponse{.body = fixture("xzssc_official.html")});
  // HTML where the portal's JSON is expected, so the fetch succeeds and the decoding fails.
  source.route("/award/getAwardNumberInfo.html", HttpResponse{.body = "<b>maintenance</b> & back soon"});
  ConsoleCapture console;
  collect("7");
  ASSERT_EQ(console.linesWith("done() 22:").size(), 1u) << console.text();
  collect("1");  // the portal's page does not decode; the operator's page is not found

  const std::string text = httpGet(served.port, "/metrics").body;
  // The count stays at 1 after both collections: game 1 got no result from either source and so
  // had no notice to send.
  EXPECT_EQ(sample(text, R"(draw_collector_notices_sent_total{attempt="first",outcome="failed"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(draw_collector_notice_queue_depth)"), 1);
  // An absent series reads as -1, so this also checks that the age is exposed while a notice
  // waits.
  EXPECT_GE(sample(text, R"(draw_collector_notice_queue_oldest_age_seconds)"), 0);
  EXPECT_EQ(sample(text, R"(draw_collector_last_draw_number{game="7"})"), 170807042);
  EXPECT_EQ(sample(text, R"(draw_collector_source_parses_total{source="cqssc_portal",outcome="decode_error"})"), 1);
  // The operator's path has no route on the source server, which answers it with 404.
  EXPECT_EQ(sample(text, R"(draw_collector_source_fetches_total{source="cqssc_official",outcome="http_error"})"), 1);

  // The kept error texts are read from the registry directly, by the slot that belongs to a
  // source's label.
  const Metrics& metrics = *served.rt->metrics;
  const std::vector<RecentError> portal = metrics.recentErrors(metrics.sourceSlot("cqssc_portal"));
  ASSERT_EQ(portal.size(), 1u);
  EXPECT_TRUE(portal[0].text.starts_with("[json.exception.parse_error")) << portal[0].text;
  const std::vector<RecentError> official = metrics.recentErrors(metrics.sourceSlot("cqssc_official"));
  // One run leaves two entries here, because the 404 is recorded first and the body that came with
  // it is still examined.
  ASSERT_EQ(official.size(), 2u);  // newest first: the page's line, then its status
  EXPECT_EQ(official[0].text, "67 regexp规则错误，或数据错误！");
  EXPECT_EQ(official[1].text, "status 404");
}

}  // namespace
}  // namespace collector

// One draw end to end, against real local servers: a Redis server, a
// PostgreSQL server with the results table, and in-process HTTP servers
// playing the companion and the Tianjin statistics site. Every iteration
// is a new draw of game 4, from the status query to the notice and the
// release of the lock.
//
// daemon: the status task's body (getCron), which dispatches the adapter
//         as a task of its own; the iteration ends when no task is left.
// limit:  a minimal client on the benchmark's thread making the same round
//         trips one after another, with the same requests, commands and
//         statements, on connections it keeps where the daemon keeps them
//         too (Redis, PostgreSQL) and on a new TCP connection for every
//         HTTP request, as the daemon does.
//
// Rows: the mean time of a draw, and the median and the 90th percentile of
// the times of single draws, each side timed from the first step of the
// iteration to its last.
#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/init.h"
#include "base/allocator.h"
#include "base/clock.h"
#include "base/task.h"
#include "collect/models.h"
#include "collect/status_query.h"
#include "collect/store.h"
#include "ratio.h"
#include "sources/adapters.h"
#include "support/console_capture.h"
#include "support/pg_server.h"
#include "support/redis_server.h"
#include "support/test_runtime.h"
#include "testkit/http_server.h"

namespace collector::bench {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

constexpr double kTarget = 1.05;
constexpr double kTargetP90 = 1.10;
constexpr const char* kNumbers = "3,0,8,8,1";

// The peers of one benchmark run. Each draw asked for is one more than the
// last; the companion reports it pending and the site shows it.
struct Peers {
  testing::RedisServer redis;
  testing::PgServer pg;
  HttpServer companion;
  HttpServer site;
  std::atomic<int64_t> issue{170000000};
  std::atomic<int64_t> notices{0};

  Status start() {
    if (Status s = redis.start(); !s) return s;
    if (Status s = pg.start(); !s) return s;
    if (Status s = pg.createDatabase("ruvo"); !s) return s;
    if (Status s = pg.createUser("collector", "pw", testing::PgAuth::kMd5); !s) return s;
    if (Status s = pg.applySchema("ruvo", SCHEMA_FILE); !s) return s;
    if (Status s = pg.grantCollectorAccess("ruvo", "collector"); !s) return s;
    if (Status s = companion.start(); !s) return s;
    if (Status s = site.start(); !s) return s;
    companion.route("/apiMyself/4", [this](const HttpRequest&) {
      return HttpResponse{.body = R"({"type":4,"last_period":)" + std::to_string(issue.load()) +
                                  R"(,"last_open":"","current_period":0,"current_period_status":"selling"})"};
    });
    companion.setHandler([this](const HttpRequest&) {
      notices.fetch_add(1);
      return HttpResponse{.body = "ok"};
    });
    site.route("/", [this](const HttpRequest&) {
      const std::string shown = std::to_string(issue.load());
      return HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                          .body = "<html><body><table class=\"kj\">\n<tr><td>20" + shown +
                                  "</td><td class=\"t\">第050期 01:50</td><td>" + kNumbers +
                                  "</td></tr>\n</table></body></html>\n"};
    });
    return {};
  }
};

Peers* peers = nullptr;

std::unique_ptr<Runtime> daemonRuntime() {
  testing::TestRuntimeOptions options;
  options.companionBaseUrl = peers->companion.baseUrl();
  options.redisPort = peers->redis.port();
  options.pgPort = peers->pg.port();
  options.dbPassword = "pw";
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  rt->sources = sourceTable();
  rt->settings.sourceHosts["tjssc_stats"] = "127.0.0.1:" + std::to_string(peers->site.port());
  return rt;
}

void daemonDraws(benchmark::State& state) {
  std::unique_ptr<Runtime> rt = daemonRuntime();
  testing::ConsoleCapture console;  // the daemon's lines go to memory, not into the report
  const int64_t noticesBefore = peers->notices.load();
  int64_t draws = 0;
  IterationTimes times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    peers->issue.fetch_add(1);
    rt->statusQuery->ask("4");
    // The draw ends when its last task does. Nothing in the daemon waits
    // for that: watched from a thread asleep on a condition variable, each
    // draw would also pay for waking the watcher on another CPU (about
    // 0.3 ms on a 2-core virtual machine), so the watcher stays awake and
    // yields.
    const auto deadline = start + std::chrono::seconds(60);
    while (liveTasks() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (liveTasks() != 0) break;
    times.add(std::chrono::steady_clock::now() - start);
    ++draws;
  }
  times.report(state);
  if (peers->notices.load() - noticesBefore != draws) state.SkipWithError("not every draw was stored and announced");
}

// ---- The minimal serial client.

class MinimalClient {
 public:
  MinimalClient() : easy_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Accept-Encoding: gzip");
    redis_ = redisConnect("127.0.0.1", peers->redis.port());
    command({"select", "1"});
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(peers->pg.port()) +
                                 " user=collector password=pw dbname=ruvo sslmode=disable gssencmode=disable";
    pg_ = PQconnectdb(conninfo.c_str());
  }
  ~MinimalClient() {
    PQfinish(pg_);
    redisFree(redis_);
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }

  bool ready() const {
    return easy_ != nullptr && redis_ != nullptr && redis_->err == 0 && PQstatus(pg_) == CONNECTION_OK;
  }

  // The round trips of one draw, in the daemon's order.
  bool draw(const std::string& companion, const std::string& site) {
    std::string body = get(companion + "/apiMyself/4");
    Result<GameStatus> info = decodeGameStatus(body);
    if (!info || !info->lastOpen.empty()) return false;
    const std::string period = decimalText(info->lastPeriod);
    std::optional<RedisReply> cached = command({"exists", resultCacheKey(info->game, info->lastPeriod)});
    if (!cached || cached->integer != 0) return false;

    body = get(site + "/?" + "num=30&op=jb3");
    Parsed parsed = parseTjsscStats(body, period);
    Found* found = std::get_if<Found>(&parsed);
    if (found == nullptr) return false;
    DrawRecord record;
    record.game = info->game;
    record.time = now();
    record.numbers = found->numbers;
    record.issue = found->issue;

    const std::string lockKey = "caiji_4_" + found->lockText;
    command({"set", lockKey, "", "ex", "1", "nx"});
    bool stored = exec("BEGIN") && exec(selectStatement(record)) &&
                  exec(insertStatement(record, [](std::string_view text) { return standardTextLiteral(text); })) &&
                  exec("COMMIT");
    if (stored) {
      get(companion + "/dataInNotice/4/" + decimalText(record.issue));
      command({"set", resultCacheKey(record.game, record.issue), record.numbers, "ex", "1800"});
    }
    command({"del", lockKey});
    return stored;
  }

 private:
  // A GET as the daemon sends it, on a new connection.
  std::string get(const std::string& url) {
    std::string body;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "Mozilla/5.0 (Windows NT 6.3; x64) Chrome/37 Safari/537.36");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(
        easy_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
          static_cast<std::string*>(user)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(easy_);
    return body;
  }

  std::optional<RedisReply> command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto* reply =
        static_cast<redisReply*>(redisCommandArgv(redis_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (reply == nullptr) return std::nullopt;
    RedisReply out;
    out.integer = reply->integer;
    freeReplyObject(reply);
    return out;
  }

  bool exec(const std::string& sql) {
    PGresult* result = PQexec(pg_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }

  CURL* easy_;
  curl_slist* headers_ = nullptr;
  redisContext* redis_ = nullptr;
  PGconn* pg_ = nullptr;
};

void limitDraws(benchmark::State& state) {
  MinimalClient client;
  if (!client.ready()) {
    state.SkipWithError("the minimal client cannot connect");
    return;
  }
  const std::string companion = peers->companion.baseUrl();
  const std::string site = peers->site.baseUrl();
  IterationTimes times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    peers->issue.fetch_add(1);
    if (!client.draw(companion, site)) {
      state.SkipWithError("a draw of the minimal client failed");
      return;
    }
    times.add(std::chrono::steady_clock::now() - start);
  }
  times.report(state);
}

}  // namespace
}  // namespace collector::bench

int main(int argc, char** argv) {
  using namespace collector;
  clearPgEnvironment();
  setUpAllocator();
  fetchInit();
  bench::Peers servers;
  if (Status started = servers.start(); !started) {
    std::fprintf(stderr, "draw_bench: cannot start the servers: %s\n", started.error().message.c_str());
    return 1;
  }
  bench::peers = &servers;
  bench::Pair pair = bench::registerPair("draw", "game-4/status-to-notice", bench::Figure::kSeconds, bench::kTarget,
                                         bench::daemonDraws, bench::limitDraws);
  bench::addPercentileRow(pair, 50, 0);
  bench::addPercentileRow(pair, 90, bench::kTargetP90);
  // A draw takes milliseconds and the servers' timing wanders: every
  // repetition gets a few seconds.
  pair.daemon->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);
  pair.limit->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);
  return bench::runAll(argc, argv);
}

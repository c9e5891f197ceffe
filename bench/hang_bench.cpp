// hang-bench: what fetches that hang cost the shipped binary. The daemon
// runs against a Redis server, a PostgreSQL server and an in-process
// companion, at a short polling period, first at rest (every draw
// announced), then in one of two ways:
//
//   slow-sources    the companion reports every game's draw pending, and
//                   every source accepts the connection and never answers;
//   hung-companion  the companion accepts the status queries and never
//                   answers them;
//   hung-notices    the companion reports a new draw of game 4 pending at
//                   every query, the source shows it, and the companion
//                   accepts its completion notice and never answers.
//
// Once at least 150 fetches hang (none can end: the fetch deadline is far
// longer than the run), it reports the daemon's threads, its resident set
// beyond the one at rest per hanging fetch, and its open files beside the
// ones at rest plus a socket per hanging fetch (a few more are the pools'
// connections to Redis and PostgreSQL once draws are pending), and appends the rows to the
// file BENCH_TABLE names.
//
//   hang-bench --daemon=PATH [--period-ms=250] [--hanging=150]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "daemon_probe.h"
#include "pages.h"
#include "support/environment.h"
#include "support/pg_server.h"
#include "support/redis_server.h"
#include "support/source_settings.h"
#include "support/temp_dir.h"
#include "table.h"
#include "testkit/http_server.h"

namespace collector::bench {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using namespace std::chrono_literals;

// The limits a fetch in flight is held to.
constexpr double kMostThreads = 40;
constexpr double kMostKbPerFetch = 16;
// Longer than any run: a hanging peer never answers while we look.
constexpr auto kNever = 10min;

struct Options {
  std::string daemon;
  long periodMs = 250;
  size_t hanging = 150;
};

// kStoring is hung-notices' rest: a new draw at every query, stored and
// announced, so that the figures once notices hang count what they hold,
// not the code and the pools that storing draws needs at all.
enum class Mode { kAtRest, kPending, kHung, kStoring, kNoticesHung };

// The first draw of game 4 that hung-notices reports; one more each query.
constexpr int64_t kFirstDraw = 170900000;

struct Probe {
  long rssKb = 0;
  long anonKb = 0;
  long threads = 0;
  long files = 0;
};

Probe probe(pid_t pid) {
  return Probe{statusField(pid, "VmRSS"), statusField(pid, "RssAnon"), statusField(pid, "Threads"), openFiles(pid)};
}

struct Outcome {
  Probe atRest;
  Probe loaded;
  long hanging = 0;
  long peakThreads = 0;
};

// One scenario: the daemon at rest for a few periods, then `loaded` until
// `hanging` fetches hang at `counter`.
Result<Outcome> runScenario(const Options& options, Mode loaded, testing::RedisServer& redis, testing::PgServer& pg) {
  const Mode rest = loaded == Mode::kNoticesHung ? Mode::kStoring : Mode::kAtRest;
  std::atomic<Mode> mode{rest};
  std::atomic<long> hungQueries{0};
  std::atomic<long> hungNotices{0};
  std::atomic<int64_t> draw{kFirstDraw};
  HttpServer companion, site;
  if (Status s = companion.start(); !s) return std::unexpected(s.error());
  if (Status s = site.start(); !s) return std::unexpected(s.error());
  site.setHandler([&mode, &draw](const HttpRequest&) {
    if (mode.load() != Mode::kNoticesHung && mode.load() != Mode::kStoring) return HttpResponse{.delay = kNever};
    const sandbox::Draw shown = sandbox::countingDraw(draw.load());
    const sandbox::Page page = sandbox::tjsscStatsPage({&shown});
    return HttpResponse{.headers = {{"Content-Type", page.contentType}}, .body = page.body};
  });
  companion.setHandler([&mode, &hungQueries, &hungNotices, &draw](const HttpRequest& request) {
    const std::string game = request.path.substr(request.path.rfind('/') + 1);
    const Mode now = mode.load();
    if (now == Mode::kHung) {
      ++hungQueries;
      return HttpResponse{.delay = kNever};
    }
    if (now == Mode::kNoticesHung && request.path.starts_with("/dataInNotice/")) {
      ++hungNotices;
      return HttpResponse{.delay = kNever};
    }
    if (now == Mode::kStoring && request.path.starts_with("/dataInNotice/")) return HttpResponse{.body = "ok"};
    if ((now == Mode::kNoticesHung || now == Mode::kStoring) && game == "4") {
      return HttpResponse{.body = R"({"type":4,"last_period":)" + std::to_string(++draw) +
                                  R"(,"last_open":"","current_period":0,"current_period_status":"selling"})"};
    }
    const std::string open = now == Mode::kPending ? "" : "3,0,8,8,1";
    return HttpResponse{.body = R"({"type":)" + game + R"(,"last_period":170807050,"last_open":")" + open +
                                R"(","current_period":170807051,"current_period_status":"selling","timeleft":300})"};
  });
  testing::TempDir state;
  std::vector<std::string> env = {"COLLECTOR_STATUS_URL=" + companion.baseUrl() + "/apiMyself/",
                                  "COLLECTOR_NOTICE_URL=" + companion.baseUrl() + "/dataInNotice/",
                                  "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(redis.port()),
                                  "COLLECTOR_DB_ADDR=127.0.0.1:" + std::to_string(pg.port()),
                                  "COLLECTOR_DB_USER=collector",
                                  "COLLECTOR_DB_PASSWORD=pw",
                                  "COLLECTOR_POLL_INTERVAL_MS=" + std::to_string(options.periodMs),
                                  "COLLECTOR_STATE_DIR=" + state.path()};
  const pid_t pid = spawn(
      {options.daemon},
      testing::environmentWith(std::move(env), testing::sourceSettings("127.0.0.1:" + std::to_string(site.port()))));
  Outcome outcome;
  auto hangingNow = [&]() -> long {
    if (loaded == Mode::kNoticesHung) return hungNotices.load();
    return loaded == Mode::kHung ? hungQueries.load() : static_cast<long>(site.connectionsAccepted());
  };
  // At rest: long enough for start-up and a few ticks.
  std::this_thread::sleep_for(std::chrono::milliseconds(options.periodMs * 8) + 1s);
  outcome.atRest = probe(pid);
  mode = loaded;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (hangingNow() < static_cast<long>(options.hanging) && std::chrono::steady_clock::now() < until) {
    outcome.peakThreads = std::max(outcome.peakThreads, statusField(pid, "Threads"));
    std::this_thread::sleep_for(50ms);
  }
  // A moment for the last ones to settle into their wait.
  std::this_thread::sleep_for(500ms);
  outcome.loaded = probe(pid);
  outcome.hanging = hangingNow();
  outcome.peakThreads = std::max(outcome.peakThreads, outcome.loaded.threads);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (outcome.atRest.rssKb <= 0 || outcome.loaded.rssKb <= 0) return fail("the daemon did not run");
  if (outcome.hanging <= 0) return fail("no fetch hung");
  return outcome;
}

std::vector<TableRow> rowsOf(const std::string& scenario, const Outcome& o) {
  auto row = [&](const std::string& name, double d, double l, const std::string& unit, double target = 1.0) {
    return TableRow{"hang",
                    scenario + "/" + name,
                    d,
                    l,
                    unit,
                    l > 0 ? d / l : 0,
                    formatTarget(false, target),
                    verdict(d <= l * target)};
  };
  const double perFetch =
      static_cast<double>(o.loaded.rssKb - o.atRest.rssKb) / static_cast<double>(std::max<long>(o.hanging, 1));
  return {
      row("threads", static_cast<double>(o.peakThreads), kMostThreads, "threads"),
      row("kb-per-fetch", perFetch, kMostKbPerFetch, "KB"),
      row("open-files", static_cast<double>(o.loaded.files), static_cast<double>(o.atRest.files + o.hanging), "files",
          1.05),  // the peers' own connections, opened once a draw is pending
  };
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
    if (name == "--daemon")
      options.daemon = value;
    else if (name == "--period-ms")
      options.periodMs = std::atol(value.c_str());
    else if (name == "--hanging")
      options.hanging = static_cast<size_t>(std::atol(value.c_str()));
    else
      return false;
  }
  return !options.daemon.empty() && options.periodMs > 0 && options.hanging > 0;
}

int run(const Options& options) {
  signal(SIGPIPE, SIG_IGN);
  testing::RedisServer redis;
  testing::PgServer pg;
  for (Status started : {redis.start(), setUpResultsDatabase(pg)}) {
    if (!started) {
      std::fprintf(stderr, "hang-bench: cannot start the servers: %s\n", started.error().message.c_str());
      return 1;
    }
  }
  std::vector<TableRow> rows;
  for (const auto& [name, mode] : {std::pair{"slow-sources", Mode::kPending}, std::pair{"hung-companion", Mode::kHung},
                                   std::pair{"hung-notices", Mode::kNoticesHung}}) {
    Result<Outcome> outcome = runScenario(options, mode, redis, pg);
    if (!outcome) {
      std::fprintf(stderr, "hang-bench: %s: %s\n", name, outcome.error().message.c_str());
      return 1;
    }
    std::printf(
        "%-15s at rest: RSS %ld KB (%ld anonymous), %ld threads, %ld files; %ld fetches hanging: RSS %ld KB (%ld "
        "anonymous), %ld threads "
        "(at most %ld), %ld files\n",
        name, outcome->atRest.rssKb, outcome->atRest.anonKb, outcome->atRest.threads, outcome->atRest.files,
        outcome->hanging, outcome->loaded.rssKb, outcome->loaded.anonKb, outcome->loaded.threads, outcome->peakThreads,
        outcome->loaded.files);
    std::fflush(stdout);
    for (TableRow& row : rowsOf(name, *outcome)) rows.push_back(std::move(row));
  }
  printTable(stdout, rows);
  if (const char* file = std::getenv("BENCH_TABLE"); file != nullptr && *file != '\0') appendRows(file, rows);
  return 0;
}

}  // namespace
}  // namespace collector::bench

int main(int argc, char** argv) {
  collector::bench::Options options;
  if (!collector::bench::parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: hang-bench --daemon=PATH [--period-ms=250] [--hanging=150]\n");
    return 2;
  }
  return collector::bench::run(options);
}

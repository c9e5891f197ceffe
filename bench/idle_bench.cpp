// idle-bench: the idle footprint of the shipped binary beside a bare libcurl
// program (bare-poll) making the same status GETs at the same pace. Both
// run side by side for the same time against local servers: a Redis
// server, a PostgreSQL server with the results table (the daemon opens no
// connection while nothing is pending), and one in-process companion each
// that always reports the last draw as announced, so nothing is ever
// pending.
//
//   idle-bench --daemon=PATH --bare=PATH [--period-ms=12000]
//              [--window-seconds=60] [--windows=3]
//
// Measuring starts half a period after the start, once start-up is over,
// and runs for `windows` windows of `window-seconds` each (whole periods:
// every window holds the same number of ticks). Per window and program:
// CPU seconds per minute (the process's whole CPU clock, every thread,
// ended ones too), CPU per status query, and at the window's end (between
// two ticks) the resident set and the number of threads. The summary gives
// the median and the spread over the windows, and appends rows to the file
// BENCH_TABLE names.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "daemon_probe.h"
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

struct Options {
  std::string daemon;
  std::string bare;
  long periodMs = 12000;
  long windowSeconds = 60;
  int windows = 3;
};

// A companion whose every game has its last draw announced.
Status startCompanion(HttpServer& server) {
  if (Status started = server.start(); !started) return started;
  server.setHandler([](const HttpRequest& request) {
    const std::string game = request.path.substr(request.path.rfind('/') + 1);
    return HttpResponse{.body = R"({"type":)" + game +
                                R"(,"last_period":170807050,"last_open":"3,0,8,8,1","current_period":170807051,)"
                                R"("current_period_status":"selling","timeleft":300})"};
  });
  return {};
}

struct Window {
  double cpuPerMinute = 0;
  double cpuPerQuery = 0;  // seconds
  long queries = 0;
  double rssMb = 0;
  long threads = 0;
};

struct Program {
  std::string name;
  pid_t pid = -1;
  const HttpServer* companion = nullptr;
  std::vector<Window> windows;
  long peakThreads = 0;

  double cpuMark = 0;
  long queryMark = 0;
  void mark() {
    cpuMark = cpuSeconds(pid);
    queryMark = static_cast<long>(companion->requests().size());
  }
  void closeWindow(double seconds) {
    Window window;
    const double cpu = cpuSeconds(pid) - cpuMark;
    window.queries = static_cast<long>(companion->requests().size()) - queryMark;
    window.cpuPerMinute = cpu * 60 / seconds;
    window.cpuPerQuery = window.queries > 0 ? cpu / static_cast<double>(window.queries) : 0;
    window.rssMb = static_cast<double>(statusField(pid, "VmRSS")) / 1024;
    window.threads = statusField(pid, "Threads");
    windows.push_back(window);
  }
};

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <class Field>
std::vector<double> column(const Program& program, Field field) {
  std::vector<double> values;
  for (const Window& window : program.windows) values.push_back(static_cast<double>(field(window)));
  return values;
}

void printSummary(const Program& p) {
  auto cpu = column(p, [](const Window& w) { return w.cpuPerMinute; });
  auto query = column(p, [](const Window& w) { return w.cpuPerQuery * 1e3; });
  std::printf(
      "%-7s CPU s/min median %.4f (min %.4f, max %.4f); CPU per status query median %.3f ms; "
      "RSS %.1f MB; threads at rest %ld, at most %ld\n",
      p.name.c_str(), medianOf(cpu), *std::min_element(cpu.begin(), cpu.end()),
      *std::max_element(cpu.begin(), cpu.end()), medianOf(query), p.windows.back().rssMb, p.windows.back().threads,
      p.peakThreads);
}

std::vector<TableRow> tableRows(const Program& daemon, const Program& bare) {
  auto row = [](std::string name, double d, double l, std::string unit, std::string target, std::string verdict) {
    return TableRow{
        "idle", std::move(name), d, l, std::move(unit), l > 0 ? d / l : 0, std::move(target), std::move(verdict)};
  };
  const double daemonCpu = medianOf(column(daemon, [](const Window& w) { return w.cpuPerMinute; }));
  const double bareCpu = medianOf(column(bare, [](const Window& w) { return w.cpuPerMinute; }));
  const double daemonQuery = medianOf(column(daemon, [](const Window& w) { return w.cpuPerQuery * 1e3; }));
  const double bareQuery = medianOf(column(bare, [](const Window& w) { return w.cpuPerQuery * 1e3; }));
  const double rss = daemon.windows.back().rssMb;
  return {
      row("cpu-per-minute", daemonCpu, bareCpu, "s/min", formatTarget(false, 1.0), verdict(daemonCpu <= bareCpu)),
      row("cpu-per-minute-stretch", daemonCpu, 0.01, "s/min", "<= 0.01 s/min", verdict(daemonCpu <= 0.01)),
      row("cpu-per-status-query", daemonQuery, bareQuery, "ms", "-", "-"),
      row("rss", rss, bare.windows.back().rssMb, "MB", "<= 8 MB", verdict(rss <= 8)),
      row("threads-at-rest", static_cast<double>(daemon.windows.back().threads),
          static_cast<double>(bare.windows.back().threads), "threads", "-", "-"),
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
    else if (name == "--bare")
      options.bare = value;
    else if (name == "--period-ms")
      options.periodMs = std::atol(value.c_str());
    else if (name == "--window-seconds")
      options.windowSeconds = std::atol(value.c_str());
    else if (name == "--windows")
      options.windows = std::atoi(value.c_str());
    else
      return false;
  }
  return !options.daemon.empty() && !options.bare.empty() && options.periodMs > 0 && options.windowSeconds > 0 &&
         options.windows > 0;
}

int run(const Options& options) {
  signal(SIGPIPE, SIG_IGN);
  testing::RedisServer redis;
  testing::PgServer pg;
  HttpServer daemonCompanion, bareCompanion;
  for (Status started :
       {redis.start(), setUpResultsDatabase(pg), startCompanion(daemonCompanion), startCompanion(bareCompanion)}) {
    if (!started) {
      std::fprintf(stderr, "idle-bench: cannot start the servers: %s\n", started.error().message.c_str());
      return 1;
    }
  }
  testing::TempDir state;
  const std::string period = std::to_string(options.periodMs);
  Program daemon;
  daemon.name = "daemon";
  daemon.companion = &daemonCompanion;
  Program bare;
  bare.name = "bare";
  bare.companion = &bareCompanion;
  std::vector<std::string> daemonEnv = {"COLLECTOR_STATUS_URL=" + daemonCompanion.baseUrl() + "/apiMyself/",
                                        "COLLECTOR_NOTICE_URL=" + daemonCompanion.baseUrl() + "/dataInNotice/",
                                        "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(redis.port()),
                                        "COLLECTOR_DB_ADDR=127.0.0.1:" + std::to_string(pg.port()),
                                        "COLLECTOR_DB_USER=collector",
                                        "COLLECTOR_DB_PASSWORD=pw",
                                        "COLLECTOR_POLL_INTERVAL_MS=" + period,
                                        "COLLECTOR_STATE_DIR=" + state.path()};
  // Nothing is pending, so no source is asked; start-up still wants hosts.
  daemon.pid = spawn({options.daemon},
                     collector::testing::environmentWith(std::move(daemonEnv), collector::testing::sourceSettings()));
  bare.pid = spawn({options.bare, bareCompanion.baseUrl() + "/apiMyself/", period}, {});

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto sleepUntil = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      for (Program* p : {&daemon, &bare}) p->peakThreads = std::max(p->peakThreads, statusField(p->pid, "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  auto at = started + std::chrono::milliseconds(options.periodMs / 2);
  sleepUntil(at);
  const long windowMs = options.windowSeconds * 1000 / options.periodMs * options.periodMs;
  for (int w = 0; w < options.windows; ++w) {
    daemon.mark();
    bare.mark();
    at += std::chrono::milliseconds(windowMs);
    sleepUntil(at);
    for (Program* p : {&daemon, &bare}) {
      p->closeWindow(static_cast<double>(windowMs) / 1000);
      const Window& window = p->windows.back();
      std::printf("window %d %-7s CPU %.4f s/min, %ld status queries, %.3f ms each, RSS %.1f MB, %ld threads\n", w + 1,
                  p->name.c_str(), window.cpuPerMinute, window.queries, window.cpuPerQuery * 1e3, window.rssMb,
                  window.threads);
    }
    std::fflush(stdout);
  }
  for (Program* p : {&daemon, &bare}) {
    kill(p->pid, SIGKILL);
    waitpid(p->pid, nullptr, 0);
  }
  if (daemon.windows.back().queries == 0 || bare.windows.back().queries == 0) {
    std::fprintf(stderr, "idle-bench: a program made no status query\n");
    return 1;
  }
  printSummary(daemon);
  printSummary(bare);
  const std::vector<TableRow> rows = tableRows(daemon, bare);
  printTable(stdout, rows);
  if (const char* file = std::getenv("BENCH_TABLE"); file != nullptr && *file != '\0') appendRows(file, rows);
  return 0;
}

}  // namespace
}  // namespace collector::bench

int main(int argc, char** argv) {
  collector::bench::Options options;
  if (!collector::bench::parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: idle-bench --daemon=PATH --bare=PATH [--period-ms=12000] [--window-seconds=60] "
                 "[--windows=3]\n");
    return 2;
  }
  return collector::bench::run(options);
}

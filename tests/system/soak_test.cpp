// The shipped daemon through a long outage and hostile peers: its threads,
// memory and open descriptors must stay within bounds that its time limits
// and its polling period give, and it must still store draws afterwards.
//
// The run (SOAK_MINUTES, default 3.5: the CI form; scripts/soak.sh runs it
// longer) meets:
//   - Redis up for the first 20 s, stopped until 45 s before the end;
//   - cqssc_portal: accepts connections and never answers;
//   - cqssc_official: sends its head, then drips a byte a second;
//   - tjssc_stats: an endless chunked body of rows its pattern matches,
//     with bytes that are not UTF-8 between them;
//   - xzssc_official and pk10_official: the sandbox's real pages;
//   - the companion flapping between up (the sandbox's replies, pending
//     draws for every game), 503 and down (connections refused).
// A second, shorter run holds the daemon under a companion that never
// answers and follows its threads and descriptors: flat.
// Plain build only: under the sanitizers RSS and thread counts mean
// nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "clients/fetch.h"
#include "pages.h"
#include "sandbox.h"
#include "support/collector_process.h"
#include "support/environment.h"
#include "support/pg_server.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

// The daemon's limits in this run, and what they give.
constexpr milliseconds kPeriod = 4000ms;        // COLLECTOR_POLL_INTERVAL_MS
constexpr milliseconds kFetchTimeout = 5000ms;  // COLLECTOR_FETCH_TIMEOUT_MS
constexpr int kAttempts = 3;                    // FetchLimits, built in
constexpr milliseconds kPause = 2000ms;         // after each failed attempt
// Redis and PostgreSQL run on loopback and are either up or refuse at once:
// one Redis command takes well under kRedisCommand, one transaction under
// kTransaction. Parsing a 32 MiB page takes under kParse.
constexpr milliseconds kRedisCommand = 2000ms;
constexpr milliseconds kTransaction = 5000ms;
constexpr milliseconds kParse = 5000ms;

constexpr int64_t kRssLimitMb = 256;

// The longest a fetch can take: every attempt runs into its deadline.
constexpr milliseconds kFetchLifetime = kAttempts * (kFetchTimeout + kPause);
// A status task: its fetch, then one Redis command.
constexpr milliseconds kStatusLifetime = kFetchLifetime + kRedisCommand;
// A run of a source whose page never holds the draw: its fetch and parse.
constexpr milliseconds kFruitlessRunLifetime = kFetchLifetime + kParse;
// A run that finds the draw: its fetch and parse; the lock (a failing lock
// command is given up after a period, a held lock after a period and at
// least 10 s); the transaction; the notice fetch and its 1 s pause.
constexpr milliseconds kStoringRunLifetime = kFetchLifetime + kParse + std::max<milliseconds>(kPeriod, 10s) +
                                             kRedisCommand + kTransaction + kFetchLifetime + 1000ms;

// Tasks of one kind start at most once a period, so no more than
// ceil(lifetime / period) + 1 of them are alive at once.
constexpr int64_t alive(milliseconds lifetime) {
  return (lifetime.count() + kPeriod.count() - 1) / kPeriod.count() + 1;
}

// The main thread, the notice retry task, the two pool sweepers (Redis,
// PostgreSQL); a status task per game; a run per source (three sources
// never hold the draw, two do). Every host is an IP address, so libcurl
// starts no resolver threads. With a 4 s period and 5 s fetches: a fetch
// lives 21 s, a status task 23 s (7 alive per game), a fruitless run 26 s
// (8 alive), a storing run 65 s (18 alive): 4 + 28 + 24 + 36 = 92.
constexpr int64_t kThreadBound =
    4 + 4 * alive(kStatusLifetime) + 3 * alive(kFruitlessRunLifetime) + 2 * alive(kStoringRunLifetime);
// Standard streams, the state file and a few of the libraries' own; at most
// 20 PostgreSQL connections; per task at most a fetch's socket and the
// HTTP library's wake-up pair, and one Redis connection.
constexpr int64_t kFdBound = 16 + 20 + 4 * kThreadBound;  // 404
static_assert(kThreadBound == 92 && kFdBound == 404, "the figures stated above and in docs/testing.md");
// Every task alive now was started after this.
constexpr milliseconds kSteadyFrom = std::max(kStatusLifetime, kStoringRunLifetime);

// ---------------------------------------------------------------------------
// Peers

// Accepts connections and never answers; closes each once its client has
// gone, so that it holds nothing for long.
class SilentServer {
 public:
  SilentServer() = default;
  ~SilentServer() {
    if (thread_.joinable()) {
      char byte = 'x';
      (void)!::write(wake_[1], &byte, 1);
      thread_.join();
    }
    for (int fd : clients_) ::close(fd);
    for (int fd : {listen_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool start() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 128) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  int port() const { return port_; }
  // The connections held open now.
  size_t held() const { return held_.load(); }

 private:
  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) clients_.push_back(client);
        held_ = clients_.size();
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char discard[4096];
        if (::recv(fds[i].fd, discard, sizeof discard, 0) > 0) continue;  // the request: ignored
        ::close(fds[i].fd);
        clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
        held_ = clients_.size();
      }
    }
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::vector<int> clients_;  // the serving thread's own
  std::atomic<size_t> held_{0};
  std::thread thread_;
};

// The head at once, then one byte a second for as long as the client reads.
HttpResponse drippingPage(const HttpRequest&) {
  return HttpResponse{.headers = {{"Content-Type", "text/html"}},
                      .body = "<html>",
                      .stream = [] { return std::optional<std::string>("x"); },
                      .streamPause = 1000ms};
}

// Without end, in 64 KiB chunks: Tianjin rows that the adapter's pattern
// matches, with a byte that is not UTF-8 in each.
HttpResponse endlessRows(const HttpRequest&) {
  static const std::string chunk = [] {
    const std::string row = "<tr><td>20170807001</td>\xff<td>1,2,3,4,5</td></tr>\n";
    std::string rows;
    while (rows.size() + row.size() <= 65536) rows += row;
    std::ostringstream framed;
    framed << std::hex << rows.size() << "\r\n" << rows << "\r\n";
    return framed.str();
  }();
  return HttpResponse{.headers = {{"Content-Type", "text/html"}, {"Transfer-Encoding", "chunked"}},
                      .stream = [] { return std::optional<std::string>(chunk); }};
}

// The companion on a fixed port: in turn up (the sandbox's own replies),
// answering 503, and down (its port closed). It runs a thread of its own,
// which owns the server.
class FlappingCompanion {
 public:
  // A cycle of 29 s, which no polling period of whole seconds divides, so
  // that ticks meet every phase; down for longer than a fetch's attempts.
  static constexpr milliseconds kUp = 13000ms, kUnavailable = 6000ms, kDown = 10000ms;

  explicit FlappingCompanion(std::string sandboxBase) : sandboxBase_(std::move(sandboxBase)) {}
  ~FlappingCompanion() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool start() {
    auto server = std::make_unique<HttpServer>();
    if (!server->start()) return false;
    port_ = server->port();
    thread_ = std::thread([this, server = std::move(server)]() mutable { flap(std::move(server)); });
    return true;
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void flap(std::unique_ptr<HttpServer> server) {
    for (;;) {
      serveUp(*server);
      if (!sleep(kUp)) return;
      server->setHandler([](const HttpRequest&) {
        return HttpResponse{.status = 503, .body = "<html><body>Service Unavailable</body></html>"};
      });
      if (!sleep(kUnavailable)) return;
      server.reset();
      if (!sleep(kDown)) return;
      server = std::make_unique<HttpServer>();
      // The port may be taken meanwhile by some other socket; then wait and
      // try again, staying down.
      while (!server->start(port_)) {
        if (!sleep(500ms)) return;
        server = std::make_unique<HttpServer>();
      }
    }
  }

  void serveUp(HttpServer& server) {
    server.setHandler([base = sandboxBase_](const HttpRequest& request) {
      Result<Reply> reply = fetchPage(base + request.target);
      if (!reply) return HttpResponse{.status = 502, .body = reply.error().message};
      return HttpResponse{.status = static_cast<int>(reply->status()), .body = reply->readAll().bytes};
    });
  }

  bool sleep(milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return false;
      std::this_thread::sleep_for(50ms);
    }
    return !stop_;
  }

  const std::string sandboxBase_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The daemon and its figures

struct Sample {
  milliseconds at{};
  int64_t threads = 0;
  int64_t rssKb = 0;
  int64_t fds = 0;
};

// The login the soak's results database gives the daemon.
constexpr const char* kSoakUser = "collector";
constexpr const char* kSoakPassword = "soak-pw";

// The environment of a soak run's daemon: the run's servers, its state
// folder and polling period, and the run's own `settings`.
std::vector<std::string> soakEnvironment(const testing::PgServer& pg, const testing::RedisServer& redis,
                                         const testing::TempDir& dir, milliseconds period,
                                         std::vector<std::pair<std::string, std::string>> settings) {
  settings.insert(settings.begin(), {
                                        {"COLLECTOR_DB_USER", kSoakUser},
                                        {"COLLECTOR_DB_PASSWORD", kSoakPassword},
                                        {"COLLECTOR_DB_ADDR", pg.address()},
                                        {"COLLECTOR_REDIS_ADDR", "127.0.0.1:" + std::to_string(redis.port())},
                                        {"COLLECTOR_POLL_INTERVAL_MS", std::to_string(period.count())},
                                        {"COLLECTOR_STATE_DIR", dir.file("state")},
                                    });
  return testing::environmentWith({"PATH=/usr/bin:/bin"}, settings);
}

// Threads and VmRSS from /proc/<pid>/status, open descriptors from
// /proc/<pid>/fd; nullopt once the process is gone.
std::optional<Sample> sampleOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  Sample sample;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) sample.threads = std::stoll(line.substr(8));
    if (line.starts_with("VmRSS:")) sample.rssKb = std::stoll(line.substr(6));
  }
  if (sample.threads == 0) return std::nullopt;
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error))
    ++sample.fds;
  return sample;
}

milliseconds runLength() {
  const char* minutes = std::getenv("SOAK_MINUTES");
  const double value = minutes != nullptr ? std::atof(minutes) : 3.5;
  return milliseconds(static_cast<int64_t>(std::max(value, 3.5) * 60000));
}

size_t countLines(const std::string& file, std::string_view start) {
  std::ifstream in(file);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.starts_with(start) ? 1 : 0;
  return count;
}

TEST(Soak, ThreadsMemoryAndDescriptorsStayBoundedThroughOutagesAndHostilePeers) {
  if (std::string_view(COLLECTOR_SANITIZE_NAME) != "") {
    GTEST_SKIP() << "the soak runs in the plain build only; under " << COLLECTOR_SANITIZE_NAME
                 << " RSS and thread counts mean nothing";
  }
  const milliseconds length = runLength();
  const milliseconds redisDownAt = 20s, redisBackAt = length - 45s;
  fetchInit();

  testing::RedisServer redis;
  ASSERT_TRUE(redis.start());
  testing::PgServer pg;
  ASSERT_TRUE(pg.start());
  ASSERT_TRUE(pg.createResultsDatabase("ruvo", SCHEMA_FILE, kSoakUser, kSoakPassword));

  sandbox::SandboxOptions drawing;
  drawing.shortestInterval = 20s;
  drawing.longestInterval = 40s;
  drawing.publicationDelay = 2s;
  sandbox::Sandbox sandbox(drawing);
  ASSERT_TRUE(sandbox.start());
  std::map<std::string, std::string> sandboxSettings;
  for (const auto& [name, value] : sandbox.collectorSettings()) sandboxSettings[name] = value;
  const std::string statusUrl = sandboxSettings.at("COLLECTOR_STATUS_URL");
  FlappingCompanion companion(statusUrl.substr(0, statusUrl.find("/apiMyself/")));
  ASSERT_TRUE(companion.start());

  SilentServer silent;
  ASSERT_TRUE(silent.start());
  HttpServer dripping, endless;
  ASSERT_TRUE(dripping.start());
  ASSERT_TRUE(endless.start());
  dripping.setHandler(drippingPage);
  endless.setHandler(endlessRows);

  testing::TempDir dir;
  const std::string outFile = dir.file("collector.out");
  testing::CollectorProcess collector(
      COLLECTOR_BINARY,
      soakEnvironment(pg, redis, dir, kPeriod,
                      {
                          {"COLLECTOR_FETCH_TIMEOUT_MS", std::to_string(kFetchTimeout.count())},
                          {"COLLECTOR_STATUS_URL", companion.baseUrl() + "/apiMyself/"},
                          {"COLLECTOR_NOTICE_URL", companion.baseUrl() + "/dataInNotice/"},
                          {"COLLECTOR_SOURCE_CQSSC_PORTAL", "127.0.0.1:" + std::to_string(silent.port())},
                          {"COLLECTOR_SOURCE_CQSSC_OFFICIAL", "127.0.0.1:" + std::to_string(dripping.port())},
                          {"COLLECTOR_SOURCE_TJSSC_STATS", "127.0.0.1:" + std::to_string(endless.port())},
                          {"COLLECTOR_SOURCE_XZSSC_OFFICIAL", sandboxSettings.at("COLLECTOR_SOURCE_XZSSC_OFFICIAL")},
                          {"COLLECTOR_SOURCE_PK10_OFFICIAL", sandboxSettings.at("COLLECTOR_SOURCE_PK10_OFFICIAL")},
                      }),
      outFile);
  ASSERT_TRUE(collector.start());

  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  };
  std::vector<Sample> samples;
  size_t rowsWhenRedisCameBack = 0;
  for (int64_t second = 1; elapsed() < length; ++second) {
    std::this_thread::sleep_until(started + seconds(second));
    std::optional<Sample> sample = sampleOf(collector.pid());
    ASSERT_TRUE(sample) << "the daemon ended after " << elapsed().count() << " ms";
    sample->at = elapsed();
    samples.push_back(*sample);
    if (redis.running() && elapsed() >= redisDownAt && elapsed() < redisBackAt) redis.stop();
    if (!redis.running() && elapsed() >= redisBackAt) {
      auto rows = pg.exec("SELECT count(*) FROM data", "ruvo");
      ASSERT_TRUE(rows);
      rowsWhenRedisCameBack = std::stoul(rows->at(0).at(0).value_or("0"));
      ASSERT_TRUE(redis.start());
    }
    if (second % 60 == 0) {
      sandbox.forgetRequests();
      dripping.clearRequests();
      endless.clearRequests();
    }
  }
  auto rows = pg.exec("SELECT count(*) FROM data", "ruvo");
  ASSERT_TRUE(rows);
  const size_t rowsAtEnd = std::stoul(rows->at(0).at(0).value_or("0"));

  // The figure line.
  ASSERT_FALSE(samples.empty());
  const auto peakOf = [&](int64_t Sample::*field, milliseconds from, milliseconds to = milliseconds::max()) {
    int64_t peak = 0;
    for (const Sample& s : samples)
      if (s.at >= from && s.at < to) peak = std::max(peak, s.*field);
    return peak;
  };
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  std::cout << "soak: seconds=" << last.at.count() / 1000 << " threads_first=" << first.threads
            << " threads_peak=" << peakOf(&Sample::threads, 0ms) << " threads_last=" << last.threads
            << " rss_first_mb=" << first.rssKb / 1024 << " rss_peak_mb=" << peakOf(&Sample::rssKb, 0ms) / 1024
            << " rss_last_mb=" << last.rssKb / 1024 << " fds_first=" << first.fds
            << " fds_peak=" << peakOf(&Sample::fds, 0ms) << " fds_last=" << last.fds
            << " threads_bound=" << kThreadBound << " fds_bound=" << kFdBound
            << " steady_from_s=" << kSteadyFrom.count() / 1000 << " rows=" << rowsAtEnd << std::endl;

  // The course of the run, every 10 s, for whoever reads a failure.
  std::ostringstream course;
  for (const Sample& s : samples) {
    if (s.at.count() / 1000 % 10 == 0)
      course << s.at.count() / 1000 << "s: threads=" << s.threads << " rss_mb=" << s.rssKb / 1024 << " fds=" << s.fds
             << "\n";
  }
  SCOPED_TRACE(course.str());

  // Bounded: once the first lifetimes have passed, every task alive was
  // started in the steady state, so the bounds hold from there on.
  const auto firstAbove = [&](int64_t Sample::*field, int64_t bound, milliseconds from) -> std::string {
    for (const Sample& s : samples)
      if (s.at >= from && s.*field > bound)
        return std::to_string(s.*field) + " at " + std::to_string(s.at.count()) + " ms";
    return "";
  };
  EXPECT_EQ(firstAbove(&Sample::rssKb, kRssLimitMb * 1024, 0ms), "") << "RSS above " << kRssLimitMb << " MB (kB)";
  EXPECT_EQ(firstAbove(&Sample::threads, kThreadBound, kSteadyFrom), "") << "threads above " << kThreadBound;
  EXPECT_EQ(firstAbove(&Sample::fds, kFdBound, kSteadyFrom), "") << "descriptors above " << kFdBound;

  // Not rising either: through the outage, the peak of its second half
  // stays near the peak of its first half. A task that never ended each
  // period would add 15 or more in a half of the CI form.
  const milliseconds halfway = kSteadyFrom + (redisBackAt - kSteadyFrom) / 2;
  for (const auto& [field, name] : {std::pair{&Sample::threads, "threads"}, std::pair{&Sample::fds, "descriptors"}}) {
    const int64_t before = peakOf(field, kSteadyFrom, halfway);
    const int64_t after = peakOf(field, halfway, redisBackAt);
    EXPECT_LE(after, before + std::max<int64_t>(4, before / 2)) << name << " kept rising";
  }

  // The run met what it was meant to meet, and the daemon still works.
  EXPECT_GT(countLines(outFile, "dataIn() client_lock gave up: "), 0u) << "Redis was down";
  EXPECT_GT(countLines(outFile, "getCron()43: "), 0u) << "the companion was down";
  EXPECT_GT(countLines(outFile, "getCron()61: "), 0u) << "the companion answered 503";
  EXPECT_GT(countLines(outFile, "94: "), 0u) << "cqssc_portal never answered";
  EXPECT_GT(rowsAtEnd, rowsWhenRedisCameBack) << "nothing stored after Redis came back";
}

// What a run against a peer that never answers sees: the curve of threads,
// descriptors and requests held, printed as one figure line under `name`.
// Flat means a hanging request holds no thread, and no descriptor but its
// socket.
struct HungPeer {
  std::string statusUrl;  // the companion's status endpoint
  std::string noticeUrl;
  std::string tjsscHost;  // the one source with a host that answers, if any
  const SilentServer* hung = nullptr;
  int64_t leastHanging = 50;  // what the run must leave hanging at its end
};

void expectFlatWhileHanging(const std::string& name, const HungPeer& peer) {
  constexpr milliseconds kHungPeriod = 500ms;
  constexpr milliseconds kRun = 30s;
  constexpr milliseconds kRestedAt = 3s;  // start-up is over, the first requests hang
  // Far more than one thread or descriptor that a hanging request might
  // hold for itself: a run leaves 50 or more of them hanging.
  constexpr int64_t kMargin = 8;

  testing::RedisServer redis;
  ASSERT_TRUE(redis.start());
  testing::PgServer pg;
  ASSERT_TRUE(pg.start());
  ASSERT_TRUE(pg.createResultsDatabase("ruvo", SCHEMA_FILE, kSoakUser, kSoakPassword));

  testing::TempDir dir;
  testing::CollectorProcess collector(
      COLLECTOR_BINARY,
      soakEnvironment(pg, redis, dir, kHungPeriod,
                      {
                          {"COLLECTOR_STATUS_URL", peer.statusUrl},
                          {"COLLECTOR_NOTICE_URL", peer.noticeUrl},
                          {"COLLECTOR_SOURCE_CQSSC_PORTAL", "127.0.0.1:9"},
                          {"COLLECTOR_SOURCE_CQSSC_OFFICIAL", "127.0.0.1:9"},
                          {"COLLECTOR_SOURCE_TJSSC_STATS", peer.tjsscHost.empty() ? "127.0.0.1:9" : peer.tjsscHost},
                          {"COLLECTOR_SOURCE_XZSSC_OFFICIAL", "127.0.0.1:9"},
                          {"COLLECTOR_SOURCE_PK10_OFFICIAL", "127.0.0.1:9"},
                      }),
      dir.file("collector.out"));
  ASSERT_TRUE(collector.start());

  struct Point {
    milliseconds at{};
    Sample sample;
    int64_t hanging = 0;
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<Point> curve;
  for (int64_t second = 1; second <= kRun.count() / 1000; ++second) {
    std::this_thread::sleep_until(started + seconds(second));
    const int64_t hanging = static_cast<int64_t>(peer.hung->held());
    std::optional<Sample> sample = sampleOf(collector.pid());
    ASSERT_TRUE(sample) << "the daemon ended after " << second << " s";
    curve.push_back(Point{seconds(second), *sample, hanging});
  }

  const Point& rested = *std::find_if(curve.begin(), curve.end(), [&](const Point& p) { return p.at >= kRestedAt; });
  const Point& last = curve.back();
  int64_t threadsPeak = 0, spareFdsPeak = 0;
  std::ostringstream threadsCurve, fdsCurve, hangingCurve;
  for (const Point& p : curve) {
    if (p.at < kRestedAt) continue;
    threadsPeak = std::max(threadsPeak, p.sample.threads);
    spareFdsPeak = std::max(spareFdsPeak, p.sample.fds - p.hanging);
    if (p.at.count() / 1000 % 5 == 0) {
      const char* comma = p.at.count() / 1000 == 5 ? "" : ",";
      threadsCurve << comma << p.sample.threads;
      fdsCurve << comma << p.sample.fds;
      hangingCurve << comma << p.hanging;
    }
  }
  const int64_t restedSpareFds = rested.sample.fds - rested.hanging;
  std::cout << name << ": seconds=" << last.at.count() / 1000 << " hanging_last=" << last.hanging
            << " threads_rested=" << rested.sample.threads << " threads_peak=" << threadsPeak
            << " threads_last=" << last.sample.threads << " fds_beyond_sockets_rested=" << restedSpareFds
            << " fds_beyond_sockets_peak=" << spareFdsPeak << " every_5s_threads=" << threadsCurve.str()
            << " fds=" << fdsCurve.str() << " hanging=" << hangingCurve.str() << std::endl;

  // The peer held what the run meant it to: requests piling up.
  EXPECT_GT(last.hanging, peer.leastHanging) << "the requests did not hang";
  EXPECT_LE(threadsPeak, rested.sample.threads + kMargin);
  EXPECT_LE(threadsPeak, 40);
  EXPECT_LE(spareFdsPeak, restedSpareFds + kMargin);
}

bool plainBuild() { return std::string_view(COLLECTOR_SANITIZE_NAME).empty(); }

// A companion that accepts every request and never answers, for longer than
// any fetch may take: the status queries of every tick pile up.
TEST(Soak, ThreadsAndDescriptorsStayFlatUnderAHungCompanion) {
  if (!plainBuild()) {
    GTEST_SKIP() << "the soak runs in the plain build only; under " << COLLECTOR_SANITIZE_NAME
                 << " RSS and thread counts mean nothing";
  }
  SilentServer companion;
  ASSERT_TRUE(companion.start());
  const std::string url = "http://127.0.0.1:" + std::to_string(companion.port());
  // Every tick's queries: about 230 by the end.
  expectFlatWhileHanging("soak-hung-companion",
                         HungPeer{url + "/apiMyself/", url + "/dataInNotice/", "", &companion, 150});
}

// A companion that reports a new draw of game 4 at every query and never
// answers its notices: every stored draw's notice hangs.
TEST(Soak, ThreadsAndDescriptorsStayFlatWhileNoticesHang) {
  if (!plainBuild()) {
    GTEST_SKIP() << "the soak runs in the plain build only; under " << COLLECTOR_SANITIZE_NAME
                 << " RSS and thread counts mean nothing";
  }
  std::atomic<int64_t> draw{170900000};
  HttpServer status;
  ASSERT_TRUE(status.start());
  status.setHandler([&draw](const HttpRequest& request) {
    if (!request.path.ends_with("/4"))
      return HttpResponse{.body = R"({"type":1,"last_period":170807050,"last_open":"3,0,8,8,1",)"
                                  R"("current_period":170807051,"current_period_status":"selling","timeleft":300})"};
    return HttpResponse{.body = R"({"type":4,"last_period":)" + std::to_string(++draw) +
                                R"(,"last_open":"","current_period":0,"current_period_status":"selling"})"};
  });
  HttpServer site;
  ASSERT_TRUE(site.start());
  site.setHandler([&draw](const HttpRequest&) {
    const sandbox::Draw shown = sandbox::countingDraw(draw.load());
    const sandbox::Page page = sandbox::tjsscStatsPage({&shown});
    return HttpResponse{.headers = {{"Content-Type", page.contentType}}, .body = page.body};
  });
  SilentServer notices;
  ASSERT_TRUE(notices.start());
  expectFlatWhileHanging("soak-hung-notices",
                         HungPeer{status.baseUrl() + "/apiMyself/",
                                  "http://127.0.0.1:" + std::to_string(notices.port()) + "/dataInNotice/",
                                  "127.0.0.1:" + std::to_string(site.port()), &notices});
}

}  // namespace
}  // namespace collector

// The shipped daemon with its standard output a pipe that nobody reads, as
// a stalled journal leaves it: draws are still stored and announced, its
// threads stay few, and once the pipe is read again one line says how many
// lines were dropped, every line whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "sandbox.h"
#include "support/child_process.h"
#include "support/daemon_run.h"
#include "support/environment.h"
#include "support/metrics_endpoint.h"
#include "support/pg_server.h"
#include "support/ports.h"
#include "support/redis_server.h"
#include "support/suite_server_test.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::ChildProcess;

const char* const kPassword = testing::SuiteServers::kPassword;
// A whole line of the test's own, to fill the pipe with.
const std::string kFiller = std::string(999, 'f') + "\n";

using testing::DrawKey;

// Threads: from /proc/<pid>/status; -1 when it cannot be read.
int64_t threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoll(line.substr(8));
  return -1;
}

// Reads the pipe without waiting; whole lines go to `lines`, a line not yet
// ended stays in `partial`.
void readLines(int fd, std::string& partial, std::vector<std::string>& lines) {
  char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) partial.append(chunk, static_cast<size_t>(n));
  for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
    lines.push_back(partial.substr(0, nl));
}

// The binary's PostgreSQL and Redis.
class ConsoleStall : public testing::SuiteServerTest {};

TEST_F(ConsoleStall, AFullStdoutPipeStopsNoDrawAndTheDropsAreToldOnceItIsRead) {
  Sandbox world(sandbox::SandboxOptions{.shortestInterval = 1500ms,
                                        .longestInterval = 2500ms,
                                        .publicationDelay = 300ms,
                                        .seed = 31,
                                        .clock = {},
                                        .pendingUntilNoticed = 120s,
                                        .currentOnlyShortestInterval = 4000ms,
                                        .currentOnlyLongestInterval = 6000ms});
  ASSERT_TRUE(world.start());

  // The daemon's standard output: a pipe whose reading end stays here.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
  testing::TempDir dir;
  const int metricsPort = testing::freeLoopbackPort();
  testing::DaemonSettings settings;
  settings.dbAddr = pg_->address();
  settings.redisPort = redis_->port();
  settings.stateDir = dir.file("state");
  settings.metricsPort = metricsPort;
  settings.more = {{"COLLECTOR_DB_PASSWORD", kPassword}};
  const std::vector<std::string> env = testing::daemonEnvironment(world.collectorSettings(), settings);
  ChildProcess daemon({COLLECTOR_BINARY}, env, out[1]);
  ASSERT_TRUE(daemon.ok());
  std::string partial;
  std::vector<std::string> lines;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        readLines(out[0], partial, lines);
        return !lines.empty();
      },
      30s));
  EXPECT_EQ(lines.front(), "PONG <nil>");
  const std::string metrics = "draw_collector_console_lines_dropped_total";
  const auto metricsText = [&] { return testing::httpGet(metricsPort, "/metrics").body; };
  ASSERT_TRUE(testing::waitUntil([&] { return testing::metricSample(metricsText(), metrics) == "0"; }, 10s));

  // The pipe filled up to the last byte, through a description of the
  // test's own (so that the daemon's stays as it was given), and left so.
  {
    const int filler = open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    while (write(filler, kFiller.data(), kFiller.size()) > 0) {
    }
    close(filler);
  }
  const std::map<DrawKey, int> before = testing::storedDraws(*pg_);
  const auto threadsBefore = threadsOf(daemon.pid());

  // For 20 s at least, draws go on being stored and announced; the
  // threads stay few.
  constexpr size_t kDraws = 10;
  const auto fullUntil = std::chrono::steady_clock::now() + 20s;
  int64_t mostThreads = 0;
  std::set<DrawKey> during;
  const bool stored = testing::waitUntil(
      [&] {
        mostThreads = std::max(mostThreads, threadsOf(daemon.pid()));
        during.clear();
        const std::set<DrawKey> told = testing::acceptedNotices(world.notices());
        for (const auto& [draw, count] : testing::storedDraws(*pg_))
          if (before.count(draw) == 0 && told.count(draw) != 0) during.insert(draw);
        return during.size() >= kDraws && std::chrono::steady_clock::now() >= fullUntil;
      },
      90s);
  const std::string dropped = testing::metricSample(metricsText(), metrics);
  std::cout << "console stall: draws_stored_and_noticed=" << during.size() << " threads_before=" << threadsBefore
            << " threads_most=" << mostThreads << " lines_dropped=" << dropped << "\n";
  EXPECT_TRUE(stored) << during.size() << " draws stored and announced while the pipe was full";
  EXPECT_LE(mostThreads, 100) << "threads while the pipe was full";
  ASSERT_NE(dropped, "");
  EXPECT_GT(std::stoll(dropped), 0);

  // Read again: the note comes, and after it the lines of what follows.
  const auto isNote = [](const std::string& line) {
    return line.starts_with("console: ") && line.ends_with(" lines dropped");
  };
  const size_t seen = lines.size();
  const bool noted = testing::waitUntil(
      [&] {
        readLines(out[0], partial, lines);
        const auto note = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end(), isNote);
        return note != lines.end() && std::find_if(note, lines.end(), [](const std::string& line) {
                                        return line.find(" 成功入库： ") != std::string::npos;
                                      }) != lines.end();
      },
      60s);
  std::string shown;
  for (size_t i = seen; i < lines.size(); ++i)
    if (lines[i] + "\n" != kFiller) shown += lines[i].substr(0, 200) + "\n";
  ASSERT_TRUE(noted) << shown;
  size_t notes = 0;
  for (size_t i = seen; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line + "\n" == kFiller) continue;
    // Every line whole: none holds a piece of the filler or of another.
    EXPECT_EQ(line.find("fffff"), std::string::npos) << line.substr(0, 200);
    if (!isNote(line)) continue;
    ++notes;
    const int64_t count = std::stoll(line.substr(9));
    EXPECT_GT(count, 0) << line;
    EXPECT_LE(count, std::stoll(testing::metricSample(metricsText(), metrics))) << line;
  }
  EXPECT_EQ(notes, 1u) << shown;
  close(out[0]);
  close(out[1]);
}

}  // namespace
}  // namespace collector

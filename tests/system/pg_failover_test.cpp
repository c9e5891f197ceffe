// The shipped daemon through a PostgreSQL failover: a primary and its
// synchronous standby, listed standby first. Draws are stored on the
// primary; mid-run the standby is promoted and the old primary stopped at
// once, as a crash stops it. The collector follows by itself: the next
// draws are stored once, on the new primary, and no row is lost: every
// draw stored before the failover is there after it, and so is every draw
// the companion was told of.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "sandbox.h"
#include "support/collector_process.h"
#include "support/environment.h"
#include "support/metrics_endpoint.h"
#include "support/pg_server.h"
#include "support/ports.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::CollectorProcess;
using testing::PgServer;

const char kPassword[] = "failover-secret";

using DrawKey = std::pair<int64_t, int64_t>;  // type, issue

// (type, issue) of every row of `server`, with the number of rows of each.
std::map<DrawKey, int> storedDraws(const PgServer& server) {
  std::map<DrawKey, int> draws;
  auto rows = server.exec("SELECT type, issue FROM data", "ruvo");
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
  if (!rows) return draws;
  for (const testing::PgRow& row : *rows) ++draws[{std::stoll(*row.at(0)), std::stoll(*row.at(1))}];
  return draws;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tail(const std::string& text, size_t bytes = 4000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// The value of the sample written exactly as `series`; "" when absent.
std::string sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "";
}

TEST(PgFailover, TheCollectorFollowsAPromotionAndLosesNoRow) {
  PgServer primary(testing::durablePgOptions());
  PgServer standby(testing::durablePgOptions());
  Status pair = testing::startPrimaryWithStandby(primary, standby);
  ASSERT_TRUE(pair) << pair.error().message;
  ASSERT_TRUE(primary.createResultsDatabase("ruvo", SCHEMA_FILE, "collector", kPassword));
  testing::RedisServer redis;
  ASSERT_TRUE(redis.start());

  // Draws every 2 to 3 s; the companion keeps a draw pending until its
  // notice comes, so a draw the failover delays is still asked for.
  Sandbox world(sandbox::SandboxOptions{.shortestInterval = 2000ms,
                                        .longestInterval = 3000ms,
                                        .publicationDelay = 300ms,
                                        .seed = 20,
                                        .clock = {},
                                        .pendingUntilNoticed = 120s,
                                        .currentOnlyShortestInterval = 6000ms,
                                        .currentOnlyLongestInterval = 8000ms});
  ASSERT_TRUE(world.start());

  testing::TempDir dir;
  const std::string stateDir = dir.file("state");
  ASSERT_EQ(mkdir(stateDir.c_str(), 0700), 0);
  std::ofstream(dir.file("db-password")) << kPassword << "\n";
  const int metricsPort = testing::freeLoopbackPort();
  std::vector<std::string> env = testing::environmentWith(testing::inheritedEnvironment(), world.collectorSettings());
  for (const std::string& setting : {
           "COLLECTOR_DB_ADDR=" + standby.address() + "," + primary.address(),
           std::string("COLLECTOR_DB_USER=collector"),
           "COLLECTOR_DB_PASSWORD_FILE=" + dir.file("db-password"),
           "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(redis.port()),
           std::string("COLLECTOR_POLL_INTERVAL_MS=1000"),
           "COLLECTOR_STATE_DIR=" + stateDir,
           "COLLECTOR_METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort),
       }) {
    env.push_back(setting);
  }
  CollectorProcess collector(COLLECTOR_BINARY, env, dir.file("collector.out"));
  ASSERT_TRUE(collector.start());
  const auto output = [&] { return "collector output:\n" + tail(fileText(collector.outFile())); };
  const auto metrics = [&] { return testing::httpGet(metricsPort, "/metrics").body; };

  // On the primary, with the standby listed first.
  constexpr size_t kBefore = 6;
  ASSERT_TRUE(testing::waitUntil([&] { return storedDraws(primary).size() >= kBefore; }, 60s)) << output();
  const std::string primaryInfo = R"(draw_collector_db_server_info{addr=")" + primary.address() + R"("})";
  ASSERT_TRUE(testing::waitUntil([&] { return sample(metrics(), primaryInfo) == "1"; }, 10s)) << metrics();
  EXPECT_EQ(sample(metrics(), "draw_collector_db_server_changes_total"), "0");

  // The failover. Whatever the old primary acknowledged until now is on
  // the standby's disk; a commit it takes after the promotion waits for a
  // standby that is gone, and is never acknowledged.
  const std::map<DrawKey, int> before = storedDraws(primary);
  ASSERT_TRUE(standby.promote());
  primary.stopImmediate();
  const auto failedOverAt = std::chrono::steady_clock::now();

  // The next draws are stored on the new primary.
  constexpr size_t kAfter = 4;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        size_t added = 0;
        for (const auto& [draw, count] : storedDraws(standby)) added += before.count(draw) == 0 ? 1 : 0;
        return added >= kAfter;
      },
      60s))
      << output();
  const double followedIn = std::chrono::duration<double>(std::chrono::steady_clock::now() - failedOverAt).count();
  std::cout << "failover: followed_s=" << followedIn << "\n";
  const std::string standbyInfo = R"(draw_collector_db_server_info{addr=")" + standby.address() + R"("})";
  EXPECT_EQ(sample(metrics(), standbyInfo), "1") << metrics();
  EXPECT_EQ(sample(metrics(), primaryInfo), "") << metrics();
  EXPECT_EQ(sample(metrics(), "draw_collector_db_server_changes_total"), "1") << metrics();

  // Let the notices of what was stored reach the companion, then judge.
  world.freeze();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::set<DrawKey> noticed;
        for (const sandbox::RecordedNotice& notice : world.notices())
          if (!notice.refused) noticed.insert({notice.type, notice.issue});
        for (const auto& [draw, count] : storedDraws(standby))
          if (noticed.count(draw) == 0) return false;
        return true;
      },
      30s))
      << output();
  const std::map<DrawKey, int> after = storedDraws(standby);
  for (const auto& [draw, count] : before) {
    EXPECT_EQ(after.count(draw), 1u) << "lost in the failover: game " << draw.first << " draw " << draw.second;
  }
  for (const auto& [draw, count] : after) {
    EXPECT_EQ(count, 1) << "game " << draw.first << " draw " << draw.second;
  }
  for (const sandbox::RecordedNotice& notice : world.notices()) {
    EXPECT_TRUE(notice.known) << "game " << notice.type << " draw " << notice.issue;
    EXPECT_EQ(after.count({notice.type, notice.issue}), 1u)
        << "announced but not on the new primary: game " << notice.type << " draw " << notice.issue;
  }

  EXPECT_FALSE(collector.endedByItself()) << output();
  const std::optional<int> ended = collector.end(SIGTERM);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << output();  // it ended by the stop alone
  const std::string out = fileText(collector.outFile());
  EXPECT_EQ(out.find("ended by an exception"), std::string::npos) << output();
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << output();
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << output();
}

}  // namespace
}  // namespace collector

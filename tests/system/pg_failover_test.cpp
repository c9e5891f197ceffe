// The shipped daemon through a PostgreSQL failover: a primary and its
// synchronous standby, listed standby first. Draws are stored on the
// primary; mid-run the standby is promoted and the old primary stopped at
// once, as a crash stops it. The collector follows by itself: the next
// draws are stored once, on the new primary, and no row is lost: every
// draw stored before the failover is there after it, and so is every draw
// the companion was told of.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "sandbox.h"
#include "support/collector_process.h"
#include "support/daemon_run.h"
#include "support/environment.h"
#include "support/metrics_endpoint.h"
#include "support/pg_server.h"
#include "support/ports.h"
#include "support/suite_server_test.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::CollectorProcess;
using testing::PgServer;

const char kPassword[] = "failover-secret";

using testing::DrawKey;
using testing::fileText;
using testing::storedDraws;
using testing::tail;

// The binary's Redis; the primary and its standby are the test's own.
class PgFailover : public testing::SuiteServerTest {
 protected:
  PgFailover() : SuiteServerTest(testing::SuiteNeeds::kRedis) {}
};

TEST_F(PgFailover, TheCollectorFollowsAPromotionAndLosesNoRow) {
  PgServer primary(testing::durablePgOptions());
  PgServer standby(testing::durablePgOptions());
  Status pair = testing::startPrimaryWithStandby(primary, standby);
  ASSERT_TRUE(pair) << pair.error().message;
  ASSERT_TRUE(primary.createResultsDatabase("ruvo", SCHEMA_FILE, "collector", kPassword));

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

  const testing::DaemonFolder dir(kPassword);
  const int metricsPort = testing::freeLoopbackPort();
  testing::DaemonSettings daemon = dir.settings();
  daemon.dbAddr = standby.address() + "," + primary.address();
  daemon.redisPort = redis_->port();
  daemon.metricsPort = metricsPort;
  const std::vector<std::string> env = testing::daemonEnvironment(world.collectorSettings(), daemon);
  CollectorProcess collector(COLLECTOR_BINARY, env, dir.outFile());
  ASSERT_TRUE(collector.start());
  const auto output = [&] { return "collector output:\n" + tail(fileText(collector.outFile())); };
  const auto metrics = [&] { return testing::httpGet(metricsPort, "/metrics").body; };

  // On the primary, with the standby listed first.
  constexpr size_t kBefore = 6;
  ASSERT_TRUE(testing::waitUntil([&] { return storedDraws(primary).size() >= kBefore; }, 60s)) << output();
  const std::string primaryInfo = R"(draw_collector_db_server_info{addr=")" + primary.address() + R"("})";
  ASSERT_TRUE(testing::waitUntil([&] { return testing::metricSample(metrics(), primaryInfo) == "1"; }, 10s))
      << metrics();
  EXPECT_EQ(testing::metricSample(metrics(), "draw_collector_db_server_changes_total"), "0");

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
  EXPECT_EQ(testing::metricSample(metrics(), standbyInfo), "1") << metrics();
  EXPECT_EQ(testing::metricSample(metrics(), primaryInfo), "") << metrics();
  EXPECT_EQ(testing::metricSample(metrics(), "draw_collector_db_server_changes_total"), "1") << metrics();

  // Let the notices of what was stored reach the companion, then judge.
  world.freeze();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        const std::set<DrawKey> noticed = testing::acceptedNotices(world.notices());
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

  testing::expectStoppedBySigterm(collector);
}

}  // namespace
}  // namespace collector

// The shipped daemon against a PostgreSQL server whose synchronous standby
// is missing for 30 s, while new draws keep coming: every COMMIT waits for
// the standby, and each store the collector gives up on leaves a session
// behind unless the collector ends it. Its sessions on the server stay
// within its pool of 20 all along; once the standby is no longer required,
// every draw made is stored once and announced.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "sandbox.h"
#include "support/collector_process.h"
#include "support/daemon_run.h"
#include "support/environment.h"
#include "support/pg_server.h"
#include "support/pg_sessions.h"
#include "support/suite_server_test.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::CollectorProcess;
using testing::PgServer;

const char kUser[] = "collector";
const char kPassword[] = "hang-secret";
const int64_t kGames[] = {1, 4, 7, 9};

using testing::DrawKey;
using testing::fileText;
using testing::storedDraws;
using testing::tail;

// The binary's Redis; the PostgreSQL server is the test's own, durable.
class PgHang : public testing::SuiteServerTest {
 protected:
  PgHang() : SuiteServerTest(testing::SuiteNeeds::kRedis) {}
};

TEST_F(PgHang, AMissingSynchronousStandbyCostsAtMostThePoolsSessions) {
  PgServer server(testing::durablePgOptions());  // synchronous_commit on: commits wait for the standby
  Status up = server.start();
  ASSERT_TRUE(up) << up.error().message;
  ASSERT_TRUE(server.createResultsDatabase("ruvo", SCHEMA_FILE, kUser, kPassword));

  // A game's next draw waits for the notice of its last one (for up to
  // 120 s), so no draw goes by while the stores hang.
  Sandbox world(sandbox::SandboxOptions{.shortestInterval = 1500ms,
                                        .longestInterval = 2500ms,
                                        .publicationDelay = 300ms,
                                        .seed = 31,
                                        .clock = {},
                                        .holdUntilNoticed = 120s});
  ASSERT_TRUE(world.start());

  const testing::DaemonFolder dir(kPassword);
  testing::DaemonSettings daemon = dir.settings();
  daemon.dbAddr = server.address();
  daemon.redisPort = redis_->port();
  const std::vector<std::string> env = testing::daemonEnvironment(world.collectorSettings(), daemon);
  // The draws from the one each game shows at the start on: the ones the
  // collector must store (the sandbox starts with a history).
  std::map<int64_t, int64_t> firstIssue;
  for (int64_t game : kGames) firstIssue[game] = world.draws(game).back().issue;
  testing::PgSessionSampler sessions(server, kUser);
  CollectorProcess collector(COLLECTOR_BINARY, env, dir.outFile());
  ASSERT_TRUE(collector.start());
  const auto output = [&] { return "collector output:\n" + tail(fileText(collector.outFile())); };

  ASSERT_TRUE(testing::waitUntil([&] { return storedDraws(server).size() >= 4; }, 60s)) << output();
  const size_t storedBefore = storedDraws(server).size();
  ASSERT_TRUE(server.nameSynchronousStandbys("missing_standby"));
  std::this_thread::sleep_for(30s);
  const size_t storedDuring = storedDraws(server).size() - storedBefore;  // visible: none, or a few under way
  ASSERT_TRUE(server.nameSynchronousStandbys(""));

  // Stores go on: each game's held draw, and the next ones.
  ASSERT_TRUE(testing::waitUntil([&] { return storedDraws(server).size() >= storedBefore + storedDuring + 8; }, 90s))
      << output();
  world.freeze();
  std::set<DrawKey> made;
  for (int64_t game : kGames) {
    for (const sandbox::Draw& draw : world.draws(game))
      if (draw.issue >= firstIssue[game]) made.insert({game, draw.issue});
  }
  const auto settled = [&] {
    const std::set<DrawKey> noticed = testing::acceptedNotices(world.notices());
    const std::map<DrawKey, int> stored = storedDraws(server);
    for (const DrawKey& draw : made) {
      const auto row = stored.find(draw);
      if (row == stored.end() || row->second != 1 || noticed.count(draw) == 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(testing::waitUntil(settled, 90s)) << output();
  sessions.stop();
  std::printf(
      "pg hang: synchronous standby missing for 30 s: the collector's sessions at most %d of a pool of 20 in %zu "
      "samples (most of each 5 s: %s); %zu draws made, %zu rows\n",
      sessions.most(), sessions.samples(), sessions.profile(5s).c_str(), made.size(), storedDraws(server).size());
  EXPECT_LE(sessions.most(), 20);
  EXPECT_GE(sessions.most(), 1);
  for (int64_t game : kGames) EXPECT_EQ(world.skippedDraws(game), std::vector<int64_t>{}) << "game " << game;
  for (const auto& [draw, count] : storedDraws(server)) {
    EXPECT_EQ(count, 1) << "game " << draw.first << " draw " << draw.second;
    EXPECT_EQ(made.count(draw), 1u) << "game " << draw.first << " draw " << draw.second;
  }

  testing::expectStoppedBySigterm(collector, {"53300"});  // 53300: too many clients
}

}  // namespace
}  // namespace collector

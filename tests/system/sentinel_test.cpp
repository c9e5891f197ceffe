// The shipped daemon with Redis under Sentinel: a master, its replica and
// three sentinels, a real PostgreSQL and the sandbox. Mid-run the master
// fails over, with the first sentinel of the list down; later every
// sentinel goes down while the daemon's connections are cut, and comes
// back. Through it all the draws go on being stored once, and the lock and
// cache commands follow the master. And a sentinel cut off from the others,
// listed first and naming the replica, holds nothing up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "sandbox.h"
#include "support/collector_process.h"
#include "support/daemon_run.h"
#include "support/environment.h"
#include "support/metrics_endpoint.h"
#include "support/pg_server.h"
#include "support/ports.h"
#include "support/redis_sentinel_group.h"
#include "support/redis_server.h"
#include "support/stale_sentinel.h"
#include "support/suite_server_test.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using sandbox::SandboxOptions;
using sandbox::SteadyTime;
using testing::MonitoredCommand;
using testing::RedisMonitor;
using testing::RedisSentinelGroup;

constexpr const char* kServerPassword = "server-secret";
constexpr const char* kSentinelPassword = "sentinel-secret";
constexpr const char* kDbPassword = testing::SuiteServers::kPassword;

using DrawKey = std::pair<int64_t, int64_t>;  // (type, issue)

std::vector<std::string> linesOf(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The daemon's commands: anything but what the servers and sentinels send
// each other (the replication stream, the sentinels' PING, INFO and
// PUBLISH).
bool fromCollector(const MonitoredCommand& command, const std::string& replicationLink) {
  if (command.client == replicationLink) return false;
  const std::string& name = command.args[0];
  return name == "set" || name == "del" || name == "exists" || name == "role" || name == "select" || name == "ping";
}

bool isLock(const MonitoredCommand& command) {
  return command.args.size() == 6 && command.args[0] == "set" && command.args[1].starts_with("caiji_") &&
         command.args[5] == "nx";
}

bool isCache(const MonitoredCommand& command) {
  return command.args.size() == 5 && command.args[0] == "set" && command.args[1].starts_with("Client_") &&
         command.args[3] == "ex" && command.args[4] == "1800";
}

std::string metric(int port, const std::string& name) {
  const testing::HttpGot got = testing::httpGet(port, "/metrics");
  const size_t at = got.body.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return got.body.substr(start, got.body.find('\n', start) - start);
}

// The suite's PostgreSQL, and for each test a Redis master with its
// replica and three sentinels, and a folder for the daemon's run.
class SentinelEndToEnd : public testing::SuiteServerTest {
 protected:
  SentinelEndToEnd() : SuiteServerTest(testing::SuiteNeeds::kPostgres) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp());
    auto grouped = group_.start();
    ASSERT_TRUE(grouped) << grouped.error().message;
  }

  // Starts the daemon on `sandbox`'s settings and the suite's database,
  // with `daemon`'s Redis settings (and the database's password).
  void startCollector(const Sandbox& sandbox, testing::DaemonSettings daemon) {
    daemon.dbAddr = pg_->address();
    daemon.stateDir = dir_.file("state");
    collector_ = std::make_unique<testing::CollectorProcess>(
        COLLECTOR_BINARY, testing::daemonEnvironment(sandbox.collectorSettings(), daemon), outFile());
    ASSERT_TRUE(collector_->start());
  }

  std::string outFile() const { return dir_.file("collector.out"); }

  size_t rowCount() const {
    auto rows = pg_->exec("SELECT count(*) FROM data", "ruvo");
    return rows && !rows->empty() ? std::stoul((*rows)[0][0].value_or("0")) : 0ul;
  }

  std::string output() const {
    std::string text;
    for (const std::string& line : linesOf(outFile())) text += line + "\n";
    return text;
  }

  RedisSentinelGroup group_{testing::SentinelGroupOptions{"draws", kServerPassword, kSentinelPassword}};
  testing::TempDir dir_;
  std::unique_ptr<testing::CollectorProcess> collector_;
};

TEST_F(SentinelEndToEnd, DrawsAreStoredOnceThroughAFailoverAndSentinelsGoingDown) {
  std::atomic<SteadyTime> frozenAt{SteadyTime::max()};
  Sandbox sandbox(SandboxOptions{
      .shortestInterval = 2s, .longestInterval = 3s, .publicationDelay = 300ms, .onePort = true, .clock = [&frozenAt] {
        return std::min(std::chrono::steady_clock::now(), frozenAt.load());
      }});
  ASSERT_TRUE(sandbox.start());

  std::ofstream(dir_.file("db-password")) << kDbPassword << "\n";
  std::ofstream(dir_.file("redis-password")) << kServerPassword << "\n";
  std::ofstream(dir_.file("sentinel-password")) << kSentinelPassword << "\n";
  const int metricsPort = testing::freeLoopbackPort();
  testing::DaemonSettings daemon;
  daemon.dbPasswordFile = dir_.file("db-password");
  daemon.metricsPort = metricsPort;
  daemon.more = {{"COLLECTOR_REDIS_SENTINELS", group_.sentinelsSetting()},
                 {"COLLECTOR_REDIS_MASTER_NAME", "draws"},
                 {"COLLECTOR_REDIS_PASSWORD_FILE", dir_.file("redis-password")},
                 {"COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE", dir_.file("sentinel-password")}};
  ASSERT_NO_FATAL_FAILURE(startCollector(sandbox, daemon));
  auto storedMore = [&](size_t than, size_t more, std::chrono::seconds within) {
    return testing::waitUntil([&] { return rowCount() >= than + more; }, within, 200ms);
  };

  // Running on the first master.
  ASSERT_TRUE(storedMore(0, 3, 30s)) << output();
  const int first = group_.server(0).port();
  EXPECT_EQ(metric(metricsPort, "draw_collector_redis_master_changes_total"), "0");

  // The first sentinel of the list down, then a failover. The old master
  // is made a replica by the sentinels, which closes the daemon's
  // connections to it; the new ones find the new master through the second
  // sentinel.
  group_.stopSentinel(0);
  auto moved = group_.failover();
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_TRUE(group_.awaitReplica(first));
  RedisMonitor onNew(*moved, kServerPassword);
  RedisMonitor onOld(first, kServerPassword);
  ASSERT_TRUE(onNew.start());
  ASSERT_TRUE(onOld.start());
  const size_t beforeFailover = rowCount();
  ASSERT_TRUE(storedMore(beforeFailover, 3, 30s)) << output();
  ASSERT_TRUE(onNew.waitFor(
      [](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(), isLock) && std::any_of(seen.begin(), seen.end(), isCache);
      },
      10s));
  const std::string newLink = "127.0.0.1:" + std::to_string(*moved);
  for (const MonitoredCommand& command : onOld.commands()) {
    EXPECT_FALSE(fromCollector(command, newLink))
        << "sent to the old master: " << command.args[0] << " " << (command.args.size() > 1 ? command.args[1] : "");
  }
  onNew.stop();
  onOld.stop();
  EXPECT_EQ(metric(metricsPort, "draw_collector_redis_master_changes_total"), "1");

  // Every sentinel down, and the daemon's connections cut: no new
  // connection can be made, and the lock fails as when Redis is down.
  ASSERT_TRUE(group_.startSentinel(0));
  group_.stopSentinels();
  ASSERT_TRUE(group_.serverCommand(*moved, {"client", "kill", "type", "normal"}));
  const std::string noSentinel = "redis: no sentinel answered for master \"draws\": ";
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const std::string& line : linesOf(outFile())) {
          if (line.starts_with("dataIn() client_lock ,false, ") && line.find(noSentinel) != std::string::npos)
            return true;
        }
        return false;
      },
      30s, 200ms))
      << output();
  // They come back: the draws are stored again.
  ASSERT_TRUE(group_.startSentinels());
  const size_t beforeReturn = rowCount();
  ASSERT_TRUE(storedMore(beforeReturn, 3, 30s)) << output();

  // Quiet: no new draw, and what the daemon holds settles.
  frozenAt.store(std::chrono::steady_clock::now());
  auto noticedKeys = [&] {
    std::set<DrawKey> keys;
    for (const auto& notice : sandbox.notices()) keys.emplace(notice.type, notice.issue);
    return keys;
  };
  auto storedKeys = [&] {
    std::set<DrawKey> keys;
    auto rows = pg_->exec("SELECT type, issue FROM data", "ruvo");
    if (rows) {
      for (const testing::PgRow& row : *rows) keys.emplace(std::stoll(*row[0]), std::stoll(*row[1]));
    }
    return keys;
  };
  EXPECT_TRUE(testing::waitUntil([&] { return storedKeys() == noticedKeys(); }, 20s, 200ms)) << output();
  // Still running (killed by SIGTERM, not ended before by itself), and no
  // alarm in its output.
  testing::expectStoppedBySigterm(*collector_, {"ended by an"});

  // Stored once: no draw has two rows, every row is a draw the sandbox
  // made, with its numbers.
  auto doubled = pg_->exec("SELECT type, issue FROM data GROUP BY type, issue HAVING count(*) > 1", "ruvo");
  ASSERT_TRUE(doubled);
  EXPECT_TRUE(doubled->empty()) << doubled->size() << " draws stored twice";
  auto rows = pg_->exec("SELECT type, issue, data FROM data", "ruvo");
  ASSERT_TRUE(rows);
  for (const testing::PgRow& row : *rows) {
    const int64_t type = std::stoll(*row[0]);
    const int64_t issue = std::stoll(*row[1]);
    bool known = false;
    for (const sandbox::Draw& draw : sandbox.draws(type)) {
      if (draw.issue != issue) continue;
      known = *row[2] == sandbox::numbersText(type, draw.numbers, " ") ||
              *row[2] == sandbox::numbersText(type, draw.numbers, ",");
    }
    EXPECT_TRUE(known) << type << " " << issue << " " << *row[2];
  }
}

// The first sentinel of the list is cut off from the others and still
// names the old master, now the replica. The daemon asks the others in the
// same dial: the lock and cache commands reach the master from the start,
// and the draws are stored as without it.
TEST_F(SentinelEndToEnd, AStaleSentinelListedFirstHoldsNothingUp) {
  const int master = group_.server(0).port();
  testing::StaleSentinel stale(HostPort{"127.0.0.1", group_.server(1).port()});
  ASSERT_TRUE(stale.start());
  SandboxOptions options;
  options.shortestInterval = 2s;
  options.longestInterval = 3s;
  options.publicationDelay = 300ms;
  options.onePort = true;
  Sandbox sandbox(options);
  ASSERT_TRUE(sandbox.start());
  RedisMonitor onMaster(master, kServerPassword);
  ASSERT_TRUE(onMaster.start());

  testing::DaemonSettings daemon;
  daemon.more = {{"COLLECTOR_REDIS_SENTINELS", stale.addr().text() + "," + group_.sentinelsSetting()},
                 {"COLLECTOR_REDIS_MASTER_NAME", "draws"},
                 {"COLLECTOR_REDIS_PASSWORD", kServerPassword},
                 {"COLLECTOR_REDIS_SENTINEL_PASSWORD", kSentinelPassword},
                 {"COLLECTOR_DB_PASSWORD", kDbPassword}};
  ASSERT_NO_FATAL_FAILURE(startCollector(sandbox, daemon));

  ASSERT_TRUE(testing::waitUntil([&] { return rowCount() >= 3; }, 30s, 200ms)) << output();
  EXPECT_TRUE(onMaster.waitFor(
      [](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(), isLock) && std::any_of(seen.begin(), seen.end(), isCache);
      },
      10s));
  const std::vector<std::string> lines = linesOf(outFile());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "PONG <nil>");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("is not the master of"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("dataIn() client_lock ,false, ")) << line;
  }
  // Asked first by the dials that started before any had found the master
  // (the start-up PING, the first tick's tasks), then no more.
  const size_t asked = stale.questions();
  std::cout << "stale sentinel: asked " << asked << " times by " << rowCount() << " rows\n";
  EXPECT_LE(asked, 40u);
  const size_t before = rowCount();
  ASSERT_TRUE(testing::waitUntil([&] { return rowCount() >= before + 2; }, 30s, 200ms)) << output();
  EXPECT_LE(stale.questions(), asked + 2) << "the stale sentinel is still asked first";
  testing::expectStoppedBySigterm(*collector_, {"ended by an"});
}

}  // namespace
}  // namespace collector

// The pool in Sentinel mode against real sentinels and servers: where new
// connections go, what they send, and which connections are dropped.
#include "clients/redis_sentinel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/ports.h"
#include "support/redis_sentinel_group.h"
#include "support/redis_server.h"
#include "support/stale_sentinel.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using testing::MonitoredCommand;
using testing::RedisMonitor;
using testing::RedisSentinelGroup;
using testing::SentinelGroupOptions;

constexpr const char* kServerPassword = "server-pw";
constexpr const char* kSentinelPassword = "sentinel-pw";
constexpr const char* kName = "draws";

// The commands of the client that sent `first` (the sentinels talk to the
// servers too).
std::vector<Args> clientOf(const std::vector<MonitoredCommand>& commands, const std::string& first) {
  std::string client;
  std::vector<Args> args;
  for (const auto& command : commands) {
    if (client.empty() && command.args[0] == first) client = command.client;
    if (!client.empty() && command.client == client) args.push_back(command.args);
  }
  return args;
}

std::string describe(const Result<RedisReply>& reply) {
  if (!reply) return "error " + reply.error().message;
  return reply->text.empty() ? "integer " + std::to_string(reply->integer) : reply->text;
}

HostPort loopback(int port) { return HostPort{"127.0.0.1", port}; }

RedisOptions sentinelOptions(const RedisSentinelGroup& group, std::vector<HostPort> sentinels = {}) {
  RedisOptions options;
  options.host = "127.0.0.1";
  options.port = testing::freeLoopbackPort();  // never used in this mode
  options.password = kServerPassword;
  options.masterName = group.masterName();
  options.sentinelPassword = kSentinelPassword;
  options.sentinels = std::move(sentinels);
  if (options.sentinels.empty()) {
    for (size_t i = 0; i < RedisSentinelGroup::kSentinels; ++i)
      options.sentinels.push_back(loopback(group.sentinelPort(i)));
  }
  return options;
}

std::string allRefused(const std::vector<HostPort>& sentinels) {
  std::string said;
  for (const HostPort& sentinel : sentinels)
    said += (said.empty() ? "" : "; ") + sentinel.text() + ": Connection refused";
  return said;
}

// One group for the tests that leave it as they found it.
class RedisSentinelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    group_ = std::make_unique<RedisSentinelGroup>(SentinelGroupOptions{kName, kServerPassword, kSentinelPassword});
    auto started = group_->start();
    ASSERT_TRUE(started) << started.error().message;
  }
  static void TearDownTestSuite() { group_.reset(); }

  void SetUp() override { ASSERT_TRUE(group_->startSentinels()); }

  static inline std::unique_ptr<RedisSentinelGroup> group_;
};

// The first sentinel listed is down: the second names the master, and the
// connection goes there: AUTH, ROLE, SELECT, then the command; the replica
// is never asked.
TEST_F(RedisSentinelTest, MasterFromTheNextSentinelThenAuthRoleSelect) {
  const int master = group_->server(0).port();
  const int replica = group_->server(1).port();
  RedisMonitor onMaster(master, kServerPassword);
  RedisMonitor onReplica(replica, kServerPassword);
  ASSERT_TRUE(onMaster.start());
  ASSERT_TRUE(onReplica.start());
  const HostPort down = loopback(testing::freeLoopbackPort());
  RedisPool pool(
      sentinelOptions(*group_, {down, loopback(group_->sentinelPort(1)), loopback(group_->sentinelPort(2))}));

  EXPECT_EQ(describe(pool.command({"set", "caiji_1_170807050", "", "ex", "1", "nx"})), "OK");
  EXPECT_EQ(describe(pool.command({"exists", "caiji_1_170807050"})), "integer 1");
  ASSERT_TRUE(onMaster.waitFor([](const auto& seen) { return !seen.empty() && seen.back().args[0] == "exists"; }, 5s));
  EXPECT_EQ(clientOf(onMaster.commands(), "auth"), (std::vector<Args>{{"auth", "(redacted)"},
                                                                      {"role"},
                                                                      {"select", "1"},
                                                                      {"set", "caiji_1_170807050", "", "ex", "1", "nx"},
                                                                      {"exists", "caiji_1_170807050"}}));
  for (const auto& command : onReplica.commands()) EXPECT_NE(command.args[0], "role") << "a connection to the replica";
  EXPECT_EQ(pool.masterChanges(), 0u);
}

// With every sentinel down the command fails with what each said, and
// works again once they are back, with nothing kept from before.
TEST_F(RedisSentinelTest, AllSentinelsDownThenBack) {
  const RedisOptions options = sentinelOptions(*group_);
  RedisPool pool(options);
  group_->stopSentinels();
  EXPECT_EQ(describe(pool.command({"ping"})),
            "error redis: no sentinel answered for master \"draws\": " + allRefused(options.sentinels));
  EXPECT_EQ(pool.stats().open, 0u);
  ASSERT_TRUE(group_->startSentinels());
  EXPECT_EQ(describe(pool.command({"ping"})), "PONG");
}

// Each way a dial fails before the pool gets a connection: nothing stays
// open, and the text says what went wrong.
TEST_F(RedisSentinelTest, DialFailuresNameTheirCause) {
  const HostPort first = loopback(group_->sentinelPort(0));
  const HostPort down = loopback(testing::freeLoopbackPort());
  struct Case {
    std::string name;  // the master name asked for
    std::string sentinelPassword;
    std::string serverPassword;
    std::string error;
  } cases[] = {
      {"nosuch", kSentinelPassword, kServerPassword,
       "redis: no sentinel knows a master named \"nosuch\": " + first.text() + ": no such master; " + down.text() +
           ": Connection refused"},
      {kName, "wrong", kServerPassword,
       "redis: no sentinel answered for master \"draws\": " + first.text() +
           ": WRONGPASS invalid username-password pair or user is disabled.; " + down.text() + ": Connection refused"},
      {kName, "", kServerPassword,
       "redis: no sentinel answered for master \"draws\": " + first.text() + ": NOAUTH Authentication required.; " +
           down.text() + ": Connection refused"},
      {kName, kSentinelPassword, "wrong", "WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const Case& c : cases) {
    RedisOptions options = sentinelOptions(*group_, {first, down});
    options.masterName = c.name;
    options.sentinelPassword = c.sentinelPassword;
    options.password = c.serverPassword;
    RedisPool pool(options);
    EXPECT_EQ(describe(pool.command({"ping"})), "error " + c.error) << c.name << " " << c.sentinelPassword;
    EXPECT_EQ(pool.stats().open, 0u);
  }
}

// A sentinel that names a replica as the master (here: one told to watch
// the replica under another name) gets no connection: ROLE says "slave",
// and the connection is closed.
TEST_F(RedisSentinelTest, ServerThatIsNotTheMasterIsRefused) {
  const int replica = group_->server(1).port();
  // One sentinel alone cannot reach a quorum of two: it never fails over.
  ASSERT_TRUE(group_->sentinelCommand(0, {"sentinel", "monitor", "stale", "127.0.0.1", std::to_string(replica), "2"}));
  ASSERT_TRUE(group_->sentinelCommand(0, {"sentinel", "set", "stale", "auth-pass", kServerPassword}));
  RedisOptions options = sentinelOptions(*group_, {loopback(group_->sentinelPort(0))});
  options.masterName = "stale";
  {
    RedisPool pool(options);
    EXPECT_EQ(describe(pool.command({"ping"})),
              "error redis: 127.0.0.1:" + std::to_string(replica) + " is not the master of \"stale\" (role slave)");
    EXPECT_EQ(pool.stats().open, 0u);
  }
  ASSERT_TRUE(group_->sentinelCommand(0, {"sentinel", "remove", "stale"}));
}

// A sentinel cut off from the others, listed first, names the replica.
// The first dial finds the true master at once through the others, and
// the stale sentinel is not asked first again. With only two sentinels the
// refused address is left out of the count, so the tie does not go to the
// stale one.
TEST_F(RedisSentinelTest, StaleSentinelListedFirstIsPassedOverInTheSameDial) {
  const int master = group_->server(0).port();
  const int replica = group_->server(1).port();
  struct Case {
    const char* name;
    size_t healthy;  // real sentinels after the stale one
  } cases[] = {{"two healthy", 2}, {"one healthy", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StaleSentinel stale(loopback(replica));
    ASSERT_TRUE(stale.start());
    std::vector<HostPort> sentinels = {stale.addr()};
    for (size_t i = 0; i < c.healthy; ++i) sentinels.push_back(loopback(group_->sentinelPort(i)));
    RedisMonitor onMaster(master, kServerPassword);
    ASSERT_TRUE(onMaster.start());
    RedisOptions options = sentinelOptions(*group_, sentinels);
    options.poolSize = 1;
    RedisPool pool(options);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(pool.command({"set", "caiji_1_170807052", "", "ex", "1", "nx"})), "OK");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "the healthy sentinels were asked late";
    EXPECT_EQ(stale.questions(), 2u) << "asked first, then once more with the others";
    ASSERT_TRUE(onMaster.waitFor([](const auto& seen) { return !seen.empty() && seen.back().args[0] == "set"; }, 5s));
    EXPECT_EQ(
        clientOf(onMaster.commands(), "auth"),
        (std::vector<Args>{
            {"auth", "(redacted)"}, {"role"}, {"select", "1"}, {"set", "caiji_1_170807052", "", "ex", "1", "nx"}}));
    onMaster.stop();

    // The next connections start with a healthy sentinel.
    ASSERT_TRUE(group_->serverCommand(master, {"client", "kill", "type", "normal"}));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(testing::waitUntil([&] { return pool.command({"del", "caiji_1_170807052"}).has_value(); }, 5s, 50ms));
      ASSERT_TRUE(group_->serverCommand(master, {"client", "kill", "type", "normal"}));
    }
    EXPECT_EQ(stale.questions(), 2u) << "the stale sentinel was asked first again";
    EXPECT_EQ(pool.masterChanges(), 0u);
  }
}

// After a failover, a pooled connection to the old master, now a replica,
// gets READONLY: the error goes back to the caller and the connection is
// dropped; the next connection asks the sentinels again, finds the new
// master and counts the change. (The old master is made the new one's
// replica here, as the sentinels would some 10 s later, but without
// closing its clients as they do.)
TEST(RedisSentinelFailoverTest, ReadOnlyDropsTheConnectionAndTheNextFindsTheNewMaster) {
  RedisSentinelGroup group(SentinelGroupOptions{kName, kServerPassword, kSentinelPassword});
  ASSERT_TRUE(group.start()) << "the group did not start";
  const int oldMaster = group.server(0).port();
  RedisPool pool(sentinelOptions(group));
  ASSERT_EQ(describe(pool.command({"set", "Client_1_170807050", "1 2 3 4 5", "ex", "1800"})), "OK");
  ASSERT_EQ(pool.stats().open, 1u);

  auto moved = group.failover();
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_TRUE(group.serverCommand(oldMaster, {"replicaof", "127.0.0.1", std::to_string(*moved)}));
  RedisMonitor onNew(*moved, kServerPassword);
  ASSERT_TRUE(onNew.start());

  const Result<RedisReply> refused = pool.command({"set", "caiji_1_170807051", "", "ex", "1", "nx"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("READONLY")) << refused.error().message;
  EXPECT_EQ(pool.stats().open, 0u);

  EXPECT_EQ(describe(pool.command({"set", "caiji_1_170807051", "", "ex", "1", "nx"})), "OK");
  EXPECT_EQ(pool.masterChanges(), 1u);
  // The sentinels' own commands to the new master (PING, INFO, PUBLISH)
  // come and go in the same stream: the store's "set" is looked for by
  // its key, wherever it lands.
  ASSERT_TRUE(onNew.waitFor(
      [](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(), [](const MonitoredCommand& c) {
          return c.args.size() >= 2 && c.args[0] == "set" && c.args[1] == "caiji_1_170807051";
        });
      },
      5s));
  EXPECT_EQ(clientOf(onNew.commands(), "auth"),
            (std::vector<Args>{
                {"auth", "(redacted)"}, {"role"}, {"select", "1"}, {"set", "caiji_1_170807051", "", "ex", "1", "nx"}}));
}

}  // namespace
}  // namespace collector

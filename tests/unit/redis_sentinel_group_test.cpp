/*
 * Starts a group of Redis servers and sentinels and takes it through two failovers, checking after
 * each step which port the sentinels name and which role the servers report. The steps build on
 * each other: the second failover can lead back to the first server only once that one has become
 * a replica. In between, the sentinels are stopped and started to show that they keep what they
 * learned.
 */
#include "support/redis_sentinel_group.h"

#include <gtest/gtest.h>

#include <chrono>

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::RedisSentinelGroup;
using testing::SentinelGroupOptions;

std::string roleOf(const RedisSentinelGroup& group, int port) {
  auto role = group.serverCommand(port, {"role"});
  if (!role) return "error " + role.error().message;
  return role->elements.empty() ? "empty" : role->elements[0].text;
}

// The group the other Sentinel tests build on: passwords on both sides,
// a failover there and back, and sentinels that go down and come back
// knowing where the master went.
TEST(RedisSentinelGroupTest, FailsOverThereAndBackAndSentinelsRemember) {
  RedisSentinelGroup group(SentinelGroupOptions{"draws", "server-pw", "sentinel-pw"});
  auto t0 = std::chrono::steady_clock::now();
  auto tp = [&] {
    fprintf(stderr, "T %.1f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  ASSERT_TRUE(group.start()) << group.start().error().message;
  tp();
  const int first = group.server(0).port();
  const int second = group.server(1).port();
  EXPECT_EQ(group.masterPort(), first);
  EXPECT_EQ(roleOf(group, first), "master");
  EXPECT_EQ(roleOf(group, second), "slave");
  auto pong = group.sentinelCommand(0, {"ping"});
  ASSERT_TRUE(pong) << pong.error().message;
  EXPECT_EQ(pong->text, "PONG");

  auto moved = group.failover();
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, second);
  tp();
  EXPECT_EQ(roleOf(group, second), "master");
  // The old master turns into a replica only some time after the failover, so its role is not
  // checked before this wait.
  ASSERT_TRUE(group.awaitReplica(first));
  EXPECT_EQ(roleOf(group, first), "slave");

  group.stopSentinel(0);
  EXPECT_FALSE(group.sentinelRunning(0));
  // The remaining sentinels are enough to name the master; with all of them stopped there is no
  // answer.
  EXPECT_EQ(group.masterPort(), second);
  group.stopSentinels();
  EXPECT_FALSE(group.masterPort());
  ASSERT_TRUE(group.startSentinels());
  // The servers' original roles would give the first port, so this answer comes from the failover.
  EXPECT_EQ(group.masterPort(), second);
  EXPECT_TRUE(group.awaitMaster(second, 5s));
  tp();

  auto back = group.failover();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, first);
  tp();
  EXPECT_EQ(roleOf(group, first), "master");
}

}  // namespace
}  // namespace collector

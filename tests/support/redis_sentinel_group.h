// A Redis master, its replica and three sentinels for tests, all real
// processes on free loopback ports.
//
// RedisSentinelGroup starts two RedisServers (the second made the first's
// replica with REPLICAOF) and three `redis-server CONF --sentinel`
// processes that monitor the first under masterName() with a quorum of
// two. A server stopped and started again comes back as a master, empty,
// as a server without persistence does; the sentinels turn it into a
// replica when they name another master. The sentinels
// are tuned so that a failover takes seconds, not minutes: a server that
// does not answer for 1 s is down, and a failover gives up after 3 s. Each
// sentinel keeps its own configuration file, which it rewrites as it
// learns; a sentinel stopped and started again comes back with what it knew.
// Every process is a child stopped by its PID, and killed when the thread
// that started it exits (PR_SET_PDEATHSIG): start groups from the test's
// main thread.
//
// start() returns once the replica is in sync and every sentinel sees the
// master, the replica and the two other sentinels (about 5 s), so a
// failover can be asked for at once. failover() forces one with `SENTINEL
// FAILOVER` and waits until every running sentinel names the other server
// as master and that server answers ROLE with "master" (a second or two).
// The old master, if it runs, still takes writes from the connections it
// has until the sentinels turn it into the new master's replica, which
// closes them: Sentinel waits some 8 s for that and then for its next look
// at the server, 10 to 20 s in all; awaitReplica() waits for it, and a
// second failover (back to the first server) needs it.
//
// Typical use:
//   RedisSentinelGroup group;
//   ASSERT_TRUE(group.start());
//   env.push_back("COLLECTOR_REDIS_SENTINELS=" + group.sentinelsSetting());
//   env.push_back("COLLECTOR_REDIS_MASTER_NAME=" + group.masterName());
//   ... run the daemon ...
//   auto moved = group.failover();
//   ASSERT_TRUE(moved);  // *moved is the new master's port
//
// Thread safety: a group belongs to the thread that started it; masterPort(),
// sentinelCommand() and serverCommand() may be called from other threads
// too, while the owner starts and stops nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "clients/redis_conn.h"
#include "support/redis_server.h"

namespace collector::testing {

struct SentinelGroupOptions {
  std::string masterName = "collector";
  // The servers' password (requirepass, and masterauth so that either can
  // be the replica); the sentinels use it too (`sentinel auth-pass`).
  // Empty: none.
  std::string serverPassword;
  // The sentinels' own password (requirepass, and `sentinel sentinel-pass`
  // among them). Empty: none.
  std::string sentinelPassword;
};

class RedisSentinelGroup {
 public:
  static constexpr size_t kSentinels = 3;

  explicit RedisSentinelGroup(SentinelGroupOptions options = {});
  // Stops every process and removes the temporary directories.
  ~RedisSentinelGroup();
  RedisSentinelGroup(const RedisSentinelGroup&) = delete;
  RedisSentinelGroup& operator=(const RedisSentinelGroup&) = delete;

  // Starts the servers, then the sentinels, and waits (at most 30 s) until
  // the group is whole, as described above.
  Status start();

  const std::string& masterName() const { return options_.masterName; }
  // Server 0 is the master at start, server 1 its replica.
  RedisServer& server(size_t index) { return *servers_[index]; }
  // The server on `port`, or nullptr.
  RedisServer* serverOnPort(int port);
  int sentinelPort(size_t index) const;
  // "127.0.0.1:p1,127.0.0.1:p2,127.0.0.1:p3", as COLLECTOR_REDIS_SENTINELS
  // takes it.
  std::string sentinelsSetting() const;

  // One sentinel down and up again (start waits until it answers PING).
  void stopSentinel(size_t index);
  Status startSentinel(size_t index);
  void stopSentinels();
  Status startSentinels();
  bool sentinelRunning(size_t index) const;

  // The master's port as the running sentinels name it, asked in turn; an
  // error when none answers.
  Result<int> masterPort() const;

  // SENTINEL FAILOVER (retried while a sentinel answers that it cannot do
  // it yet), then waits until every running sentinel names another master
  // and that server answers ROLE with "master". Returns its port.
  Result<int> failover(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits until the server on `port` is a replica, in sync, of the master
  // the sentinels name.
  Status awaitReplica(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until every running sentinel names the master on `port`.
  Status awaitMaster(int port, std::chrono::milliseconds timeout);

  // One command to sentinel `index` (authenticated when the sentinels
  // have a password); an error reply comes back as an Error.
  Result<RedisReply> sentinelCommand(size_t index, const std::vector<std::string>& args) const;
  // One command to the server on `port` (database 1, authenticated when
  // the servers have a password).
  Result<RedisReply> serverCommand(int port, const std::vector<std::string>& args) const;

 private:
  class Sentinel;

  Status awaitWhole(std::chrono::milliseconds timeout);

  const SentinelGroupOptions options_;
  std::vector<std::unique_ptr<RedisServer>> servers_;
  std::vector<std::unique_ptr<Sentinel>> sentinels_;
};

}  // namespace collector::testing

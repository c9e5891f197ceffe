// Redis Sentinel for the pool: where the master is now, and whether a new
// connection really reached it. Debian 12's hiredis (0.14) knows nothing of
// Sentinel; Sentinel needs nothing but ordinary commands, so this unit
// speaks them over redis_pool.h's plain connections.
//
// The protocol, for each new connection of the pool:
//
//  1. Ask the sentinels in turn, starting with the one that answered last
//     (then the others in the order the settings give them). To each: a
//     connection within the dial limit, "auth" <sentinel password> when one
//     is set, then "sentinel" "get-master-addr-by-name" <master name>. An
//     array of two strings is the master's host and port: done. A null
//     reply means this sentinel knows no master of that name, and any
//     failure (refused, timed out, an error reply) means it cannot say:
//     either way, the next sentinel. When none gives an address, the
//     connection fails with a text that names the master and what each
//     sentinel said, e.g.
//       redis: no sentinel answered for master "draws": 10.0.0.1:26379:
//       Connection refused; 10.0.0.2:26379: i/o timeout
//       redis: no sentinel knows a master named "draws": 10.0.0.1:26379:
//       no such master; 10.0.0.2:26379: Connection refused
//  2. Connect to that address; "auth" as without Sentinel, when a password
//     is set; then "role", whose first element must be "master". Anything
//     else (a replica the sentinels have not caught up with, an error
//     reply) closes the connection and fails it:
//       redis: 10.0.0.3:6379 is not the master of "draws" (role slave)
//     ROLE goes after AUTH because a server with a password answers NOAUTH
//     to everything before it.
//  3. "select" <db> as without Sentinel; the connection joins the pool.
//
// Later, the pool closes a connection that met a network error or a
// time-out (as always) and, in this mode, one that got a READONLY error
// reply (isReadOnlyReply): its server has become a replica. Sentinel
// itself closes the clients of a master it turns into a replica. Nothing
// is retried here: the command fails, and the connection after it starts
// again at step 1. No address is ever held beyond one dial; the last one
// is kept only to count the changes of master (masterChanges).
//
// Thread safety: a RedisSentinel may be used by any number of threads at
// once; its mutex is never held while a sentinel is asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/host_port.h"
#include "base/mutex.h"
#include "clients/redis_pool.h"

namespace collector {

// What one sentinel says about the replicas of the master it watches.
struct SentinelReplica {
  HostPort addr;
  std::string flags;       // e.g. "slave", "s_down,slave"
  std::string linkStatus;  // the replica's link to the master: "ok" or "err"
};

// What one sentinel said when asked for the master.
struct SentinelAnswer {
  HostPort sentinel;
  Result<HostPort> master;  // "no such master" when it knows none of the name
};

class RedisSentinel {
 public:
  // Takes the sentinels, the master name, the sentinel password and the
  // time limits from `options` (sentinels must not be empty).
  explicit RedisSentinel(const RedisOptions& options);
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  // Step 1: the master's address, and a change of master counted when it
  // differs from the address the last call found.
  Result<HostPort> master();
  uint64_t masterChanges() const { return masterChanges_.load(std::memory_order_relaxed); }

  // Step 2's check on a connection to `addr`, already authenticated.
  Status checkMaster(redisContext& context, const HostPort& addr) const;
  // Whether an error reply is the READONLY of a replica.
  static bool isReadOnlyReply(const Error& error);

  // For the pre-flight check: every sentinel asked, in the settings' order
  // (counts no change).
  std::vector<SentinelAnswer> askEach() const;
  // "sentinel" "replicas" <name> to one sentinel.
  Result<std::vector<SentinelReplica>> replicas(const HostPort& sentinel) const;

 private:
  // One sentinel's answer; an Error with kNoSuchMaster when it knows none.
  Result<HostPort> ask(const HostPort& sentinel) const;
  Result<RedisContext> connectTo(const HostPort& sentinel) const;

  const std::vector<HostPort> sentinels_;
  const std::string masterName_;
  const std::string password_;
  const RedisOptions limits_;
  Mutex mutex_;
  size_t first_ GUARDED_BY(mutex_) = 0;  // the sentinel that answered last
  HostPort last_ GUARDED_BY(mutex_);     // the master it named
  std::atomic<uint64_t> masterChanges_{0};
};

}  // namespace collector

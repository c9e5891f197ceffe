// Redis Sentinel for the pool: where the master is now, and whether a new
// connection really reached it. Debian 12's hiredis (0.14) knows nothing of
// Sentinel; Sentinel needs nothing but ordinary commands, so this unit
// speaks them over redis_conn.h's connections.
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
//     else closes the connection and fails it:
//       redis: 10.0.0.3:6379 is not the master of "draws" (role slave)
//     ROLE goes after AUTH because a server with a password answers NOAUTH
//     to everything before it.
//  3. An answer that step 2 proves stale (the server is no master, or it
//     cannot be reached) comes, most likely, from a sentinel cut off from
//     the others. Then, in the same dial, every sentinel is asked as in
//     step 1, the address just refused is left out, and the master most of
//     the others name (countNamed) gets one try of step 2. The sentinel
//     that named it is asked first from then on; when there is none, or
//     it fails too, the next sentinel after the stale one is, and the dial
//     fails with the last failure. So a healthy group costs one sentinel
//     round trip a connection; a stale sentinel, one more round of
//     questions, once; a master that is down, one more round a dial until
//     the sentinels fail over. A failure of AUTH or an error reply to ROLE says
//     nothing about the sentinel and fails the dial at once.
//  4. "select" <db> as without Sentinel; the connection joins the pool.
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
#include "clients/redis_conn.h"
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

// One address the sentinels named as the master, and how many named it.
struct NamedMaster {
  HostPort addr;
  size_t count = 0;
  size_t firstAnswer = 0;  // the index in the answers of the first that named it
};

// The addresses `answers` name, in the order first named, each counted.
std::vector<NamedMaster> countNamed(const std::vector<SentinelAnswer>& answers);
// The address most of them name (of equals, the first named); nullptr when
// `named` is empty.
const NamedMaster* mostNamed(const std::vector<NamedMaster>& named);

class RedisSentinel {
 public:
  // Takes the sentinels, the master name, the sentinel password, the
  // servers' AUTH and the time limits from `options` (sentinels must not
  // be empty).
  explicit RedisSentinel(const RedisOptions& options);
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  // Steps 1 to 3: a connection to the master, authenticated and checked,
  // and a change of master counted when it is not the server the last
  // call reached.
  Result<RedisConn> connectToMaster();
  uint64_t masterChanges() const { return masterChanges_.load(std::memory_order_relaxed); }

  // Whether an error reply is the READONLY of a replica.
  static bool isReadOnlyReply(const Error& error);

  // For the pre-flight check: every sentinel asked, in the settings' order
  // (counts no change).
  std::vector<SentinelAnswer> askEach() const;
  // "sentinel" "replicas" <name> to one sentinel.
  Result<std::vector<SentinelReplica>> replicas(const HostPort& sentinel) const;

 private:
  // A sentinel's answer, and its place in sentinels_.
  struct Named {
    size_t index = 0;
    HostPort master;
  };
  // What step 2 gave at one address; `stale` when the failure shows the
  // answer that named it to be out of date.
  struct Tried {
    Result<RedisConn> conn;
    bool stale = false;
  };

  // One sentinel's answer; an Error with kNoSuchMaster when it knows none.
  Result<HostPort> ask(const HostPort& sentinel) const;
  Result<RedisConn> connectTo(const HostPort& sentinel) const;
  // Step 1.
  Result<Named> askInTurn() const;
  // Step 2: the first element of ROLE's reply, and the failure of a
  // server that names another role.
  Result<std::string> roleOf(RedisConn& conn, const HostPort& addr) const;
  std::unexpected<Error> notTheMaster(const HostPort& addr, const std::string& role) const;
  Tried tryMaster(const HostPort& addr) const;
  // Step 3, after the answer of `stale` failed with `failure`.
  Result<RedisConn> askAgainWithout(const Named& stale, Error failure);
  // The sentinel to ask first from now on, and the master it led to.
  void settle(size_t first, const HostPort& master);
  void moveFirstPast(size_t stale);

  const std::vector<HostPort> sentinels_;
  const std::string masterName_;
  const std::string password_;        // the sentinels'
  const std::string serverUsername_;  // the servers' AUTH
  const std::string serverPassword_;
  const RedisLimits limits_;
  mutable Mutex mutex_;
  size_t first_ GUARDED_BY(mutex_) = 0;  // the sentinel to ask first
  HostPort last_ GUARDED_BY(mutex_);     // the master the last dial reached
  std::atomic<uint64_t> masterChanges_{0};
};

}  // namespace collector

// Redis client with a pool of connections (redis_conn.h's).
//
// On each new connection the client first sends "auth" (only when a
// password is set: "auth" <password>, or "auth" <username> <password> for
// an ACL user), then "select" <db>, each as a request of its own waiting
// for OK; if either fails the connection is closed and the command fails
// with that error (the server's text, e.g. "WRONGPASS ...", which never
// holds the password).
// The pool is slot_pool.h's: at most `poolSize` connections open, reused
// most recently used first; a caller waits up to `poolTimeout` for one,
// then gets "redis: connection pool timeout". A connection idle for
// `idleTimeout` or more is closed when met at take-out and by a sweep every
// `idleCheckFrequency` while connections are idle (a zero `idleTimeout`
// keeps them, a zero `idleCheckFrequency` leaves them to take-out); one
// that the server has closed is dropped at take-out too, before anything is
// sent on it. A dropped connection gives up its slot only once it is closed
// (why: slot_pool.h).
// A connection that met a network error or a time-out is closed; one that
// got an error reply stays in the pool (with Sentinel, a READONLY reply
// closes it too: redis_sentinel.h). No retries: every failure goes
// straight back to the caller, with redis_conn.h's texts or "redis:
// connection pool timeout". The client writes nothing to the console.
// SIGPIPE must be ignored, as redis_conn.h says: the process does it once
// at start-up (main, before any thread), which also covers console writes
// to a pipe whose reader has gone.
//
// With `sentinels` set, no address is fixed: every new connection goes to
// the master that the sentinels name at that moment, and is checked with
// ROLE after AUTH (redis_sentinel.h states the protocol). Without them the
// pool dials `host`:`port` exactly as described above.
//
// Thread safety: a RedisPool may be used by any number of threads at once;
// the pool's mutex is never held while dialling, sending or closing. A
// connection taken out of the pool belongs to the one thread that took it
// until it is given back. A background thread sweeps idle connections; the
// destructor stops it and must not run while a command is in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/host_port.h"
#include "clients/redis_conn.h"
#include "clients/slot_pool.h"

namespace collector {

class RedisSentinel;

struct RedisOptions {
  std::string host = "localhost";
  int port = 6379;
  int database = 1;
  std::string username;  // for AUTH; empty: the default user
  std::string password;  // for AUTH; empty: no AUTH
  size_t poolSize = 999;
  std::chrono::milliseconds dialTimeout{3000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  std::chrono::milliseconds poolTimeout{4000};
  std::chrono::milliseconds idleTimeout{5 * 60 * 1000};
  std::chrono::milliseconds idleCheckFrequency{60 * 1000};
  // Redis Sentinel: when `sentinels` is not empty, `host` and `port` are
  // not used; the master is the one the sentinels name `masterName`.
  // `sentinelPassword`, when set, is sent to each sentinel with AUTH.
  std::vector<HostPort> sentinels;
  std::string masterName;
  std::string sentinelPassword;
};

// The dial, read and write limits of `options`.
RedisLimits redisLimits(const RedisOptions& options);

class RedisPool {
 public:
  // Opens no connection.
  explicit RedisPool(RedisOptions options);
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Sends one command (name first, in lower case) and waits for its reply.
  // An error reply comes back as an Error with the server's text; a pool
  // that stays full for `poolTimeout` gives "redis: connection pool timeout".
  Result<RedisReply> command(const std::vector<std::string>& args);

  using Stats = SlotPoolStats;
  Stats stats() const;
  // With Sentinel, how many times a new connection found the master at
  // another address than the one before; 0 without.
  uint64_t masterChanges() const;

 private:
  // A new connection, authenticated and on its database; on failure
  // nothing stays open.
  Result<RedisConn> dial() const;
  // Without Sentinel: a connection to host:port, authenticated.
  Result<RedisConn> openAuthenticated() const;

  const RedisOptions options_;
  const std::unique_ptr<RedisSentinel> sentinel_;  // null without Sentinel
  SlotPool<RedisConn> pool_;
};

}  // namespace collector

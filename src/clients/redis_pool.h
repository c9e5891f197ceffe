// Redis client with a pool of connections, on hiredis.
//
// Every command goes as one request array of bulk strings (empty arguments
// as bulk strings of length zero). On each new connection the client first
// sends "auth" (only when a password is set: "auth" <password>, or "auth"
// <username> <password> for an ACL user), then "select" <db>, each as a
// request of its own waiting for OK; if either fails the connection is
// closed and the command fails with that error (the server's text, e.g.
// "WRONGPASS ...", which never holds the password). Plain TCP only: the
// hiredis of Debian 12 (0.14) has no TLS.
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
// straight back to the caller. Error texts are hiredis' own ("Connection
// refused", "Server closed the connection"), "i/o timeout" for a read or
// write that ran out of time, the server's text for an error reply, and
// "redis: connection pool timeout". The client writes nothing to the
// console.
//
// SIGPIPE: hiredis writes with write(2), which raises SIGPIPE on a
// connection the peer has reset, and that signal ends a process by default.
// The process ignores SIGPIPE once at start-up (main, before any thread),
// so such a write fails with EPIPE and the command gets an error. That one
// process-wide setting also covers console writes to a pipe whose reader
// has gone, which no guard around a socket could. Every process that uses
// the pool must do the same (the tests do it in tests/support).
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
#include "clients/slot_pool.h"

struct redisContext;  // hiredis

namespace collector {

class RedisSentinel;

struct RedisReply {
  enum class Kind { Status, String, Integer, Nil, Array };
  Kind kind = Kind::Nil;
  std::string text;  // Status and String replies
  long long integer = 0;
  std::vector<RedisReply> elements;  // Array replies
};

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

// One connection outside the pool, for redis_sentinel: connected to
// `addr` within the options' dial limit, with their read and write limits
// set; nothing sent yet.
struct RedisContextFree {
  void operator()(redisContext* context) const;
};
using RedisContext = std::unique_ptr<redisContext, RedisContextFree>;
Result<RedisContext> openRedisConnection(const HostPort& addr, const RedisOptions& limits);
// Sends one command and reads its reply. An error reply comes back as an
// Error with the server's text and leaves the connection usable; any other
// failure leaves it broken (redisConnectionBroken).
Result<RedisReply> redisRoundTrip(redisContext& context, const std::vector<std::string>& args);
bool redisConnectionBroken(const redisContext& context);
// "auth" [username] password, waiting for OK.
Status redisAuth(redisContext& context, const std::string& username, const std::string& password);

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
  using Context = RedisContext;

  // A new connection, authenticated and on its database; on failure
  // nothing stays open.
  Result<Context> dial() const;
  // Without Sentinel: a connection to host:port, authenticated.
  Result<Context> openAuthenticated() const;

  const RedisOptions options_;
  const std::unique_ptr<RedisSentinel> sentinel_;  // null without Sentinel
  SlotPool<Context> pool_;
};

}  // namespace collector

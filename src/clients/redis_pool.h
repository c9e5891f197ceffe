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
// Connections are reused most recently used first; at most `poolSize` are
// open. A connection idle for more than `idleTimeout` is closed when met at
// take-out and by a sweep every `idleCheckFrequency` (a zero value of
// either turns that off); one that the server has closed is dropped at
// take-out too, before anything is sent on it.
// A connection that met a network error or a time-out is closed; one that
// got an error reply stays in the pool. No retries: every failure goes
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
// Closing before freeing (the rule of both pools; pg_pool.h refers here):
// a connection that is dropped (after an error, idle too long at take-out
// or in the sweep, or a dial that failed) is closed first and gives up its
// slot in the open count only then. So the pool never holds more than
// `poolSize` connections to the server, not even for a moment, and whoever
// takes the freed slot dials only after the old session was ended.
// Closing can block on the network, so it happens outside the mutex; until
// it is done the slot counts as open.
//
// Thread safety: a RedisPool may be used by any number of threads at once.
// One mutex guards the idle list, the open count and the stop flag; it is
// never held while dialling, sending or closing. A connection taken out of
// the pool belongs to the one thread that took it until it is given back.
// A background thread sweeps idle connections; the destructor stops it and
// must not run while a command is in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace collector {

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
};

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

  struct Stats {
    size_t open = 0;  // connections open (in use or idle), being opened or being closed
    size_t idle = 0;
    uint64_t waits = 0;     // take-outs that found no connection and no free slot, and waited
    uint64_t timeouts = 0;  // of those, the ones that gave up after poolTimeout
  };
  Stats stats() const;

 private:
  struct Conn;  // an open connection and when it last went idle
  using Clock = std::chrono::steady_clock;

  Result<Conn> take();
  Result<Conn> dial();
  void giveBack(Conn conn);
  void discard(Conn conn);
  void releaseSlot();
  void sweepLoop();

  const RedisOptions options_;

  mutable std::mutex mu_;
  std::condition_variable available_;  // an idle connection or a free slot
  std::condition_variable sweepWake_;  // stopping_ was set
  // Guarded by mu_:
  std::vector<Conn> idle_;  // oldest first, most recently used last
  size_t open_ = 0;         // idle, in use, being dialled or being closed
  bool stopping_ = false;
  uint64_t waits_ = 0;
  uint64_t timeouts_ = 0;

  std::thread sweeper_;  // started last, in the constructor
};

}  // namespace collector

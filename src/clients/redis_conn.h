// One Redis connection, on hiredis: the dial, the round trip of one
// command, AUTH, and the replies as RedisReply. Every Redis conversation
// of the collector goes through it: the pool's connections
// (redis_pool.h), the questions to the sentinels (redis_sentinel.h), the
// pre-flight check, and the tests' own.
//
// A command goes as one request array of bulk strings, its arguments as
// given (case included; an empty one as a bulk string of length zero), and
// its reply is read whole before the call returns. Nothing is retried and
// nothing is written to the console. Plain TCP only: the hiredis of
// Debian 12 (0.14) has no TLS.
//
// Error texts: hiredis' own for a dial or a connection that fails
// ("Connection refused", "Server closed the connection"), "i/o timeout"
// for a read or a write that ran out of time (Error::code is then EAGAIN),
// and the server's text for an error reply, also one inside an array. An
// error reply leaves the connection usable; any other failure leaves it
// broken(), fit only to be closed.
//
// SIGPIPE: hiredis writes with write(2), which raises SIGPIPE on a
// connection the peer has reset, and that signal ends a process by default.
// Every process that uses this unit ignores SIGPIPE before its first write
// (the daemon and the check at start-up, app/init.h; the tests in
// tests/support), so such a write fails with EPIPE instead.
//
// A RedisConn owns its hiredis context and closes it when destroyed; one
// moved from holds nothing and may only be destroyed or assigned to.
//
// Thread safety: a RedisConn belongs to one thread at a time. fd() may be
// read from another thread, to shut the socket down under a blocked read.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/host_port.h"

struct redisContext;  // hiredis

namespace collector {

struct RedisReply {
  enum class Kind { kStatus, kString, kInteger, kNil, kArray };
  Kind kind = Kind::kNil;
  std::string text;  // Status and String replies
  long long integer = 0;
  std::vector<RedisReply> elements;  // Array replies
};

// The time limits of one connection; zero for read or write: none.
struct RedisLimits {
  std::chrono::milliseconds dial{3000};
  std::chrono::milliseconds read{3000};
  std::chrono::milliseconds write{3000};
};

class RedisConn {
 public:
  // Connects to `addr` within `dialTimeout`; reads and writes have no time
  // limit yet, and nothing is sent.
  static Result<RedisConn> dial(const HostPort& addr, std::chrono::milliseconds dialTimeout);
  // dial, then setLimits with the read and write limits of `limits`.
  static Result<RedisConn> open(const HostPort& addr, const RedisLimits& limits);

  RedisConn(RedisConn&&) noexcept;
  RedisConn& operator=(RedisConn&&) noexcept;
  ~RedisConn();  // closes the connection

  // From now on a read fails once it has waited `read`, a write once it
  // has waited `write`.
  Status setLimits(std::chrono::milliseconds read, std::chrono::milliseconds write);

  // Sends one command and reads its reply.
  // REQUIRES: !broken().
  Result<RedisReply> roundTrip(const std::vector<std::string>& args);
  // Reads the next reply without sending anything: what a connection in
  // MONITOR mode receives.
  // REQUIRES: !broken().
  Result<RedisReply> readReply();
  // "auth" [username] password, waiting for OK; an empty `username` is
  // the default user.
  Status auth(const std::string& username, const std::string& password);

  bool broken() const;
  // The socket; -1 once moved from.
  int fd() const;

 private:
  struct Free {
    void operator()(redisContext* context) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, Free>;

  explicit RedisConn(ContextPtr context);
  // The failure after a call that got no reply; `cause` is errno at that
  // moment.
  std::unexpected<Error> failure(int cause) const;

  ContextPtr context_;
};

}  // namespace collector

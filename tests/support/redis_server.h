// A real Redis server for tests, a MONITOR recorder, and a one-shot command,
// all talking through the collector's own connection (clients/redis_conn.h).
//
// RedisServer runs /usr/bin/redis-server (or redis-server from PATH) as a
// child process on 127.0.0.1 and a free port, in a temporary directory of
// its own, without persistence and without daemonizing. stop() ends that
// child by its PID and start() brings it back on the same port, so tests
// can take the server down and up under a client. The child is also killed
// when the thread that started it exits (PR_SET_PDEATHSIG): start servers
// from the test's main thread.
//
// RedisMonitor holds one connection in MONITOR mode and records every
// command the server executes, in order, with its database and client
// address. Blocking commands are recorded when they are called.
//
// Typical use:
//   RedisServer server;
//   ASSERT_TRUE(server.start());
//   RedisMonitor monitor(server.port());
//   ASSERT_TRUE(monitor.start());
//   ... run the code under test ...
//   EXPECT_TRUE(monitor.waitForCount(2, 5s));
//
// Thread safety: a RedisServer belongs to one thread. A RedisMonitor's
// const methods and waitFor* may be called from any thread while it runs;
// start() and stop() belong to the thread that owns it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "clients/redis_conn.h"
#include "support/temp_dir.h"

namespace collector::testing {

// One redis-server process, a server or a sentinel, as a child: on
// 127.0.0.1 and a free port, in a temporary directory of its own (whose
// files go with the object), ready once it answers INFO with its own
// process id (anyone else may be listening on a port just found free).
// stop() ends it by its PID; it also dies with the thread that started it.
// RedisServer and the sentinels of RedisSentinelGroup are made of one.
//
// Thread safety: one owner.
class RedisChild {
 public:
  // The command line for a try on `port` (args[0] the binary); an error
  // fails the try.
  using Launch = std::function<Result<std::vector<std::string>>(int port)>;

  // Picks a free port and makes the directory; starts nothing. `what`
  // names the child in errors; `password`, when not empty, goes with AUTH
  // before the readiness probe; `logName` is the child's log in dir().
  RedisChild(std::string what, std::string password, std::string logName);
  // Stops the child.
  ~RedisChild();
  RedisChild(const RedisChild&) = delete;
  RedisChild& operator=(const RedisChild&) = delete;

  // Starts the child (again) and waits, at most 10 s, until it is ready.
  // On the first start a port that turns out to be taken is replaced by a
  // fresh one, up to three tries; later starts keep port().
  Status start(const Launch& launch);
  // SIGTERM, then SIGKILL if it has not exited within 5 s, and reaps it.
  // Does nothing when it is not running.
  void stop();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }  // 0 when it is not running
  bool running() const { return pid_ > 0; }
  bool startedOnce() const { return startedOnce_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  Status tryStart(const Launch& launch);
  Status awaitReady();
  std::string logTail() const;

  const std::string what_;
  const std::string password_;
  const std::string logName_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool startedOnce_ = false;
};

class RedisServer {
 public:
  // Picks a free port and makes the temporary directory; starts nothing.
  // `extraArgs` go to redis-server after the helper's own (for example
  // {"--requirepass", "pw"}); `password` is then the default user's, which
  // the helper's own connection (the readiness probe) sends with AUTH.
  explicit RedisServer(std::vector<std::string> extraArgs = {}, std::string password = "");
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (again) and waits, at most 10 s, until it answers.
  // On the first start a port that turns out to be taken is replaced by a
  // fresh one; later starts keep port().
  Status start();
  // Ends the server: SIGTERM, then SIGKILL if it has not exited within
  // 5 s, and reaps it. Does nothing when it is not running.
  void stop() { child_.stop(); }

  int port() const { return child_.port(); }
  bool running() const { return child_.running(); }
  // The server's process, for a test that stops it with SIGSTOP (and must
  // send SIGCONT before it ends); 0 when it is not running.
  pid_t pid() const { return child_.pid(); }

 private:
  const std::vector<std::string> extraArgs_;
  RedisChild child_;
};

// One command as the server executed it.
struct MonitoredCommand {
  int db = -1;
  std::string client;  // "127.0.0.1:54321"
  std::vector<std::string> args;
};

class RedisMonitor {
 public:
  // `password`, when not empty, is the default user's, sent with AUTH
  // before MONITOR.
  explicit RedisMonitor(int port, std::string password = "") : port_(port), password_(std::move(password)) {}
  ~RedisMonitor() { stop(); }
  RedisMonitor(const RedisMonitor&) = delete;
  RedisMonitor& operator=(const RedisMonitor&) = delete;

  // Connects and sends MONITOR; when it returns OK, every later command is
  // recorded.
  Status start();
  // Closes the connection and ends the reader thread.
  void stop();

  std::vector<MonitoredCommand> commands() const;
  // Waits, at most `timeout`, until `ready` holds for the commands recorded
  // so far; returns whether it did.
  bool waitFor(const std::function<bool(const std::vector<MonitoredCommand>&)>& ready,
               std::chrono::milliseconds timeout) const;
  bool waitForCount(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void readLoop();

  const int port_;
  const std::string password_;
  int fd_ = -1;                    // set by start() before the reader runs
  std::optional<RedisConn> conn_;  // the reader's while it runs; closed by stop()
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<MonitoredCommand> commands_;  // guarded by mu_
};

// Parses one MONITOR line, e.g.
//   1700000000.123456 [1 127.0.0.1:5000] "set" "k" "a\"b"
// Returns an error for a line of any other shape.
Result<MonitoredCommand> parseMonitorLine(const std::string& line);

// Opens a connection to 127.0.0.1:port, authenticates with `password`
// (the default user's) unless it is empty, selects `database` (none for a
// sentinel, which has no databases), sends `args` as one command and
// closes the connection. An error reply comes back as an Error with the
// server's text.
Result<RedisReply> redisCommand(int port, const std::vector<std::string>& args, const std::string& password = "",
                                std::optional<int> database = 1);

// A reply as one line of text, so that tables can hold expected replies:
// "status PONG", "string \"x\"", "integer 1", "nil",
// "array [integer 1, nil]", and for a failure "error " and its text.
std::string describeReply(const RedisReply& reply);
std::string describeReply(const Result<RedisReply>& result);

// The value of "name:value" in an INFO reply; "" when it has none.
std::string infoField(const std::string& info, const std::string& name);

}  // namespace collector::testing

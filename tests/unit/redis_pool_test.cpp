/*
 * Runs RedisPool against live Redis servers and checks when it opens, reuses, replaces and closes
 * connections, and what a caller gets when that fails. The fixture's tests share one server whose
 * database is emptied before each of them, while tests that restart the server, need passwords or
 * use IPv6 start their own. The outcome is read from three sides: the reply rendered as text, the
 * pool's own stats(), and the server's view through MONITOR or CLIENT LIST. A monitor sees only
 * what is sent after it starts, so it is started before the pool's first command.
 */
#include "clients/redis_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "app/init.h"
#include "base/console.h"
#include "collect/settings.h"
#include "support/ports.h"
#include "support/redis_server.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using testing::describeReply;
using testing::MonitoredCommand;
using testing::RedisMonitor;
using testing::RedisServer;

// Drops the database and client of each command, so that a whole conversation can be compared with
// a list of argument vectors in one step.
std::vector<Args> argsOf(const std::vector<MonitoredCommand>& commands) {
  std::vector<Args> args;
  for (const auto& command : commands) args.push_back(command.args);
  return args;
}

// A new connection sends one select before its first command and none later, so this number is how
// many connections were opened while the monitor ran.
size_t selectCount(const std::vector<MonitoredCommand>& commands) {
  size_t count = 0;
  for (const auto& command : commands) count += command.args.front() == "select" ? 1 : 0;
  return count;
}

// Connections on database 1 as the server lists them, not counting the
// one that asks.
size_t serverConnectionsOnDb1(int port) {
  auto list = testing::redisCommand(port, {"client", "list"});
  // SIZE_MAX equals neither 0 nor 1, the counts the callers wait for. A failed query therefore
  // cannot pass for "no connections left"; the wait just asks again.
  if (!list) return SIZE_MAX;
  // CLIENT LIST answers with one text line per connection, made of name=value fields separated by
  // spaces.
  std::istringstream lines(list->text);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    // The spaces around db=1 belong to the match: without the last one, db=10 would count as well.
    if (line.find(" db=1 ") != std::string::npos && line.find("cmd=client|list") == std::string::npos) ++count;
  }
  return count;
}

// The server is static because starting one for each test would be slow. Tests must therefore
// leave it running and may rely on nothing that an earlier test stored.
class RedisPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<RedisServer>();
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error().message;
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
    // reported once here and not as a string of odd replies.
    ASSERT_TRUE(server_->running());
    // Several tests need their keys absent at the start. The first "nx" set must succeed, and the
    // counter of ConcurrentCommands must begin at zero for its total to come out right.
    auto flushed = testing::redisCommand(port(), {"flushdb"});
    ASSERT_TRUE(flushed) << flushed.error().message;
  }

  static int port() { return server_->port(); }

  // Returned by value, so each test changes its own copy. The database is left at its default,
  // which the first test shows to be 1.
  static RedisOptions options() {
    RedisOptions options;
    options.host = "127.0.0.1";
    options.port = port();
    return options;
  }

  static std::unique_ptr<RedisMonitor> startMonitor() {
    auto monitor = std::make_unique<RedisMonitor>(port());
    auto started = monitor->start();
    // EXPECT, since the ASSERT macros return without a value and so do not compile in a function
    // that returns one.
    EXPECT_TRUE(started) << started.error().message;
    return monitor;
  }

  static inline std::unique_ptr<RedisServer> server_;
};

TEST_F(RedisPoolTest, NewConnectionSelectsDatabaseOneThenIsReused) {
  auto monitor = startMonitor();
  RedisPool pool(options());

  EXPECT_EQ(describeReply(pool.command({"ping"})), "status PONG");
  EXPECT_EQ(describeReply(pool.command({"ping"})), "status PONG");

  // The monitor's lines arrive on another connection and may lag behind the replies the pool
  // already has, so the test waits for them before it reads the list. Three are due: one select
  // and two pings.
  ASSERT_TRUE(monitor->waitForCount(3, 5s));
  const auto seen = monitor->commands();
  EXPECT_EQ(argsOf(seen), (std::vector<Args>{{"select", "1"}, {"ping"}, {"ping"}}));
  for (const auto& command : seen) {
    // The select itself is also reported on database 1, as are both pings. The client's address
    // includes its port, so equal clients mean one and the same connection.
    EXPECT_EQ(command.db, 1);
    EXPECT_EQ(command.client, seen.front().client) << "a second connection was opened";
  }
  EXPECT_EQ(pool.stats().open, 1u);
  EXPECT_EQ(pool.stats().idle, 1u);
}

// The rows form a sequence and cannot be reordered. The first set creates the key, the second gets
// nil because "nx" finds it there, and "exists" gives 1 before the del and 0 after it. The key
// lives for one second, so the rows up to the del have to run within that time.
TEST_F(RedisPoolTest, RepliesOfEveryKind) {
  // The length is needed: built from the bare literal, the string would end at the NUL and hold
  // only "1 2". The six bytes are 1, space, 2, NUL, space and 3.
  const std::string withNul("1 2\0 3", 6);
  const struct {
    Args command;
    std::string reply;
  } cases[] = {
      {{"set", "caiji_1_170807050", "", "ex", "1", "nx"}, "status OK"},
      {{"set", "caiji_1_170807050", "", "ex", "1", "nx"}, "nil"},
      {{"exists", "caiji_1_170807050"}, "integer 1"},
      {{"get", "caiji_1_170807050"}, "string \"\""},
      {{"del", "caiji_1_170807050"}, "integer 1"},
      {{"exists", "caiji_1_170807050"}, "integer 0"},
      {{"set", "Client_1_170807050", withNul, "ex", "1800"}, "status OK"},
      {{"get", "Client_1_170807050"}, "string \"1 2\\x00 3\""},
      {{"rpush", "list", "a", "b"}, "integer 2"},
      {{"eval", "return {1, {'x', false}}", "0"}, "array [integer 1, array [string \"x\", nil]]"},
  };
  auto monitor = startMonitor();
  RedisPool pool(options());
  for (const auto& c : cases) {
    // The message reads command[1], so each row needs at least two arguments.
    EXPECT_EQ(describeReply(pool.command(c.command)), c.reply) << c.command.front() << " " << c.command[1];
  }
  // Every argument went as it was given, the empty value and the NUL byte
  // included.
  ASSERT_TRUE(monitor->waitFor([](const auto& seen) { return seen.size() >= 9; }, 5s));
  const auto seen = argsOf(monitor->commands());
  // The connection's select is seen[0], which shifts the rows by one: row 0 is seen[1] and row 6
  // is seen[7].
  EXPECT_EQ(seen[1], cases[0].command);
  EXPECT_EQ(seen[7], cases[6].command);
}

// An error reply is a complete answer, so the connection is still in step with the server and can
// be kept. Closing it would cost a new dial and select after every bad command.
TEST_F(RedisPoolTest, ErrorReplyKeepsTheConnection) {
  // Stored before the monitor starts and not through the pool, so it leaves no trace in the
  // commands counted at the end.
  ASSERT_TRUE(testing::redisCommand(port(), {"set", "text", "x"}));
  const struct {
    Args command;
    std::string reply;
  } cases[] = {
      {{"get"}, "error ERR wrong number of arguments for 'get' command"},
      {{"lpush", "text", "y"}, "error WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"incr", "text"}, "error ERR value is not an integer or out of range"},
  };
  auto monitor = startMonitor();
  RedisPool pool(options());
  ASSERT_TRUE(pool.command({"ping"}));
  for (const auto& c : cases) {
    EXPECT_EQ(describeReply(pool.command(c.command)), c.reply);
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().idle, 1u);
  }
  EXPECT_EQ(describeReply(pool.command({"get", "text"})), "string \"x\"");
  ASSERT_TRUE(monitor->waitFor([](const auto& seen) { return !seen.empty() && seen.back().args[0] == "get"; }, 5s));
  EXPECT_EQ(selectCount(monitor->commands()), 1u);
}

// The select runs before the caller's command, and its error is what the caller gets. The
// connection must not go into the pool, because it would still be on the server's default database
// and a later command would run there.
TEST_F(RedisPoolTest, FailedSelectClosesTheConnection) {
  RedisOptions outOfRange = options();
  outOfRange.database = 99;
  RedisPool pool(outOfRange);
  EXPECT_EQ(describeReply(pool.command({"ping"})), "error ERR DB index is out of range");
  EXPECT_EQ(pool.stats().open, 0u);
}

TEST_F(RedisPoolTest, NothingListeningFailsAtOnce) {
  RedisOptions closed = options();
  closed.port = testing::freeLoopbackPort();
  // The time also covers the pool's destructor, which runs at the end of the block below. To stay
  // under a second it must stop the sweep early and not wait for the next round.
  const auto start = Clock::now();
  {
    RedisPool pool(closed);  // the default sweep period is a minute
    EXPECT_EQ(describeReply(pool.command({"ping"})), "error Connection refused");
    EXPECT_EQ(pool.stats().open, 0u);
  }
  EXPECT_LT(Clock::now() - start, 1s) << "refusal or destruction was slow";
}

// After a read timeout the answer may still arrive. If the connection were kept, the next command
// would read that late reply as its own, so the pool has to close it.
TEST_F(RedisPoolTest, ReadTimeoutClosesTheConnection) {
  RedisOptions quick = options();
  quick.readTimeout = 300ms;
  RedisPool pool(quick);
  const auto start = Clock::now();
  EXPECT_EQ(describeReply(pool.command({"blpop", "empty", "5"})), "error i/o timeout");
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  // The server would end the blpop itself after 5 seconds. Staying under 3 shows that the client's
  // limit of 300ms ended the wait.
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(pool.stats().open, 0u);
  EXPECT_EQ(describeReply(pool.command({"ping"})), "status PONG");
}

TEST_F(RedisPoolTest, FullPoolTimesOut) {
  RedisOptions single = options();
  single.poolSize = 1;
  single.poolTimeout = 300ms;
  RedisPool pool(single);
  Result<RedisReply> blocked;
  std::thread holder([&] { blocked = pool.command({"blpop", "empty", "1.5"}); });
  // The ping below must not go out before the holder has the only connection. One open and none
  // idle is the sign that it is taken.
  ASSERT_TRUE(testing::waitUntil([&] { return pool.stats().open == 1 && pool.stats().idle == 0; }, 5s));
  // The holder opened its connection at once, so it does not count as having waited.
  EXPECT_EQ(pool.stats().waits, 0u);

  const auto start = Clock::now();
  EXPECT_EQ(describeReply(pool.command({"ping"})), "error redis: connection pool timeout");
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  // The holder blocks for 1.5 seconds. An answer before 1200ms means the wait ended at poolTimeout
  // and not because the connection came back.
  EXPECT_LT(waited, 1200ms);
  EXPECT_EQ(pool.stats().waits, 1u);
  EXPECT_EQ(pool.stats().timeouts, 1u);

  // `blocked` is written by the holder's thread and may be read only after this join. Its reply is
  // nil, the answer of a blpop that ran out of time, so the other caller's timeout did not disturb
  // it.
  holder.join();
  EXPECT_EQ(describeReply(blocked), "nil");
  EXPECT_EQ(describeReply(pool.command({"ping"})), "status PONG");
  EXPECT_EQ(pool.stats().open, 1u);
  EXPECT_EQ(pool.stats().waits, 1u);  // a free connection is no wait
}

TEST_F(RedisPoolTest, MostRecentlyUsedConnectionIsReusedFirst) {
  auto monitor = startMonitor();
  RedisPool pool(options());
  // Two connections; the one held longer goes back to the pool last.
  std::thread shorter([&] { pool.command({"blpop", "a", "0.2"}); });
  // The two blocking commands overlap, and this is what makes the pool open a second connection.
  // Run one after the other, they would share one.
  std::thread longer([&] { pool.command({"blpop", "b", "0.8"}); });
  shorter.join();
  longer.join();
  // Confirms the overlap. With a single connection the comparison below would hold without proving
  // anything.
  ASSERT_EQ(pool.stats().open, 2u);
  ASSERT_TRUE(pool.command({"ping"}));

  ASSERT_TRUE(monitor->waitFor([](const auto& seen) { return !seen.empty() && seen.back().args[0] == "ping"; }, 5s));
  const auto seen = monitor->commands();
  std::string longerClient;
  for (const auto& command : seen) {
    // The pool does not tell which connection served a command, so the one held longer is
    // recognised by its blpop and remembered by its client address.
    if (command.args == Args{"blpop", "b", "0.8"}) longerClient = command.client;
  }
  EXPECT_EQ(seen.back().client, longerClient);
  // Two selects for two connections: the ping opened no third.
  EXPECT_EQ(selectCount(seen), 2u);
}

TEST_F(RedisPoolTest, SweepClosesIdleConnections) {
  RedisOptions sweeping = options();
  sweeping.idleTimeout = 100ms;
  sweeping.idleCheckFrequency = 50ms;
  RedisPool pool(sweeping);
  ASSERT_TRUE(pool.command({"ping"}));
  ASSERT_TRUE(testing::waitUntil([&] { return serverConnectionsOnDb1(port()) == 1; }, 5s));

  // No command runs in the meantime, so only the sweep can close the connection. It becomes due
  // after 100ms idle and is looked for every 50ms.
  EXPECT_TRUE(testing::waitUntil([&] { return pool.stats().open == 0; }, 3s));
  // The server's list shows that the socket is really closed and not merely dropped from the
  // pool's count.
  EXPECT_TRUE(testing::waitUntil([&] { return serverConnectionsOnDb1(port()) == 0; }, 5s));
}

TEST_F(RedisPoolTest, StaleConnectionIsReplacedAtTakeOut) {
  auto monitor = startMonitor();
  RedisOptions noSweep = options();
  noSweep.idleTimeout = 100ms;
  // An hour between sweeps rules the sweep out, so the check made when a connection is taken is
  // the only thing left to notice the 100ms limit.
  noSweep.idleCheckFrequency = std::chrono::hours(1);
  RedisPool pool(noSweep);
  ASSERT_TRUE(pool.command({"ping"}));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(pool.stats().open, 1u) << "nothing but take-out should have closed it";

  // By now the connection has been idle for 250ms. The pool closes it and dials another within
  // this call, so the caller sees an ordinary reply and the number open is still 1.
  EXPECT_EQ(describeReply(pool.command({"ping"})), "status PONG");
  EXPECT_EQ(pool.stats().open, 1u);
  ASSERT_TRUE(monitor->waitForCount(4, 5s));
  const auto seen = monitor->commands();
  EXPECT_EQ(argsOf(seen), (std::vector<Args>{{"select", "1"}, {"ping"}, {"select", "1"}, {"ping"}}));
  // These two are the selects, one for each connection.
  EXPECT_NE(seen[0].client, seen[2].client);
}

// Six threads share three connections, so callers have to queue and be woken while others return
// theirs.
TEST_F(RedisPoolTest, ConcurrentCommands) {
  RedisOptions few = options();
  few.poolSize = 3;
  RedisPool pool(few);
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto reply = pool.command({"incr", "counter"});
        if (!reply || reply->kind != RedisReply::Kind::kInteger) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads with 40 increments each make 240. A command lost or sent twice would change the
  // total even if each reply looked right.
  EXPECT_EQ(describeReply(pool.command({"get", "counter"})), "string \"" + std::to_string(kThreads * kEach) + "\"");
  // An upper bound only: how many connections are opened depends on how far the threads overlap.
  EXPECT_LE(pool.stats().open, 3u);
}

// A server of its own, since it is taken down and brought back.
TEST(RedisPoolRestartTest, BrokenConnectionIsDroppedAndTheNextCommandWorks) {
  RedisServer server;
  ASSERT_TRUE(server.start());
  RedisOptions options;
  options.host = "127.0.0.1";
  // The pool keeps this port throughout, so the test relies on start() bringing the server back on
  // the same one.
  options.port = server.port();
  RedisPool pool(options);
  ASSERT_EQ(describeReply(pool.command({"ping"})), "status PONG");

  // Down and up between two commands: the idle connection is dead.
  server.stop();
  ASSERT_TRUE(server.start());
  // The pool still holds a connection to the stopped server. The caller must get a normal reply
  // and not the failure of that old connection.
  EXPECT_EQ(describeReply(pool.command({"ping"})), "status PONG");
  EXPECT_EQ(pool.stats().open, 1u);

  // Down: the dead connection is dropped and the new one is refused.
  server.stop();
  EXPECT_EQ(describeReply(pool.command({"ping"})), "error Connection refused");
  EXPECT_EQ(pool.stats().open, 0u);
  ASSERT_TRUE(server.start());
  // The refused dial leaves nothing behind that blocks the pool: once the server is back, the next
  // command connects again.
  EXPECT_EQ(describeReply(pool.command({"ping"})), "status PONG");
}

// A server that wants a password: the default user's, and an ACL user's.
TEST(RedisPoolAuthTest, EveryNewConnectionAuthenticatesBeforeSelect) {
  // requirepass sets the default user's password. The words after "--user" are an ACL rule that
  // enables the user, sets its password after ">", and allows all keys, channels and commands.
  RedisServer server(
      {"--requirepass", "admin-secret", "--user", "collector", "on", ">collector-secret", "~*", "&*", "+@all"},
      "admin-secret");
  auto started = server.start();
  ASSERT_TRUE(started) << started.error().message;
  const struct {
    std::string username;
    std::string password;
    std::string reply;  // the start of describeReply() of a ping
  } cases[] = {
      {"", "", "error NOAUTH Authentication required"},  // the select is refused
      {"", "admin-secret", "status PONG"},
      {"", "wrong-secret", "error WRONGPASS"},
      {"collector", "collector-secret", "status PONG"},
      {"collector", "admin-secret", "error WRONGPASS"},
      {"nobody", "collector-secret", "error WRONGPASS"},
  };
  for (const auto& c : cases) {
    RedisOptions options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.username = c.username;
    options.password = c.password;
    // A new pool for each row, since a connection authenticated for an earlier row would otherwise
    // be reused and hide a wrong password.
    RedisPool pool(options);
    const std::string reply = describeReply(pool.command({"ping"}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test,
    // and the rest of the server's message may vary.
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.username << ": " << reply;
    // An error must not repeat the password. The row without one is left out because an empty
    // string is found in any text.
    if (!c.password.empty()) {
      EXPECT_EQ(reply.find(c.password), std::string::npos) << reply;
    }
    // A connection whose AUTH or select failed is closed, not pooled.
    EXPECT_EQ(pool.stats().open, c.reply.starts_with("error") ? 0u : 1u) << c.username;
  }

  // Several connections at once: each is the ACL user's, on database 1.
  RedisOptions options;
  options.host = "127.0.0.1";
  options.port = server.port();
  options.username = "collector";
  options.password = "collector-secret";
  RedisPool pool(options);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each command holds its connection for 0.3 seconds, so the four threads overlap and need
      // four connections, each with its own authentication.
      if (!pool.command({"blpop", "nothing-here", "0.3"})) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool.stats().open, 4u);
  auto list = testing::redisCommand(server.port(), {"client", "list"}, "admin-secret");
  ASSERT_TRUE(list) << list.error().message;
  std::istringstream lines(list->text);
  size_t theirs = 0;
  for (std::string line; std::getline(lines, line);) {
    // The connection that asks is logged in as the default user, so the user field already leaves
    // it out.
    if (line.find(" user=collector ") != std::string::npos && line.find(" db=1 ") != std::string::npos) ++theirs;
  }
  EXPECT_EQ(theirs, 4u) << list->text;
}

// "[::1]:port" in COLLECTOR_REDIS_ADDR reaches hiredis as the bare
// address.
TEST(RedisPoolIpv6Test, AnIpv6AddressWithoutBrackets) {
  if (!testing::ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback on this host";
  RedisServer server({"--bind", "127.0.0.1", "::1"});
  auto started = server.start();
  ASSERT_TRUE(started) << started.error().message;
  // 6379 is the port for an address that names none; the text here does name one, so it is not
  // used.
  Result<HostPort> addr = parseHostPort("[::1]:" + std::to_string(server.port()), 6379);
  ASSERT_TRUE(addr) << addr.error().message;
  Settings settings;
  settings.redisAddr = *addr;
  // The options come from the settings as in the program, so the step that hands over the host
  // without its brackets is part of the test.
  RedisPool pool(redisOptions(settings));
  EXPECT_EQ(describeReply(pool.command({"ping"})), "status PONG");
  auto list = testing::redisCommand(server.port(), {"client", "list"});
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_NE(list->text.find("addr=[::1]:"), std::string::npos) << list->text;
}

TEST(MonitorLineTest, Parses) {
  const struct {
    std::string line;
    // An empty argument shows as two bars in a row, as in k||ex. The row with a NUL needs the s
    // suffix on its literal, since a plain C string would end at that byte.
    std::string parsed;  // db, client, args joined by '|'; or "error"
  } cases[] = {
      {R"(1700000000.123456 [1 127.0.0.1:5000] "select" "1")", "1 127.0.0.1:5000 select|1"},
      {R"(1700000000.1 [1 127.0.0.1:5000] "set" "k" "" "ex" "1" "nx")", "1 127.0.0.1:5000 set|k||ex|1|nx"},
      {R"(1.0 [0 lua] "set" "a\"b\\c\n" "\x00\xff")", "0 lua set|a\"b\\c\n|\0\xff"s},
      {R"(OK)", "error"},
      {R"(1.0 [1 127.0.0.1:5000] "open)", "error"},
  };
  for (const auto& c : cases) {
    auto command = testing::parseMonitorLine(c.line);
    std::string parsed = "error";
    // No command comes back for "OK", the server's first answer to MONITOR, or for a line whose
    // quote is never closed; both stay "error".
    if (command) {
      parsed = std::to_string(command->db) + " " + command->client + " ";
      for (size_t i = 0; i < command->args.size(); ++i) parsed += (i ? "|" : "") + command->args[i];
    }
    EXPECT_EQ(parsed, c.parsed) << c.line;
  }
}

}  // namespace
}  // namespace collector

#include "clients/redis_conn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <memory>

#include "support/ports.h"
#include "support/redis_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using testing::describeReply;
using testing::RedisMonitor;
using testing::RedisServer;

constexpr const char* kPassword = "conn-secret";

HostPort loopback(int port) { return HostPort{"127.0.0.1", port}; }

// One server without a password and one with, for the whole suite.
class RedisConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    open_ = std::make_unique<RedisServer>();
    guarded_ = std::make_unique<RedisServer>(Args{"--requirepass", kPassword}, kPassword);
    for (RedisServer* server : {open_.get(), guarded_.get()}) {
      auto started = server->start();
      ASSERT_TRUE(started) << started.error().message;
    }
  }
  static void TearDownTestSuite() {
    open_.reset();
    guarded_.reset();
  }

  static RedisConn connect(int port, RedisLimits limits = {}) {
    Result<RedisConn> conn = RedisConn::open(loopback(port), limits);
    EXPECT_TRUE(conn) << conn.error().message;
    return std::move(*conn);
  }

  static std::unique_ptr<RedisServer> open_;
  static std::unique_ptr<RedisServer> guarded_;
};

std::unique_ptr<RedisServer> RedisConnTest::open_;
std::unique_ptr<RedisServer> RedisConnTest::guarded_;

TEST_F(RedisConnTest, DialToAPortWhereNothingListensFailsAtOnce) {
  const auto start = Clock::now();
  Result<RedisConn> conn = RedisConn::open(loopback(testing::freeLoopbackPort()), RedisLimits{});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "Connection refused");
  EXPECT_LT(Clock::now() - start, 2s);
}

// Each kind of reply, from scripts that return exactly it.
TEST_F(RedisConnTest, EveryKindOfReplyIsConverted) {
  struct Case {
    std::string script;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"return redis.status_reply('FINE')", "status FINE"},
      {"return 'text'", "string \"text\""},
      {"return ''", "string \"\""},
      {"return 'a\\0b\\r\\nc'", "string \"a\\x00b\\r\\nc\""},
      {"return 42", "integer 42"},
      {"return -7", "integer -7"},
      {"return nil", "nil"},
      {"return {}", "array []"},
      {"return {1, 'two', {3, {}}}", "array [integer 1, string \"two\", array [integer 3, array []]]"},
      {"return redis.error_reply('MINE went wrong')", "error MINE went wrong"},
      // An error inside an array fails the whole reply.
      {"return {1, redis.error_reply('INNER fault')}", "error INNER fault"},
  };
  RedisConn conn = connect(open_->port());
  for (const Case& c : cases) {
    EXPECT_EQ(describeReply(conn.roundTrip({"eval", c.script, "0"})), c.reply) << c.script;
    EXPECT_FALSE(conn.broken()) << c.script;
  }
  // The connection served every case, errors included.
  EXPECT_EQ(describeReply(conn.roundTrip({"ping"})), "status PONG");
}

// The arguments reach the server as given: case, empty ones, binary ones.
TEST_F(RedisConnTest, ArgumentsGoAsGiven) {
  RedisMonitor monitor(open_->port());
  ASSERT_TRUE(monitor.start());
  RedisConn conn = connect(open_->port());
  const std::vector<Args> sent = {{"SET", "conn:k", ""}, {"set", "conn:k", "a b\r\n\"c\""}, {"Get", "conn:k"}};
  for (const Args& args : sent) ASSERT_TRUE(conn.roundTrip(args)) << args[0];
  ASSERT_TRUE(monitor.waitForCount(sent.size(), 5s));
  std::vector<Args> seen;
  for (const auto& command : monitor.commands()) seen.push_back(command.args);
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(describeReply(conn.roundTrip({"get", "conn:k"})), "string \"a b\\r\\n\\\"c\\\"\"");
}

TEST_F(RedisConnTest, AuthWrongThenRight) {
  RedisConn conn = connect(guarded_->port());
  const std::string refused = describeReply(conn.roundTrip({"ping"}));
  EXPECT_TRUE(refused.starts_with("error NOAUTH")) << refused;

  struct Case {
    std::string username;
    std::string password;
    std::string outcome;  // the start of the error, or "" for success
  };
  const std::vector<Case> cases = {
      {"", "not-the-secret", "WRONGPASS"},
      {"nobody", kPassword, "WRONGPASS"},
      {"", kPassword, ""},
      {"default", kPassword, ""},
  };
  for (const Case& c : cases) {
    Status accepted = conn.auth(c.username, c.password);
    if (c.outcome.empty()) {
      EXPECT_TRUE(accepted) << c.username << ": " << accepted.error().message;
    } else {
      ASSERT_FALSE(accepted) << c.username;
      EXPECT_TRUE(accepted.error().message.starts_with(c.outcome)) << accepted.error().message;
      EXPECT_EQ(accepted.error().message.find(c.password), std::string::npos) << "the password in the error";
    }
    // A refused AUTH is an error reply: the connection stays usable.
    EXPECT_FALSE(conn.broken()) << c.username;
  }
  EXPECT_EQ(describeReply(conn.roundTrip({"ping"})), "status PONG");
}

// (Read, not sent: a command sent after the close may meet the server's
// reset instead, "Connection reset by peer".)
TEST_F(RedisConnTest, AServerThatClosesTheConnectionBreaksIt) {
  RedisConn conn = connect(open_->port());
  ASSERT_EQ(describeReply(conn.roundTrip({"quit"})), "status OK");
  EXPECT_EQ(describeReply(conn.readReply()), "error Server closed the connection");
  EXPECT_TRUE(conn.broken());
}

// readReply takes what a MONITOR connection is sent, without asking.
TEST_F(RedisConnTest, ReadReplyTakesWhatTheServerSends) {
  RedisConn watcher = connect(open_->port(), RedisLimits{5s, 5s, 5s});
  ASSERT_EQ(describeReply(watcher.roundTrip({"monitor"})), "status OK");
  RedisConn other = connect(open_->port());
  ASSERT_TRUE(other.roundTrip({"echo", "conn:seen"}));
  // Only "echo" runs after MONITOR on this otherwise quiet server.
  Result<RedisReply> line = watcher.readReply();
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(line->kind, RedisReply::Kind::kStatus);
  EXPECT_NE(line->text.find("\"echo\" \"conn:seen\""), std::string::npos) << line->text;
}

// A server that stops answering: each direction fails at its own limit
// with "i/o timeout", and the connection is broken.
TEST_F(RedisConnTest, AServerThatStopsAnsweringMeetsTheDeadline) {
  RedisServer server;
  ASSERT_TRUE(server.start());
  const pid_t pid = server.pid();
  ASSERT_GT(pid, 0);
  RedisConn reading = connect(server.port(), RedisLimits{3s, 300ms, 3s});
  RedisConn writing = connect(server.port(), RedisLimits{3s, 3s, 300ms});
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // SIGCONT whatever happens below, so that the server can be stopped.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pid};

  const std::vector<std::pair<RedisConn*, Args>> cases = {
      {&reading, {"ping"}},
      // More than the kernel buffers on both sides of the loopback hold.
      {&writing, {"set", "conn:big", std::string(64 << 20, 'x')}},
  };
  for (const auto& [conn, args] : cases) {
    const auto start = Clock::now();
    Result<RedisReply> reply = conn->roundTrip(args);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(reply) << args[0];
    EXPECT_EQ(reply.error().message, "i/o timeout") << args[0];
    EXPECT_EQ(reply.error().code, EAGAIN) << args[0];
    EXPECT_TRUE(conn->broken()) << args[0];
    EXPECT_GE(took, 250ms) << args[0];
    EXPECT_LT(took, 2500ms) << args[0];
  }
}

}  // namespace
}  // namespace collector

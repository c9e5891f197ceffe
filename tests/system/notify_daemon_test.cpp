// The shipped daemon talking to a real datagram socket given as
// NOTIFY_SOCKET, as systemd gives it: READY, the watchdog pings, STATUS.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/environment.h"
#include "support/notify_socket.h"
#include "support/ports.h"
#include "support/source_settings.h"
#include "support/temp_dir.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::HttpResponse;
using testing::HttpServer;
using testing::NotifyMessage;
using testing::NotifySocket;

// The daemon under a pretend service manager: a companion that reports
// every draw done (so no source runs), Redis and PostgreSQL unreachable
// (one PING line, nothing else needs them), a state folder of its own.
class NotifyDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(socket_.ok());
    ASSERT_TRUE(companion_.start());
    companion_.setHandler([](const testing::HttpRequest&) {
      return HttpResponse{.status = 200, .body = R"({"type":1,"last_period":1,"last_open":"done"})"};
    });
  }

  // Starts the daemon through a shell that sets WATCHDOG_PID to its own
  // PID and then becomes the daemon, as systemd sets it to the main PID.
  std::unique_ptr<ChildProcess> start(int pollMs, std::vector<std::string> watchdog) {
    std::vector<std::string> env = {
        "COLLECTOR_DB_USER=collector",
        "COLLECTOR_POLL_INTERVAL_MS=" + std::to_string(pollMs),
        "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(testing::freeLoopbackPort()),
        "COLLECTOR_DB_ADDR=127.0.0.1:" + std::to_string(testing::freeLoopbackPort()),
        "COLLECTOR_STATUS_URL=" + companion_.baseUrl() + "/apiMyself/",
        "COLLECTOR_STATE_DIR=" + state_.file("state"),
        "NOTIFY_SOCKET=" + socket_.path(),
    };
    env = testing::environmentWith(std::move(env), testing::sourceSettings());
    env.insert(env.end(), watchdog.begin(), watchdog.end());
    const bool ownPid = std::erase(env, "WATCHDOG_PID=self") > 0;
    const std::string script = ownPid ? "WATCHDOG_PID=$$; export WATCHDOG_PID; exec \"$0\"" : "exec \"$0\"";
    auto daemon = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", script, COLLECTOR_BINARY},
                                                 std::move(env));
    EXPECT_TRUE(daemon->ok());
    return daemon;
  }

  // The messages up to and including the STATUS of tick `lastTick`.
  std::vector<NotifyMessage> messagesUntilTick(int lastTick, std::chrono::milliseconds timeout) {
    std::vector<NotifyMessage> messages;
    const auto deadline = Clock::now() + timeout;
    const std::string last = "STATUS=tick " + std::to_string(lastTick) + ";";
    while (Clock::now() < deadline) {
      std::optional<NotifyMessage> message = socket_.receive(250ms);
      if (!message) continue;
      messages.push_back(*message);
      if (message->text.starts_with(last)) break;
    }
    return messages;
  }

  NotifySocket socket_;
  HttpServer companion_;
  testing::TempDir state_;
};

TEST_F(NotifyDaemonTest, ReadyThenWatchdogPingsEveryPeriodThenStatusAfterEachTick) {
  // A 1 s watchdog: a ping at least every 500 ms; a 2 s polling period.
  std::unique_ptr<ChildProcess> daemon = start(2000, {"WATCHDOG_USEC=1000000", "WATCHDOG_PID=self"});
  const std::vector<NotifyMessage> messages = messagesUntilTick(2, 20s);
  ASSERT_FALSE(messages.empty());
  ASSERT_EQ(messages.front().text, "READY=1");

  std::vector<std::string> texts;
  std::vector<Clock::time_point> statusTimes;
  Clock::time_point lastPing = messages.front().at;
  int pingsBeforeFirstTick = 0;
  for (const NotifyMessage& message : messages) {
    EXPECT_EQ(message.sender, daemon->pid()) << message.text << ": NotifyAccess=main";
    if (message.text == "WATCHDOG=1") {
      EXPECT_LT(message.at - lastPing, 1000ms) << "a ping within every watchdog timeout";
      lastPing = message.at;
      if (statusTimes.empty()) ++pingsBeforeFirstTick;
    } else {
      texts.push_back(message.text);
      if (message.text.starts_with("STATUS=")) statusTimes.push_back(message.at);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"READY=1", "STATUS=tick 1; stored 0 in the last hour; notice queue 0",
                                             "STATUS=tick 2; stored 0 in the last hour; notice queue 0"}));
  EXPECT_GE(pingsBeforeFirstTick, 3) << "2 s in slices of 500 ms";
  ASSERT_EQ(statusTimes.size(), 2u);
  EXPECT_GE(statusTimes[1] - statusTimes[0], 1900ms);
}

// A watchdog meant for another process (WATCHDOG_PID), or none at all:
// readiness and status, but no pings.
TEST_F(NotifyDaemonTest, NoPingsWithoutAWatchdogForThisProcess) {
  const std::vector<std::string> cases[] = {
      {"WATCHDOG_USEC=1000000", "WATCHDOG_PID=1"},
      {},
  };
  for (const std::vector<std::string>& watchdog : cases) {
    std::unique_ptr<ChildProcess> daemon = start(1000, watchdog);
    std::vector<std::string> texts;
    for (const NotifyMessage& message : messagesUntilTick(1, 20s)) texts.push_back(message.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"READY=1", "STATUS=tick 1; stored 0 in the last hour; notice queue 0"}))
        << watchdog.size();
  }
}

}  // namespace
}  // namespace collector

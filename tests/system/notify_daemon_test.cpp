// The shipped daemon talking to a real datagram socket given as
// NOTIFY_SOCKET, as systemd gives it: READY, the watchdog pings, STATUS.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>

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
  // With `stdoutFd`, standard output goes there instead of a pipe that is
  // read only at the end; with `socketPath`, messages go there and the
  // state folder is another.
  std::unique_ptr<ChildProcess> start(int pollMs, std::vector<std::string> watchdog, int stdoutFd = -1,
                                      std::string socketPath = "") {
    std::vector<std::string> env = {
        "COLLECTOR_DB_USER=collector",
        "COLLECTOR_POLL_INTERVAL_MS=" + std::to_string(pollMs),
        "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(testing::freeLoopbackPort()),
        "COLLECTOR_DB_ADDR=127.0.0.1:" + std::to_string(testing::freeLoopbackPort()),
        "COLLECTOR_STATUS_URL=" + companion_.baseUrl() + "/apiMyself/",
        "COLLECTOR_STATE_DIR=" + state_.file(socketPath.empty() ? "state" : "other-state"),
        "NOTIFY_SOCKET=" + (socketPath.empty() ? socket_.path() : socketPath),
    };
    env = testing::environmentWith(std::move(env), testing::sourceSettings());
    env.insert(env.end(), watchdog.begin(), watchdog.end());
    const bool ownPid = std::erase(env, "WATCHDOG_PID=self") > 0;
    const std::string script = ownPid ? "WATCHDOG_PID=$$; export WATCHDOG_PID; exec \"$0\"" : "exec \"$0\"";
    auto daemon = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", script, COLLECTOR_BINARY},
                                                 std::move(env), stdoutFd);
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

// The watchdog is fed while the work goes on, and only then. Two daemons
// whose every status query prints a line (the companion's reply is no
// JSON): one with standard output a pipe that nobody reads, whose lines are
// dropped, so its tasks end and its pings go on; one with standard output
// a terminal whose output nobody takes (a held terminal, an ssh session
// gone quiet), where a line waits and every task with it. Its loop still
// runs, but once no task has ended for the stall limit its pings stop, so
// systemd would restart it; not before.
TEST_F(NotifyDaemonTest, PingsStopOnceNoTaskHasEndedForTheStallLimitAndNotBefore) {
  companion_.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 200, .body = "no json"}; });
  // A 500 ms period and 200 ms fetches: a stall limit of
  // 2 * (3 * 200 ms + 2 * 2 s + 500 ms) + 60 s = 70.2 s.
  constexpr auto kStallLimit = 70200ms;
  const std::vector<std::string> watchdog = {"WATCHDOG_USEC=2000000", "WATCHDOG_PID=self",
                                             "COLLECTOR_FETCH_TIMEOUT_MS=200"};
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string terminalPath = ptsname(terminal);
  const int held = open(terminalPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  NotifySocket heldSocket;
  ASSERT_TRUE(heldSocket.ok());

  std::unique_ptr<ChildProcess> flowing = start(500, watchdog);
  std::unique_ptr<ChildProcess> stuck = start(500, watchdog, held, heldSocket.path());
  // Every ping, as it arrives, of each.
  std::vector<Clock::time_point> flowingPings, stuckPings;
  const auto receiveFor = [&](std::chrono::milliseconds span) {
    for (const auto until = Clock::now() + span; Clock::now() < until;) {
      while (std::optional<NotifyMessage> m = socket_.receive(10ms))
        if (m->text == "WATCHDOG=1") flowingPings.push_back(m->at);
      while (std::optional<NotifyMessage> m = heldSocket.receive(10ms))
        if (m->text == "WATCHDOG=1") stuckPings.push_back(m->at);
    }
  };
  receiveFor(3s);
  ASSERT_FALSE(flowingPings.empty());
  ASSERT_FALSE(stuckPings.empty()) << "both are fed while their output flows";

  // Nobody takes the terminal's output from now: what it holds is filled to
  // the brim through a description of the test's own.
  const int filler = open(terminalPath.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string chunk(1024, 'f');
  for (int i = 0; i < 100000 && write(filler, chunk.data(), chunk.size()) > 0; ++i) {
  }
  close(filler);
  const Clock::time_point heldAt = Clock::now();
  receiveFor(kStallLimit + 15s);
  const Clock::time_point end = Clock::now();

  // The flowing one: a ping within every watchdog timeout, throughout.
  ASSERT_FALSE(flowingPings.empty());
  Clock::duration longestGap = end - flowingPings.back();
  for (size_t i = 1; i < flowingPings.size(); ++i)
    longestGap = std::max(longestGap, flowingPings[i] - flowingPings[i - 1]);
  EXPECT_LT(longestGap, 2000ms) << "a ping within every watchdog timeout";
  // The held one: fed for the stall limit, less a tick or two, then never.
  const double lastPing = std::chrono::duration<double>(stuckPings.back() - heldAt).count();
  std::cout << "watchdog: held terminal, last ping " << lastPing << " s after the hold; stall limit "
            << std::chrono::duration<double>(kStallLimit).count() << " s\n";
  EXPECT_GT(stuckPings.back(), heldAt + kStallLimit - 5s) << "fed while tasks may still end";
  EXPECT_LT(stuckPings.back(), heldAt + kStallLimit + 5s) << "not fed once none has ended for the limit";
  EXPECT_GT(end - stuckPings.back(), 10s) << "five watchdog timeouts without a ping: systemd would act";
  close(held);
  close(terminal);
}

}  // namespace
}  // namespace collector

// The polling loop's clock, in-process: a tick that blocks stops the
// watchdog pings, because the pings come from the loop's own thread and
// from nowhere else. The test blocks its own tick; the daemon's tick
// (main.cpp) only starts tasks and has no such hook.
//
// A real binary stopped with SIGSTOP would stop the pings too, but it would
// also stop every other thread, so it could not tell pings from the loop
// from pings of a timer thread beside it; blocking the tick alone can.
#include "app/poll_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/task.h"
#include "support/console_capture.h"
#include "support/notify_socket.h"
#include "support/test_runtime.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConsoleCapture;
using testing::NotifyMessage;
using testing::NotifySocket;

// The variables a service manager sets, for one test: sd_notify reads
// NOTIFY_SOCKET at every message, so they stay until the test ends.
class NotifyEnvironment {
 public:
  NotifyEnvironment(const char* socket, const char* watchdogUsec) {
    if (socket != nullptr) setenv("NOTIFY_SOCKET", socket, 1);
    if (watchdogUsec != nullptr) setenv("WATCHDOG_USEC", watchdogUsec, 1);
    unsetenv("WATCHDOG_PID");
  }
  ~NotifyEnvironment() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
};

// Every datagram that has arrived by now.
std::vector<NotifyMessage> drain(NotifySocket& socket) {
  std::vector<NotifyMessage> messages;
  while (std::optional<NotifyMessage> message = socket.receive(0ms)) messages.push_back(*message);
  return messages;
}

TEST(PollLoop, ABlockedTickStopsTheWatchdogPingsUntilItReturns) {
  NotifySocket socket;
  ASSERT_TRUE(socket.ok());
  // A 200 ms watchdog: a ping every 100 ms while the loop waits.
  const NotifyEnvironment environment(socket.path().c_str(), "200000");
  const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
  ASSERT_EQ(notifier.watchdogTimeout(), std::chrono::microseconds(200000));

  std::promise<void> blocked, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<Clock::time_point> tickStarts;
  std::thread loop([&] {
    pollLoop(300ms, notifier, [&](uint64_t tick) {
      tickStarts.push_back(Clock::now());
      if (tick == 2) {
        blocked.set_value();
        released.wait();  // the stuck tick
      }
      return tick < 3;
    });
  });

  const bool stuck = blocked.get_future().wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(stuck);
  const std::vector<NotifyMessage> before = drain(socket);
  EXPECT_GE(before.size(), 4u) << "two periods of 300 ms, a ping every 100 ms";
  for (const NotifyMessage& message : before) {
    EXPECT_EQ(message.text, "WATCHDOG=1");
    EXPECT_EQ(message.sender, getpid());
  }
  // Five watchdog timeouts without a ping: systemd would have acted.
  EXPECT_EQ(socket.receive(1000ms), std::nullopt);

  release.set_value();
  const std::optional<NotifyMessage> resumed = socket.receive(2000ms);
  loop.join();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->text, "WATCHDOG=1");
  ASSERT_EQ(tickStarts.size(), 3u);
  EXPECT_GE(tickStarts[1] - tickStarts[0], 300ms) << "ticks start one whole period apart";
  EXPECT_GE(tickStarts[2] - tickStarts[1], 1300ms) << "the stuck tick, then a whole period";
}

// A notifier made without NOTIFY_SOCKET never sends, even when the socket
// appears later; one without a watchdog sends no pings. Both leave the
// loop its one plain wait a period.
TEST(PollLoop, WithoutAWatchdogTheLoopOnlyWaitsAndTicks) {
  NotifySocket socket;
  ASSERT_TRUE(socket.ok());
  std::optional<NotifyEnvironment> environment;
  environment.emplace(nullptr, "200000");
  const ServiceNotifier none = ServiceNotifier::fromEnvironment();
  environment.reset();
  environment.emplace(socket.path().c_str(), nullptr);
  const ServiceNotifier noWatchdog = ServiceNotifier::fromEnvironment();
  EXPECT_FALSE(none.enabled());
  EXPECT_EQ(none.watchdogTimeout(), std::nullopt);
  EXPECT_TRUE(noWatchdog.enabled());
  EXPECT_EQ(noWatchdog.watchdogTimeout(), std::nullopt);

  for (const ServiceNotifier* notifier : {&none, &noWatchdog}) {
    const Clock::time_point started = Clock::now();
    int ticks = 0;
    pollLoop(200ms, *notifier, [&ticks](uint64_t tick) {
      ++ticks;
      return tick < 3;
    });
    EXPECT_EQ(ticks, 3);
    EXPECT_GE(Clock::now() - started, 600ms);
    EXPECT_EQ(socket.receive(100ms), std::nullopt) << "enabled: " << notifier->enabled();
  }
  none.ready();
  none.watchdog();
  none.status("tick 1");
  EXPECT_EQ(socket.receive(100ms), std::nullopt);
  noWatchdog.ready();  // the socket does listen
  const std::optional<NotifyMessage> ready = socket.receive(1000ms);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->text, "READY=1");
}

// The loop turns, but every task is stuck: once none has ended for the
// stall limit the pings stop, with one line, and they resume when a task
// ends. A stuck long-lived task alone stops nothing.
TEST(PollLoop, PingsStopWhileNoTaskHasEndedForTheStallLimit) {
  constexpr auto kStallLimit = 1000ms;
  NotifySocket socket;
  ASSERT_TRUE(socket.ok());
  const NotifyEnvironment environment(socket.path().c_str(), "200000");  // a ping every 100 ms
  const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
  ConsoleCapture console;
  std::atomic<bool> release{false};
  const auto held = [&] { testing::waitUntil([&] { return release.load(); }, 30s); };
  ASSERT_TRUE(startLongLivedTask("for life", held));
  std::atomic<bool> stop{false}, stopped{false};
  std::atomic<int> ticks{0};
  std::promise<Clock::time_point> stuckAt;
  std::thread loop([&] {
    pollLoop(
        100ms, notifier,
        [&](uint64_t tick) {
          ticks = static_cast<int>(tick);
          if (tick == 5) {
            stuckAt.set_value(Clock::now());
            (void)startTask("stuck", held);
          }
          return !stop.load();
        },
        kStallLimit);
    stopped = true;
  });
  std::future<Clock::time_point> stuckFuture = stuckAt.get_future();
  ASSERT_EQ(stuckFuture.wait_for(10s), std::future_status::ready);
  const Clock::time_point stuck = stuckFuture.get();
  const std::vector<NotifyMessage> young = drain(socket);
  EXPECT_GE(young.size(), 3u) << "fed while only the long-lived task runs";

  // Every ping until well past the limit.
  std::vector<Clock::time_point> pings;
  for (const auto until = stuck + kStallLimit + 2s; Clock::now() < until;)
    if (std::optional<NotifyMessage> message = socket.receive(10ms)) pings.push_back(message->at);
  ASSERT_FALSE(pings.empty());
  EXPECT_GT(pings.back(), stuck + kStallLimit - 300ms) << "fed while within the limit";
  EXPECT_LT(pings.back(), stuck + kStallLimit + 1s) << "not fed past it";
  EXPECT_EQ(console.linesWith("watchdog: no task has ended for").size(), 1u) << console.text();
  EXPECT_GT(ticks.load(), 20) << "the loop itself goes on";

  release = true;  // both end
  const std::optional<NotifyMessage> resumed = socket.receive(2000ms);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->text, "WATCHDOG=1");
  stop = true;
  // Read on: a full socket would hold the loop in its next ping.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        (void)drain(socket);
        return stopped.load();
      },
      10s));
  loop.join();
  ASSERT_TRUE(testing::waitForTasks(10s));
}

}  // namespace
}  // namespace collector

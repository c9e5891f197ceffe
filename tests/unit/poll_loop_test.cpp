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

#include <future>
#include <thread>
#include <vector>

#include "support/notify_socket.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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

}  // namespace
}  // namespace collector

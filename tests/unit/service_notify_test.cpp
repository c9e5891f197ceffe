// The notify protocol: what the notifier reads from the environment
// (tests/system/notify_daemon_test.cpp runs the daemon against a socket).
#include "app/service_notify.h"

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

// The arguments are the tick number, the draws stored in the last hour and the length of the
// notice queue, in the order the text shows them.
TEST(ServiceNotify, StatusTextReadsAtAGlance) {
  EXPECT_EQ(statusText(1234, 4, 0), "tick 1234; stored 4 in the last hour; notice queue 0");
  EXPECT_EQ(statusText(1, 0, 17), "tick 1; stored 0 in the last hour; notice queue 17");
}

// The socket alone decides `enabled`. A timeout also needs a numeric WATCHDOG_USEC and a
// WATCHDOG_PID that is unset or this process's own; "sixty" loses the timeout but leaves the
// notifier enabled.
TEST(ServiceNotify, WatchdogCountsOnlyWithASocketATimeoutAndThisProcess) {
  const std::string self = std::to_string(getpid());
  // The parent's id is a valid process id that differs from this process's own.
  const std::string other = std::to_string(getppid());
  struct Case {
    const char* socket;  // nullptr: unset
    const char* usec;
    const char* pid;
    bool enabled;
    std::optional<std::chrono::microseconds> timeout;
  } cases[] = {
      {nullptr, "60000000", nullptr, false, std::nullopt},
      {"", "60000000", nullptr, false, std::nullopt},
      {"/run/notify", nullptr, nullptr, true, std::nullopt},
      {"/run/notify", "60000000", nullptr, true, 60s},
      {"/run/notify", "60000000", self.c_str(), true, 60s},
      {"/run/notify", "60000000", other.c_str(), true, std::nullopt},
      {"/run/notify", "sixty", nullptr, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // A null leaves the variable unset, which the table keeps apart from an empty value.
    const auto set = [](const char* name, const char* value) {
      if (value != nullptr) setenv(name, value, 1);
    };
    set("NOTIFY_SOCKET", c.socket);
    set("WATCHDOG_USEC", c.usec);
    set("WATCHDOG_PID", c.pid);
    const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
    // Cleared in each round because `set` skips nulls, so a value left behind would leak into the
    // next row. The checks come afterwards, so the notifier must have taken its values in
    // fromEnvironment().
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    const std::string name =
        std::string(c.socket ? c.socket : "-") + " " + (c.usec ? c.usec : "-") + " " + (c.pid ? c.pid : "-");
    EXPECT_EQ(notifier.enabled(), c.enabled) << name;
    EXPECT_EQ(notifier.watchdogTimeout(), c.timeout) << name;
  }
}

}  // namespace
}  // namespace collector

// systemd's notify protocol: readiness, watchdog pings and a status line,
// sent to the socket that the service manager names in NOTIFY_SOCKET
// (sd_notify from libsystemd).
//
// Thread safety: a ServiceNotifier is immutable after fromEnvironment();
// its methods may be called from any thread.
// REQUIRES: every message comes from the main process, as NotifyAccess=main
// wants.
//
// The contract with the unit (deploy/draw-collector.service.in, Type=notify,
// WatchdogSec=, NotifyAccess=main):
//   "READY=1"      once start-up is done, before the first polling period;
//   "WATCHDOG=1"   from the polling loop's own thread, at least every half
//                  watchdog interval (poll_loop.h), so that a loop that
//                  stops also stops the pings and systemd restarts the
//                  process;
//   "STATUS=..."   after each tick, statusText().
//
// Without NOTIFY_SOCKET nothing is sent and nothing else is done: the
// notifier is disabled and the polling loop waits exactly as it did
// before. The watchdog counts only when WATCHDOG_USEC is set and
// WATCHDOG_PID, if set, names this process (sd_watchdog_enabled). A
// message that cannot be sent is dropped silently: the console stays the
// daemon's own, and a watchdog that misses its pings restarts the process
// anyway.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace collector {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and the watchdog variables once. Call it before
  // other threads change the environment (none does in the daemon).
  static ServiceNotifier fromEnvironment();

  // Whether a service manager listens (NOTIFY_SOCKET is set).
  bool enabled() const { return enabled_; }
  // The time after which the service manager acts on a process that sent
  // no ping; nullopt when it expects none.
  std::optional<std::chrono::microseconds> watchdogTimeout() const { return watchdogTimeout_; }

  void ready() const;
  void watchdog() const;
  void status(std::string_view text) const;

 private:
  ServiceNotifier() = default;
  void send(const std::string& message) const;

  bool enabled_ = false;
  std::optional<std::chrono::microseconds> watchdogTimeout_;
};

// The status line after a tick:
// "tick 1234; stored 4 in the last hour; notice queue 0".
std::string statusText(uint64_t tick, uint64_t storedLastHour, size_t noticeQueue);

}  // namespace collector

#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace collector {
namespace {

constexpr std::string_view kReady = "READY=1";
constexpr std::string_view kWatchdog = "WATCHDOG=1";
constexpr std::string_view kStatus = "STATUS=";

}  // namespace

ServiceNotifier ServiceNotifier::fromEnvironment() {
  ServiceNotifier notifier;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return notifier;
  notifier.enabled_ = true;
  uint64_t usec = 0;
  // The variables stay in the environment: nothing this process starts
  // reads them, and keeping them lets a test see what the daemon saw.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) notifier.watchdogTimeout_ = std::chrono::microseconds(usec);
  return notifier;
}

void ServiceNotifier::ready() const { send(std::string(kReady)); }

void ServiceNotifier::watchdog() const { send(std::string(kWatchdog)); }

void ServiceNotifier::status(std::string_view text) const { send(std::string(kStatus) + std::string(text)); }

void ServiceNotifier::send(const std::string& message) const {
  if (!enabled_) return;
  (void)sd_notify(0, message.c_str());
}

std::string statusText(uint64_t tick, uint64_t storedLastHour, size_t noticeQueue) {
  return "tick " + std::to_string(tick) + "; stored " + std::to_string(storedLastHour) +
         " in the last hour; notice queue " + std::to_string(noticeQueue);
}

}  // namespace collector

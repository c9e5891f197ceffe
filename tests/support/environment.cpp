/*
 * Builds a child's environment by appending in layers: this process's entries without its
 * COLLECTOR_ ones, then the sandbox's settings, then the daemon's.
 */
#include "support/environment.h"

#include <string_view>

extern char** environ;

namespace collector::testing {

std::vector<std::string> environmentWith(std::vector<std::string> base,
                                         const std::vector<std::pair<std::string, std::string>>& settings) {
  // Entries are appended without a look at `base`: a name already there ends up in the list twice.
  for (const auto& [name, value] : settings) base.push_back(name + "=" + value);
  return base;
}

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Settings from the shell that runs the tests would otherwise reach the daemon and change what
    // is tested.
    if (!std::string_view(*entry).starts_with("COLLECTOR_")) env.emplace_back(*entry);
  }
  return env;
}

std::vector<std::string> daemonEnvironment(const std::vector<std::pair<std::string, std::string>>& sandboxSettings,
                                           const DaemonSettings& daemon) {
  std::vector<std::pair<std::string, std::string>> settings = {{"COLLECTOR_DB_USER", "collector"},
                                                               {"COLLECTOR_POLL_INTERVAL_MS", "1000"}};
  const auto add = [&settings](const char* name, const std::string& value) {
    if (!value.empty()) settings.emplace_back(name, value);
  };
  add("COLLECTOR_DB_ADDR", daemon.dbAddr);
  add("COLLECTOR_DB_PASSWORD_FILE", daemon.dbPasswordFile);
  if (daemon.redisPort != 0) add("COLLECTOR_REDIS_ADDR", "127.0.0.1:" + std::to_string(daemon.redisPort));
  add("COLLECTOR_STATE_DIR", daemon.stateDir);
  if (daemon.metricsPort != 0) add("COLLECTOR_METRICS_ADDR", "127.0.0.1:" + std::to_string(daemon.metricsPort));
  settings.insert(settings.end(), daemon.more.begin(), daemon.more.end());
  return environmentWith(environmentWith(inheritedEnvironment(), sandboxSettings), settings);
}

}  // namespace collector::testing

// Environments for the daemon and the tools that tests start as child
// processes: lists of NAME=value entries, and the settings the system tests
// give the shipped daemon beside the sandbox's.
//
// Thread safety: plain functions; inheritedEnvironment reads the process's
// environment, which the tests do not change while they run.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace collector::testing {

// `settings` as NAME=value entries after `base`.
std::vector<std::string> environmentWith(std::vector<std::string> base,
                                         const std::vector<std::pair<std::string, std::string>>& settings);

// The environment of this test process without its own COLLECTOR_*
// settings.
std::vector<std::string> inheritedEnvironment();

// The daemon's settings in a system test: user "collector" and a polling
// period of 1 s, and the rest as set here; an empty text or a zero port
// adds no setting.
struct DaemonSettings {
  std::string dbAddr;                                     // COLLECTOR_DB_ADDR
  std::string dbPasswordFile;                             // COLLECTOR_DB_PASSWORD_FILE
  int redisPort = 0;                                      // COLLECTOR_REDIS_ADDR, on 127.0.0.1
  std::string stateDir;                                   // COLLECTOR_STATE_DIR
  int metricsPort = 0;                                    // COLLECTOR_METRICS_ADDR, on 127.0.0.1
  std::vector<std::pair<std::string, std::string>> more;  // after the above
};

// inheritedEnvironment(), then `sandboxSettings` (the sandbox's
// collectorSettings()), then `daemon`.
std::vector<std::string> daemonEnvironment(const std::vector<std::pair<std::string, std::string>>& sandboxSettings,
                                           const DaemonSettings& daemon);

}  // namespace collector::testing

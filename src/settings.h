// Settings, read once at start-up from COLLECTOR_* environment variables.
// Every setting but the database user name has a built-in default. The
// password is never printed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "error.h"

namespace collector {

struct HostPort {
  std::string host;
  int port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};

struct Settings {
  std::string getOpenDataApiUrl = "http://127.0.0.1:8080/apiMyself/";
  std::string dataNotice = "http://127.0.0.1:8080/dataInNotice/";
  HostPort redisAddr{"localhost", 6379};
  HostPort dbAddr{"127.0.0.1", 5432};
  std::string dbName = "ruvo";
  std::string dbUser;
  std::string dbPassword;
  std::chrono::milliseconds pollInterval{12000};
  // host[:port] of each source.
  std::string sourceCqsscOfficial = "cqssc-official.invalid";
  std::string sourceCqsscPortal = "cqssc-portal.invalid";
  std::string sourceTjsscStats = "tjssc-stats.invalid";
  std::string sourceXzsscOfficial = "xzssc-official.invalid";
  std::string sourcePk10Official = "pk10-official.invalid";
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> processEnv(const std::string& name);

// Reads every setting. A missing user name or a value that does not parse
// gives an error whose message names the variable and what is wrong.
Result<Settings> loadSettings(const EnvLookup& env);

// Parses "host:port" or "host" (then `defaultPort`); the port must be a
// number from 1 to 65535.
Result<HostPort> parseHostPort(const std::string& text, int defaultPort);

}  // namespace collector

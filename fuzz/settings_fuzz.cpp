// Fuzz target: the settings (loadSettings, parseHostPort in settings.h;
// readSourceHosts in settings.h).
//
// Input: the environment, one "NAME=VALUE" a line (the first line of a
// name counts; a line without "=" sets nothing).
// Holds: reading never crashes; accepted settings are what the names
// promise (a user name, http:// or https:// URLs, a period of 1 ms to one
// day, a state folder); every address accepted, whether of Redis, of the
// database, of a source or any value given to parseHostPort, writes as a
// "host:port" text that reads back as itself.
//
// With Redis Sentinel, every sentinel's address does the same, the master
// has a name, and COLLECTOR_REDIS_ADDR was not set beside them.
//
// COLLECTOR_DB_PASSWORD_FILE and COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE are
// left out: their values name files to read, and a fuzzer must not read the
// machine's files (nor /dev/zero).

#include <map>
#include <string>

#include "collect/settings.h"
#include "fuzz_check.h"
#include "sources/source_table.h"

namespace collector::fuzz {
namespace {

void checkRoundTrip(const HostPort& address) {
  const Result<HostPort> again = parseHostPort(address.text(), 1);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->host == address.host && again->port == address.port);
  FUZZ_CHECK(address.port >= 1 && address.port <= 65535);
}

bool isUrl(const std::string& text) { return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0; }

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  std::string_view input = fuzz::bytesOf(data, size);
  std::map<std::string, std::string, std::less<>> variables;
  while (!input.empty()) {
    const std::string_view line = fuzz::takeLine(input);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    variables.try_emplace(std::string(line.substr(0, equals)), line.substr(equals + 1));
  }
  variables.erase("COLLECTOR_DB_PASSWORD_FILE");
  variables.erase("COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE");
  const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };

  for (const auto& [name, value] : variables) {
    const Result<HostPort> address = parseHostPort(value, 80);
    if (address) fuzz::checkRoundTrip(*address);
  }

  Result<Settings> settings = loadSettings(env);
  if (!settings) {
    FUZZ_CHECK(!settings.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(!settings->dbUser.empty() && settings->dbUser == variables.at("COLLECTOR_DB_USER"));
  FUZZ_CHECK(fuzz::isUrl(settings->statusUrl) && fuzz::isUrl(settings->noticeUrl));
  fuzz::checkRoundTrip(settings->redisAddr);
  FUZZ_CHECK(!settings->dbAddrs.empty());
  for (const HostPort& db : settings->dbAddrs) fuzz::checkRoundTrip(db);
  for (const HostPort& sentinel : settings->redisSentinels) fuzz::checkRoundTrip(sentinel);
  FUZZ_CHECK(settings->redisSentinels.empty() == settings->redisMasterName.empty());
  FUZZ_CHECK(settings->redisSentinels.empty() || !variables.contains("COLLECTOR_REDIS_ADDR"));
  FUZZ_CHECK(settings->pollInterval.count() >= 1 && settings->pollInterval.count() <= 86400000);
  FUZZ_CHECK(!settings->stateDir.empty() && !settings->dbName.empty());

  const Status hosts = readSourceHosts(env, sourceTable(), *settings);
  if (!hosts) {
    FUZZ_CHECK(!hosts.error().message.empty());
    return 0;
  }
  for (const Source& source : sourceTable()) {
    const std::optional<std::string> value = env(std::string(source.hostSetting));
    const std::string host = settings->sourceHost(source.label);
    FUZZ_CHECK(!value || host == *value);
    const Result<HostPort> address = parseHostPort(host, 80);
    FUZZ_CHECK(address.has_value());
    fuzz::checkRoundTrip(*address);
  }
  return 0;
}

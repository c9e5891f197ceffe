/*
 * Builds a Settings value by laying environment values over the member defaults, one variable at a
 * time; the first bad value ends the load with a message that begins with the variable's name.
 * Lookups in loadSettings go through the EnvLookup it is given, and processEnv is the one that
 * reads the real environment. For text, URL and host settings an unset variable keeps the default,
 * but one set to an empty text is an error. The map behind sourceHost is not filled here:
 * readSourceHosts does that.
 */
#include "settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "models.h"

namespace collector {
namespace {

// The fallback is returned as it stands, so defaultPort matters only for a set value without a
// port: "cache1" with 6379 gives cache1:6379.
Result<HostPort> hostPortSetting(const EnvLookup& env, const std::string& name, HostPort fallback, int defaultPort) {
  std::optional<std::string> value = env(name);
  if (!value) return fallback;
  Result<HostPort> parsed = parseHostPort(*value, defaultPort);
  if (!parsed) return fail(name + ": " + parsed.error().message);
  return parsed;
}

Result<std::string> textSetting(const EnvLookup& env, const std::string& name, std::string fallback) {
  std::optional<std::string> value = env(name);
  if (!value) return fallback;
  if (value->empty()) return fail(name + ": must not be empty");
  return *value;
}

Result<std::string> urlSetting(const EnvLookup& env, const std::string& name, std::string fallback) {
  Result<std::string> value = textSetting(env, name, std::move(fallback));
  if (!value) return value;
  if (value->rfind("http://", 0) != 0 && value->rfind("https://", 0) != 0)
    return fail(name + ": not an http:// or https:// URL: " + *value);
  return value;
}

// The file variable wins: once it is set, COLLECTOR_DB_PASSWORD is not consulted, and an
// unreadable file is an error, not a reason to fall back. Only the first line counts, without its
// line ending (LF or CRLF); other white space stays part of the password. An empty password is
// accepted.
Result<std::string> password(const EnvLookup& env) {
  std::optional<std::string> file = env("COLLECTOR_DB_PASSWORD_FILE");
  if (!file) return env("COLLECTOR_DB_PASSWORD").value_or("");
  std::ifstream in(*file);
  if (!in) return fail("COLLECTOR_DB_PASSWORD_FILE: cannot read " + *file);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string Settings::sourceHost(std::string_view label) const {
  // Uses find because operator[] would insert an entry, which a const method cannot do; an unknown
  // label gives an empty text.
  const auto host = sourceHosts.find(label);
  return host != sourceHosts.end() ? host->second : std::string();
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A null pointer must not reach the std::string constructor. A variable that is set but empty
  // still gives a value, the empty text.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<HostPort> parseHostPort(const std::string& text, int defaultPort) {
  HostPort result;
  std::string portText;
  // Splits at the last colon: "db1:5433" gives db1 and 5433. With more colons the rest stay in the
  // host, where the character check below refuses them, so IPv6 addresses are not accepted.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    result.host = text;
    result.port = defaultPort;
  } else {
    result.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    const std::optional<int64_t> port = parseInt64(portText);
    // The parse result is tested first, so the text and *port are looked at only after a
    // successful parse. Signs are refused by themselves because "+80" read as 80 would pass the
    // range test.
    if (!port || portText.front() == '+' || portText.front() == '-' || *port < 1 || *port > 65535)
      return fail("port is not a number from 1 to 65535: " + text);
    result.port = static_cast<int>(*port);
  }
  if (result.host.empty()) return fail("host is empty: " + text);
  for (char c : result.host)
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' || c == ':') return fail("not a host name: " + text);
  return result;
}

Result<Settings> loadSettings(const EnvLookup& env) {
  Settings s;
  std::optional<std::string> user = env("COLLECTOR_DB_USER");
  if (!user || user->empty()) return fail("COLLECTOR_DB_USER: the database user name is required");
  s.dbUser = *user;

  auto statusUrl = urlSetting(env, "COLLECTOR_STATUS_URL", s.getOpenDataApiUrl);
  if (!statusUrl) return std::unexpected(statusUrl.error());
  s.getOpenDataApiUrl = *statusUrl;
  auto noticeUrl = urlSetting(env, "COLLECTOR_NOTICE_URL", s.dataNotice);
  if (!noticeUrl) return std::unexpected(noticeUrl.error());
  s.dataNotice = *noticeUrl;
  auto redis = hostPortSetting(env, "COLLECTOR_REDIS_ADDR", s.redisAddr, 6379);
  if (!redis) return std::unexpected(redis.error());
  s.redisAddr = *redis;
  auto db = hostPortSetting(env, "COLLECTOR_DB_ADDR", s.dbAddr, 5432);
  if (!db) return std::unexpected(db.error());
  s.dbAddr = *db;
  auto dbName = textSetting(env, "COLLECTOR_DB_NAME", s.dbName);
  if (!dbName) return std::unexpected(dbName.error());
  s.dbName = *dbName;
  auto pass = password(env);
  if (!pass) return std::unexpected(pass.error());
  s.dbPassword = *pass;

  if (std::optional<std::string> interval = env("COLLECTOR_POLL_INTERVAL_MS")) {
    const std::optional<int64_t> ms = parseInt64(*interval);
    // The upper limit is one day: 24 * 60 * 60 * 1000 = 86400000 ms.
    if (!ms || *ms <= 0 || *ms > 86400000LL)
      return fail("COLLECTOR_POLL_INTERVAL_MS: not a number of milliseconds from 1 to 86400000: " + *interval);
    s.pollInterval = std::chrono::milliseconds(*ms);
  }

  // systemd's StateDirectory= hands the folder over in STATE_DIRECTORY
  // (several are separated by colons; the first is ours).
  if (std::optional<std::string> systemd = env("STATE_DIRECTORY"); systemd && !systemd->empty()) {
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; without a colon find returns npos and substr
    // takes the whole text.
    s.stateDir = systemd->substr(0, systemd->find(':'));
  }
  // Must come after the STATE_DIRECTORY step: s.stateDir is the fallback here, so
  // COLLECTOR_STATE_DIR overrides the folder from systemd.
  auto stateDir = textSetting(env, "COLLECTOR_STATE_DIR", s.stateDir);
  if (!stateDir) return std::unexpected(stateDir.error());
  s.stateDir = *stateDir;

  return s;
}

}  // namespace collector

#include "collect/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "sources/source_table.h"

extern char** environ;

namespace collector {
namespace {

constexpr std::string_view kSettingNames[] = {
#include "collect/setting_names.inc"
};

Result<HostPort> hostPortSetting(const EnvLookup& env, const std::string& name, HostPort fallback, int defaultPort) {
  std::optional<std::string> value = env(name);
  if (!value) return fallback;
  Result<HostPort> parsed = parseHostPort(*value, defaultPort);
  if (!parsed) return fail(name + ": " + parsed.error().message);
  return parsed;
}

// "host:port,host:port,...", each item as parseHostPort reads it; no item
// may be empty or name a server twice.
Result<std::vector<HostPort>> hostListSetting(const EnvLookup& env, const std::string& name,
                                              std::vector<HostPort> fallback, int defaultPort) {
  std::optional<std::string> value = env(name);
  if (!value) return fallback;
  std::vector<HostPort> hosts;
  size_t start = 0;
  for (;;) {
    const size_t comma = value->find(',', start);
    const std::string item = value->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) return fail(name + ": an empty item in the list: " + *value);
    Result<HostPort> parsed = parseHostPort(item, defaultPort);
    if (!parsed) return fail(name + ": " + parsed.error().message);
    for (const HostPort& earlier : hosts) {
      if (earlier.text() == parsed->text()) return fail(name + ": listed twice: " + parsed->text());
    }
    hosts.push_back(*parsed);
    if (comma == std::string::npos) return hosts;
    start = comma + 1;
  }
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

// Up to `limit` bytes from the start of the file `path`, stopping after the
// first newline. A file that cannot be opened, a folder, or a read error
// fails naming the variable, the file and the reason; what the file holds
// is never part of a message (it may be a secret).
Result<std::string> readHead(const std::string& variable, const std::string& path, size_t limit) {
  const auto failure = [&](int cause) {
    return fail(variable + ": cannot read " + quoteText(path) + ": " + std::strerror(cause));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct stat info {};
  int cause = 0;
  std::string text;
  if (::fstat(fd, &info) != 0) {
    cause = errno;
  } else if (S_ISDIR(info.st_mode)) {
    cause = EISDIR;
  } else {
    char chunk[4096];
    while (text.find('\n') == std::string::npos && text.size() < limit) {
      const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, limit - text.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) cause = errno;
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  if (cause != 0) return failure(cause);
  return text;
}

// The first line of a password file, without its line end.
Result<std::string> firstLineOf(const std::string& variable, const std::string& path) {
  // A password is one short line; 64 KiB is more than any.
  Result<std::string> text = readHead(variable, path, 65536);
  if (!text) return text;
  text->resize(std::min(text->find('\n'), text->size()));
  if (!text->empty() && text->back() == '\r') text->pop_back();
  return text;
}

Result<std::string> password(const EnvLookup& env) {
  std::optional<std::string> file = env("COLLECTOR_DB_PASSWORD_FILE");
  if (!file) return env("COLLECTOR_DB_PASSWORD").value_or("");
  Result<std::string> secret = firstLineOf("COLLECTOR_DB_PASSWORD_FILE", *file);
  // Taken empty, it would fail every store later with libpq's "no password
  // supplied", far from its cause.
  if (secret && secret->empty()) return fail("COLLECTOR_DB_PASSWORD_FILE: " + quoteText(*file) + " holds no password");
  return secret;
}

// Redis AUTH: optional; unset, the connections are made without it.
Status readRedisAuth(const EnvLookup& env, Settings& s) {
  if (std::optional<std::string> file = env("COLLECTOR_REDIS_PASSWORD_FILE")) {
    Result<std::string> secret = firstLineOf("COLLECTOR_REDIS_PASSWORD_FILE", *file);
    if (!secret) return std::unexpected(secret.error());
    if (secret->empty()) return fail("COLLECTOR_REDIS_PASSWORD_FILE: " + quoteText(*file) + " holds no password");
    s.redisPassword = *secret;
  } else {
    Result<std::string> secret = textSetting(env, "COLLECTOR_REDIS_PASSWORD", "");
    if (!secret) return std::unexpected(secret.error());
    s.redisPassword = *secret;
  }
  Result<std::string> username = textSetting(env, "COLLECTOR_REDIS_USERNAME", "");
  if (!username) return std::unexpected(username.error());
  if (!username->empty() && s.redisPassword.empty())
    return fail("COLLECTOR_REDIS_USERNAME: needs COLLECTOR_REDIS_PASSWORD or COLLECTOR_REDIS_PASSWORD_FILE");
  s.redisUsername = *username;
  return {};
}

// TLS to PostgreSQL: optional; unset, sslmode=disable.
Status readDatabaseTls(const EnvLookup& env, Settings& s) {
  if (std::optional<std::string> mode = env("COLLECTOR_DB_SSLMODE")) {
    if (*mode != "disable" && *mode != "require" && *mode != "verify-full")
      return fail("COLLECTOR_DB_SSLMODE: not disable, require or verify-full: " + *mode);
    s.dbSslMode = *mode;
  }
  if (std::optional<std::string> rootCert = env("COLLECTOR_DB_SSLROOTCERT")) {
    if (s.dbSslMode == "disable")
      return fail("COLLECTOR_DB_SSLROOTCERT: needs COLLECTOR_DB_SSLMODE=require or verify-full");
    // Read now, as the user the daemon runs as: a certificate it cannot
    // read would fail every connection later.
    Result<std::string> readable = readHead("COLLECTOR_DB_SSLROOTCERT", *rootCert, 1);
    if (!readable) return std::unexpected(readable.error());
    s.dbSslRootCert = *rootCert;
  }
  // libpq would look for ~/.postgresql/root.crt, which a service user has not.
  if (s.dbSslMode == "verify-full" && s.dbSslRootCert.empty())
    return fail("COLLECTOR_DB_SSLROOTCERT: required with COLLECTOR_DB_SSLMODE=verify-full");
  return {};
}

// Game 1's two sources held against each other before the store, and the
// evidence of each stored draw: each off unless set to 1.
Status readAgreement(const EnvLookup& env, Settings& s) {
  if (std::optional<std::string> agree = env("COLLECTOR_GAME1_AGREE")) {
    if (*agree != "0" && *agree != "1") return fail("COLLECTOR_GAME1_AGREE: not 0 or 1: " + *agree);
    s.game1Agree = *agree == "1";
  }
  if (std::optional<std::string> evidence = env("COLLECTOR_EVIDENCE")) {
    if (*evidence != "0" && *evidence != "1") return fail("COLLECTOR_EVIDENCE: not 0 or 1: " + *evidence);
    s.evidence = *evidence == "1";
  }
  if (std::optional<std::string> wait = env("COLLECTOR_GAME1_AGREE_WAIT_S")) {
    const std::optional<int64_t> seconds = parseInt64(*wait);
    if (!seconds || *seconds <= 0 || *seconds > 86400)
      return fail("COLLECTOR_GAME1_AGREE_WAIT_S: not a number of seconds from 1 to 86400: " + *wait);
    s.game1AgreeWait = std::chrono::seconds(*seconds);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Redis Sentinel: COLLECTOR_REDIS_SENTINELS, COLLECTOR_REDIS_MASTER_NAME,
// COLLECTOR_REDIS_SENTINEL_PASSWORD(_FILE). All unset: Redis at
// COLLECTOR_REDIS_ADDR, as always.

constexpr int kSentinelPort = 26379;

// "host:port,host:port,..." (an IPv6 address in brackets); a sentinel
// without a port listens on 26379.
Result<std::vector<HostPort>> sentinelList(const std::string& text) {
  std::vector<HostPort> sentinels;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) return fail("COLLECTOR_REDIS_SENTINELS: an empty address in " + quoteText(text));
    Result<HostPort> sentinel = parseHostPort(item, kSentinelPort);
    if (!sentinel) return fail("COLLECTOR_REDIS_SENTINELS: " + sentinel.error().message);
    sentinels.push_back(std::move(*sentinel));
    if (comma == std::string::npos) return sentinels;
    start = comma + 1;
  }
}

// Either the sentinels and the master's name, or neither; with them,
// COLLECTOR_REDIS_ADDR would be an address the collector never uses.
Status readSentinels(const EnvLookup& env, Settings& s) {
  std::optional<std::string> sentinels = env("COLLECTOR_REDIS_SENTINELS");
  std::optional<std::string> name = env("COLLECTOR_REDIS_MASTER_NAME");
  std::optional<std::string> file = env("COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE");
  std::optional<std::string> secret = env("COLLECTOR_REDIS_SENTINEL_PASSWORD");
  if (!sentinels) {
    if (name) return fail("COLLECTOR_REDIS_MASTER_NAME: needs COLLECTOR_REDIS_SENTINELS");
    if (file || secret)
      return fail(std::string(file ? "COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE" : "COLLECTOR_REDIS_SENTINEL_PASSWORD") +
                  ": needs COLLECTOR_REDIS_SENTINELS");
    return {};
  }
  if (env("COLLECTOR_REDIS_ADDR"))
    return fail(
        "COLLECTOR_REDIS_ADDR: not used with COLLECTOR_REDIS_SENTINELS (the sentinels name the master); set only one");
  Result<std::vector<HostPort>> list = sentinelList(*sentinels);
  if (!list) return std::unexpected(list.error());
  if (!name) return fail("COLLECTOR_REDIS_MASTER_NAME: required with COLLECTOR_REDIS_SENTINELS");
  if (name->empty()) return fail("COLLECTOR_REDIS_MASTER_NAME: must not be empty");
  if (file) {
    Result<std::string> read = firstLineOf("COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE", *file);
    if (!read) return std::unexpected(read.error());
    if (read->empty())
      return fail("COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE: " + quoteText(*file) + " holds no password");
    s.redisSentinelPassword = *read;
  } else if (secret) {
    if (secret->empty()) return fail("COLLECTOR_REDIS_SENTINEL_PASSWORD: must not be empty");
    s.redisSentinelPassword = *secret;
  }
  s.redisSentinels = std::move(*list);
  s.redisMasterName = *name;
  return {};
}

// ---------------------------------------------------------------------------

}  // namespace

std::string Settings::sourceHost(std::string_view label) const {
  const auto host = sourceHosts.find(label);
  return host != sourceHosts.end() ? host->second : std::string();
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

Status readDbUser(const EnvLookup& env, Settings& s) {
  std::optional<std::string> user = env("COLLECTOR_DB_USER");
  if (!user || user->empty()) return fail("COLLECTOR_DB_USER: the database user name is required");
  s.dbUser = *user;
  return {};
}

Status readCompanion(const EnvLookup& env, Settings& s) {
  auto statusUrl = urlSetting(env, "COLLECTOR_STATUS_URL", s.statusUrl);
  if (!statusUrl) return std::unexpected(statusUrl.error());
  s.statusUrl = *statusUrl;
  auto noticeUrl = urlSetting(env, "COLLECTOR_NOTICE_URL", s.noticeUrl);
  if (!noticeUrl) return std::unexpected(noticeUrl.error());
  s.noticeUrl = *noticeUrl;
  return {};
}

Status readRedisAddr(const EnvLookup& env, Settings& s) {
  auto redis = hostPortSetting(env, "COLLECTOR_REDIS_ADDR", s.redisAddr, 6379);
  if (!redis) return std::unexpected(redis.error());
  s.redisAddr = *redis;
  return {};
}

Status readDatabase(const EnvLookup& env, Settings& s) {
  auto db = hostListSetting(env, "COLLECTOR_DB_ADDR", s.dbAddrs, 5432);
  if (!db) return std::unexpected(db.error());
  s.dbAddrs = *db;
  auto dbName = textSetting(env, "COLLECTOR_DB_NAME", s.dbName);
  if (!dbName) return std::unexpected(dbName.error());
  s.dbName = *dbName;
  auto pass = password(env);
  if (!pass) return std::unexpected(pass.error());
  s.dbPassword = *pass;
  return {};
}

Status readPollInterval(const EnvLookup& env, Settings& s) {
  if (std::optional<std::string> interval = env("COLLECTOR_POLL_INTERVAL_MS")) {
    const std::optional<int64_t> ms = parseInt64(*interval);
    if (!ms || *ms <= 0 || *ms > 86400000LL)
      return fail("COLLECTOR_POLL_INTERVAL_MS: not a number of milliseconds from 1 to 86400000: " + *interval);
    s.pollInterval = std::chrono::milliseconds(*ms);
  }
  return {};
}

Status readStateDir(const EnvLookup& env, Settings& s) {
  // systemd's StateDirectory= hands the folder over in STATE_DIRECTORY
  // (several are separated by colons; the first is ours). An empty first
  // folder names none, like an empty value (taken as it is, it left the
  // collector a state folder without a name, which start-up cannot create).
  if (std::optional<std::string> systemd = env("STATE_DIRECTORY")) {
    const std::string first = systemd->substr(0, systemd->find(':'));
    if (!first.empty()) s.stateDir = first;
  }
  auto stateDir = textSetting(env, "COLLECTOR_STATE_DIR", s.stateDir);
  if (!stateDir) return std::unexpected(stateDir.error());
  s.stateDir = *stateDir;
  return {};
}

Status readObserving(const EnvLookup& env, Settings& s) {
  // The metrics endpoint and status page: off unless an address is set.
  if (std::optional<std::string> metrics = env("COLLECTOR_METRICS_ADDR")) {
    Result<HostPort> addr = parseListenAddr(*metrics);
    if (!addr) return fail("COLLECTOR_METRICS_ADDR: " + addr.error().message);
    s.metricsAddr = *addr;
  }
  if (std::optional<std::string> stale = env("COLLECTOR_STALE_AFTER_S")) {
    const std::optional<int64_t> seconds = parseInt64(*stale);
    if (!seconds || *seconds <= 0 || *seconds > 30 * 86400LL)
      return fail("COLLECTOR_STALE_AFTER_S: not a number of seconds from 1 to 2592000: " + *stale);
    s.staleAfter = std::chrono::seconds(*seconds);
  }
  return {};
}

// Both time limits of every page fetch: the connect limit and the
// deadline of each attempt.
Status readFetchTimeout(const EnvLookup& env, Settings& s) {
  if (std::optional<std::string> timeout = env("COLLECTOR_FETCH_TIMEOUT_MS")) {
    const std::optional<int64_t> ms = parseInt64(*timeout);
    if (!ms || *ms <= 0 || *ms > 86400000LL)
      return fail("COLLECTOR_FETCH_TIMEOUT_MS: not a number of milliseconds from 1 to 86400000: " + *timeout);
    s.fetchTimeout = std::chrono::milliseconds(*ms);
  }
  return {};
}

// Every setting's step, in the order loadSettings reads them (its error is
// the first step's that fails), with the peer it concerns.
struct SettingStep {
  SettingPeer peer;
  Status (*read)(const EnvLookup& env, Settings& s);
};
constexpr SettingStep kSteps[] = {
    {SettingPeer::kDatabase, readDbUser},      {SettingPeer::kCompanion, readCompanion},
    {SettingPeer::kRedis, readRedisAddr},      {SettingPeer::kDatabase, readDatabase},
    {SettingPeer::kDaemon, readPollInterval},  {SettingPeer::kStateFolder, readStateDir},
    {SettingPeer::kDaemon, readObserving},     {SettingPeer::kDaemon, readFetchTimeout},
    {SettingPeer::kDaemon, readAgreement},     {SettingPeer::kRedis, readRedisAuth},
    {SettingPeer::kDatabase, readDatabaseTls}, {SettingPeer::kRedis, readSentinels},
};

}  // namespace

SettingsRead readEverySetting(const EnvLookup& env) {
  SettingsRead read;
  for (const SettingStep& step : kSteps) {
    if (Status done = step.read(env, read.settings); !done) read.refused.push_back({step.peer, done.error()});
  }
  return read;
}

Result<Settings> loadSettings(const EnvLookup& env) {
  SettingsRead read = readEverySetting(env);
  if (!read.refused.empty()) return std::unexpected(std::move(read.refused.front().error));
  return std::move(read.settings);
}

namespace {

// A name under ".invalid" resolves nowhere (RFC 6761): the placeholders of
// the shipped settings file.
bool placeholder(std::string_view host) {
  constexpr std::string_view kInvalid = ".invalid";
  if (host.ends_with('.')) host.remove_suffix(1);
  return host.size() >= kInvalid.size() && equalsIgnoringCase(host.substr(host.size() - kInvalid.size()), kInvalid);
}

}  // namespace

Status readSourceHosts(const EnvLookup& env, const std::vector<Source>& table, Settings& settings) {
  std::string missing;  // the variables not set, or set to a placeholder
  for (const Source& source : table) {
    const std::string variable(source.hostSetting);
    const std::optional<std::string> value = env(variable);
    if (!value) {
      missing += (missing.empty() ? "" : ", ") + variable;
      continue;
    }
    if (value->empty()) return fail(variable + ": must not be empty");
    Result<HostPort> host = parseHostPort(*value, 80);
    if (!host) return fail(variable + ": not a host[:port]: " + *value);
    if (placeholder(host->host)) {
      missing += (missing.empty() ? "" : ", ") + variable;
      continue;
    }
    settings.sourceHosts[std::string(source.label)] = *value;
  }
  // All of them in one line: an operator fixes the settings file once.
  if (!missing.empty())
    return fail(missing + ": not set, or still a placeholder (*.invalid): set each to its source's host[:port]");
  return {};
}

namespace {

// Optimal string alignment distance: letters added, dropped or changed,
// and two neighbours swapped, each one step.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::span<const std::string_view> settingNames() { return kSettingNames; }

std::string UnknownSetting::text() const { return name + ": no such setting, ignored; the nearest is " + nearest; }

std::vector<UnknownSetting> unknownSettings(const std::vector<std::string>& names) {
  std::vector<UnknownSetting> unknown;
  for (const std::string& name : names) {
    if (!name.starts_with("COLLECTOR_")) continue;
    if (std::find(std::begin(kSettingNames), std::end(kSettingNames), name) != std::end(kSettingNames)) continue;
    // Of equals, the first in the table.
    std::string_view nearest;
    size_t best = std::string_view::npos;
    for (std::string_view known : kSettingNames) {
      const size_t distance = editDistance(name, known);
      if (distance < best) {
        best = distance;
        nearest = known;
      }
    }
    unknown.push_back(UnknownSetting{name, std::string(nearest)});
  }
  return unknown;
}

std::vector<std::string> processEnvNames() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    names.emplace_back(variable.substr(0, variable.find('=')));
  }
  return names;
}

}  // namespace collector

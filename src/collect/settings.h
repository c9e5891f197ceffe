// Settings, read once at start-up from COLLECTOR_* environment variables.
// Every setting but the database user name and the source hosts has a
// built-in default. The source hosts are read by the source table, which
// names their variables (readSourceHosts, below). No password is ever
// printed, nor what a password file holds.
//
// Thread safety: Settings is a value; the functions are pure but for the
// process environment they may read, which start-up reads before any other
// thread exists.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/host_port.h"
#include "sources/source_table.h"

namespace collector {

// Every field is one setting's (collect/settings_table.h, which names
// them), but sourceHosts, which holds the source table's.
struct Settings {
  // Each setting's default, as its row of the table gives it.
  Settings();

  std::string statusUrl;
  std::string noticeUrl;
  HostPort redisAddr;
  // The PostgreSQL servers, in the order given: one, or a primary and its
  // standbys, of which each new connection takes the one that accepts
  // writes.
  std::vector<HostPort> dbAddrs;
  std::string dbName;
  std::string dbUser;
  std::string dbPassword;
  std::chrono::milliseconds pollInterval{};
  // The folder the daemon owns for its state (the durable notice queue).
  std::string stateDir;
  // The connect limit and the per-attempt deadline of every page fetch.
  std::chrono::milliseconds fetchTimeout{};
  // host[:port] of each source, by source label.
  std::map<std::string, std::string, std::less<>> sourceHosts;
  // Where the metrics endpoint and status page listen; none when unset. The
  // host of an IPv6 literal is kept without its brackets.
  std::optional<HostPort> metricsAddr;
  // A game is stale on the status page once no draw was stored for this long.
  std::chrono::seconds staleAfter{};
  // Redis AUTH on each new connection: none while the password is empty;
  // "auth <password>", or "auth <username> <password>" for an ACL user.
  std::string redisUsername;
  std::string redisPassword;
  // TLS to PostgreSQL: libpq's sslmode ("disable", "require" or
  // "verify-full") and the root certificate file ("" for none).
  std::string dbSslMode;
  std::string dbSslRootCert;
  // Game 1 is stored only once both its sources show the draw with the
  // same digits; while one of them shows nothing, the draw is stored from
  // the other once it has shown the same digits for this long.
  bool game1Agree = false;
  std::chrono::seconds game1AgreeWait{};
  // Each stored draw's evidence kept in draw_evidence (evidence.h).
  bool evidence = false;

  // Redis Sentinel: with sentinels, redisAddr is not used and every new
  // Redis connection goes to the master the sentinels name
  // redisMasterName; the sentinel password (none while empty) goes to
  // each sentinel with AUTH.
  std::vector<HostPort> redisSentinels;
  std::string redisMasterName;
  std::string redisSentinelPassword;

  // The host[:port] of the source `label`. Start-up refuses to run unless
  // every source has one (readSourceHosts); empty for a label it never read.
  std::string sourceHost(std::string_view label) const;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> processEnv(const std::string& name);

// Reads every setting. A missing user name or a value that does not parse
// gives an error whose message names the variable and what is wrong.
Result<Settings> loadSettings(const EnvLookup& env);

// What a setting concerns: the peer it leads to, or the daemon itself
// (polling, fetch limits, the metrics endpoint, the agreement). kSources:
// the source hosts, which readSourceHosts reads.
enum class SettingPeer { kRedis, kDatabase, kCompanion, kSources, kStateFolder, kDaemon };

struct SettingRefusal {
  SettingPeer peer;
  Error error;  // as loadSettings gives it
};

// Every setting read, also past a refused one, for the pre-flight check:
// a refused value leaves its default (or what was read of its group) in
// `settings`, so the peers of `refused` must not be trusted. The first
// refusal is loadSettings' error.
struct SettingsRead {
  Settings settings;
  std::vector<SettingRefusal> refused;
};
SettingsRead readEverySetting(const EnvLookup& env);

// Every setting's name, in the order of the table of settings
// (settings_table.h), which --help and the references show.
std::span<const std::string_view> settingNames();

// A COLLECTOR_* variable that names no setting, most likely misspelt, so
// that its setting keeps its default; and the setting whose name is
// nearest to it (fewest letters added, dropped, changed or two swapped).
struct UnknownSetting {
  std::string name;
  std::string nearest;
  // The line that names it, e.g. COLLECTOR_REDIS_ADR: no such setting,
  // ignored; the nearest is COLLECTOR_REDIS_ADDR
  std::string text() const;
};

// The variables of `names` (the environment's) that start with
// "COLLECTOR_" and name no setting, in the order given.
std::vector<UnknownSetting> unknownSettings(const std::vector<std::string>& names);

// The names of the process environment's variables.
std::vector<std::string> processEnvNames();

// Reads the host[:port] of every source of `table` from the variable its
// row names into settings.sourceHosts. A value that is empty or no
// host[:port] fails with an error naming the variable. Variables that are
// unset or still name a placeholder under ".invalid" fail together, in
// one error naming all of them.
Status readSourceHosts(const EnvLookup& env, const std::vector<Source>& table, Settings& settings);

}  // namespace collector

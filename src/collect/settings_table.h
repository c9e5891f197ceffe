// The table of settings: one row per COLLECTOR_* variable, in the order
// --help, the man pages and docs/settings.md show them. A row names the
// variable, how its value is read (its parser and the parser's bounds),
// the field of Settings it fills, its default and what it means.
// Settings{} holds the rows' defaults, each read by its own row's parser;
// loadSettings reads the rows in the steps of kSettingSteps; app/usage
// makes --help and the references from the rows; settings_table_test holds
// the rest of the tree (the docs, the shipped settings file, the code that
// names a variable) against them.
//
// Thread safety: constant data.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clients/pg_conn.h"
#include "collect/settings.h"

namespace collector {

enum class SettingParse : uint8_t {
  kText,        // any text but an empty one
  kSecret,      // any text, an empty one too
  kUrl,         // an http:// or https:// URL
  kHost,        // host[:port], `port` when left out
  kHostList,    // host[:port],host[:port],... (`list`), `port` when left out
  kListen,      // host:port to listen on, the port required
  kNumber,      // a whole number within `range`
  kChoice,      // one of `words`; a bool field is false for the first
  kSecretFile,  // a file whose first line is the secret, an empty one refused
  kReadable,    // a file the daemon's user can read; its path is kept
  kFolder,      // a folder; systemd's STATE_DIRECTORY comes before the default
  kSourceHost,  // a source's host[:port], read by readSourceHosts
};

struct SettingRange {
  int64_t min = 0;
  int64_t max = 0;
  std::string_view unit;  // "milliseconds", "seconds"
};

// How a list of servers is read: an empty item is refused with `emptyItem`
// and the whole value (in quotes when `quoted`); `distinct`: no server
// twice.
struct SettingList {
  bool distinct = false;
  bool quoted = false;
  std::string_view emptyItem;
};

// What another setting asks of this one: the row is refused, with
// "<variable>: <text>" (variable: the row's own when empty), when `broken`
// holds. Used when the rows before it in its step have been read.
struct SettingTie {
  bool (*broken)(const EnvLookup& env, const Settings& s) = nullptr;
  std::string_view variable;
  std::string_view text;
};

using SettingField =
    std::variant<std::monostate, std::string Settings::*, HostPort Settings::*, std::vector<HostPort> Settings::*,
                 std::optional<HostPort> Settings::*, std::chrono::milliseconds Settings::*,
                 std::chrono::seconds Settings::*, bool Settings::*>;

struct SettingSpec {
  std::string_view name;
  SettingParse parse = SettingParse::kText;
  SettingField field = {};
  // Read by `parse` as a value of the variable when it is unset; or
  // "required", "unset" or "empty", which leave the field empty. A
  // required row is refused when unset or empty.
  std::string_view byDefault;
  // One paragraph, for --help and the references; `code` in backquotes.
  std::string_view meaning;
  // docs/settings.md only: what else an operator needs to know.
  std::string_view more = {};
  int port = 0;  // kHost, kHostList, kSourceHost
  SettingRange range = {};
  std::span<const std::string_view> words = {};
  SettingList list = {};
  // A variable that wins over this one when set (its password file): then
  // this one is not read at all.
  std::string_view winner = {};
  SettingTie needs = {};         // when set, before its value is read
  SettingTie requiredWith = {};  // when unset
  SettingTie after = {};         // when set, once its value is read
};

namespace setting_ties {
inline bool always(const EnvLookup&, const Settings&) { return true; }
inline bool noSentinels(const EnvLookup&, const Settings& s) { return s.redisSentinels.empty(); }
inline bool sentinels(const EnvLookup&, const Settings& s) { return !s.redisSentinels.empty(); }
inline bool redisAddrSet(const EnvLookup& env, const Settings&) { return env("COLLECTOR_REDIS_ADDR").has_value(); }
inline bool noRedisPassword(const EnvLookup&, const Settings& s) { return s.redisPassword.empty(); }
inline bool noTls(const EnvLookup&, const Settings& s) { return s.dbSslMode == "disable"; }
inline bool verifyFull(const EnvLookup&, const Settings& s) { return s.dbSslMode == "verify-full"; }
}  // namespace setting_ties

inline constexpr std::string_view kZeroOrOne[] = {"0", "1"};
inline constexpr std::string_view kSslModes[] = {"disable", "require", "verify-full"};
inline constexpr SettingRange kMilliseconds{1, 86400000, "milliseconds"};
// A source host's port when it names none (readSourceHosts).
inline constexpr int kSourceDefaultPort = 80;
inline constexpr std::string_view kSourceMore =
    "No default: a source setting that is unset, or still names the placeholder of the shipped settings file (a "
    "host under `.invalid`), stops start-up, all such sources named in the one line (what each host must serve: "
    "\"The five sources\" in the deploying guide).";

inline constexpr SettingSpec kSettingTable[] = {
    {.name = "COLLECTOR_STATUS_URL",
     .parse = SettingParse::kUrl,
     .field = &Settings::statusUrl,
     .byDefault = "http://127.0.0.1:8080/apiMyself/",
     .meaning = "companion status endpoint; the game id is appended"},
    {.name = "COLLECTOR_NOTICE_URL",
     .parse = SettingParse::kUrl,
     .field = &Settings::noticeUrl,
     .byDefault = "http://127.0.0.1:8080/dataInNotice/",
     .meaning = "companion notice endpoint; \"<type>/<draw>\" is appended"},
    {.name = "COLLECTOR_REDIS_ADDR",
     .parse = SettingParse::kHost,
     .field = &Settings::redisAddr,
     .byDefault = "localhost",
     .meaning = "Redis host:port (database 1 is used); an IPv6 address in brackets, `[::1]:6379`; unused with "
                "COLLECTOR_REDIS_SENTINELS",
     .more = "Redis over TLS is not supported: Debian 12's hiredis (0.14) has no TLS; keep Redis on a trusted "
             "network or the same host.",
     .port = 6379},
    {.name = "COLLECTOR_REDIS_SENTINELS",
     .parse = SettingParse::kHostList,
     .field = &Settings::redisSentinels,
     .byDefault = "unset",
     .meaning = "Redis under Sentinel: the sentinels, `host:port,host:port,…` (an IPv6 address in brackets; 26379 "
                "when the port is left out). Each new connection asks them in turn for the master; "
                "COLLECTOR_REDIS_ADDR must then be unset (both set: exit 2) (docs/high-availability.md, \"Redis under "
                "Sentinel\")",
     .port = 26379,
     .list = {.distinct = false, .quoted = true, .emptyItem = "an empty address in "},
     .needs = {setting_ties::redisAddrSet, "COLLECTOR_REDIS_ADDR",
               "not used with COLLECTOR_REDIS_SENTINELS (the sentinels name the master); set only one"}},
    {.name = "COLLECTOR_REDIS_MASTER_NAME",
     .parse = SettingParse::kText,
     .field = &Settings::redisMasterName,
     .byDefault = "unset",
     .meaning = "the name the sentinels monitor the master under (`sentinel monitor <name> …`); required with "
                "COLLECTOR_REDIS_SENTINELS, and only with it",
     .needs = {setting_ties::noSentinels, {}, "needs COLLECTOR_REDIS_SENTINELS"},
     .requiredWith = {setting_ties::sentinels, {}, "required with COLLECTOR_REDIS_SENTINELS"}},
    {.name = "COLLECTOR_REDIS_SENTINEL_PASSWORD",
     .parse = SettingParse::kText,
     .field = &Settings::redisSentinelPassword,
     .byDefault = "unset",
     .meaning = "the sentinels' own AUTH password (their `requirepass`), sent to each sentinel before it is asked; "
                "only with COLLECTOR_REDIS_SENTINELS. The servers' password stays COLLECTOR_REDIS_PASSWORD",
     .more = "Never printed.",
     .winner = "COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE",
     .needs = {setting_ties::noSentinels, {}, "needs COLLECTOR_REDIS_SENTINELS"}},
    {.name = "COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE",
     .parse = SettingParse::kSecretFile,
     .field = &Settings::redisSentinelPassword,
     .byDefault = "unset",
     .meaning = "file whose first line is the sentinels' password (an empty one is refused); wins over "
                "COLLECTOR_REDIS_SENTINEL_PASSWORD",
     .more = "Read once at start-up, as the user the daemon runs as; what it holds is never printed.",
     .needs = {setting_ties::noSentinels, {}, "needs COLLECTOR_REDIS_SENTINELS"}},
    {.name = "COLLECTOR_DB_ADDR",
     .parse = SettingParse::kHostList,
     .field = &Settings::dbAddrs,
     .byDefault = kPgDefaultHost,
     .meaning = "PostgreSQL host:port, or a primary and its standbys as `host:port,host:port,...` with no spaces, "
                "each new connection going to the one that accepts writes (docs/high-availability.md, \"PostgreSQL "
                "failover\"); an IPv6 address in brackets, `[::1]:5432`",
     .port = kPgDefaultPort,
     .list = {.distinct = true, .quoted = false, .emptyItem = "an empty item in the list: "}},
    {.name = "COLLECTOR_DB_NAME",
     .parse = SettingParse::kText,
     .field = &Settings::dbName,
     .byDefault = kPgDefaultDatabase,
     .meaning = "database holding the results table (`deploy/schema.sql`)"},
    {.name = "COLLECTOR_DB_USER",
     .parse = SettingParse::kText,
     .field = &Settings::dbUser,
     .byDefault = "required",
     .meaning = "database user",
     .requiredWith = {setting_ties::always, {}, "the database user name is required"}},
    {.name = "COLLECTOR_DB_PASSWORD",
     .parse = SettingParse::kSecret,
     .field = &Settings::dbPassword,
     .byDefault = "empty",
     .meaning = "database password",
     .more = "Never printed; COLLECTOR_DB_PASSWORD_FILE keeps it out of the environment.",
     .winner = "COLLECTOR_DB_PASSWORD_FILE"},
    {.name = "COLLECTOR_DB_PASSWORD_FILE",
     .parse = SettingParse::kSecretFile,
     .field = &Settings::dbPassword,
     .byDefault = "unset",
     .meaning = "file whose first line is the password (an empty one is refused); wins over COLLECTOR_DB_PASSWORD",
     .more = "Read once at start-up, as the user the daemon runs as; what it holds is never printed. A file that "
             "cannot be read (missing, a folder, no permission) stops start-up with a line naming the file and "
             "the reason; so does an empty first line, which would otherwise fail every store later with "
             "libpq's \"no password supplied\"."},
    {.name = "COLLECTOR_DB_SSLMODE",
     .parse = SettingParse::kChoice,
     .field = &Settings::dbSslMode,
     .byDefault = kPgDefaultSslMode,
     .meaning = "TLS to PostgreSQL: `disable`, `require` (encrypted) or `verify-full` (encrypted, the server's "
                "certificate checked against COLLECTOR_DB_SSLROOTCERT and the host name of COLLECTOR_DB_ADDR)",
     .words = kSslModes},
    {.name = "COLLECTOR_DB_SSLROOTCERT",
     .parse = SettingParse::kReadable,
     .field = &Settings::dbSslRootCert,
     .byDefault = "unset",
     .meaning = "PEM file of the certificate authority for the server's certificate; required with `verify-full`; "
                "with `require` it makes libpq check the chain too",
     .more = "Read at start-up, as the user the daemon runs as: a certificate it cannot read would fail every "
             "connection later. Without it, libpq would look for ~/.postgresql/root.crt, which a service user "
             "has not.",
     .needs = {setting_ties::noTls, {}, "needs COLLECTOR_DB_SSLMODE=require or verify-full"},
     .requiredWith = {setting_ties::verifyFull, {}, "required with COLLECTOR_DB_SSLMODE=verify-full"}},
    {.name = "COLLECTOR_REDIS_PASSWORD",
     .parse = SettingParse::kText,
     .field = &Settings::redisPassword,
     .byDefault = "unset",
     .meaning = "Redis AUTH password, sent on each new connection before SELECT",
     .more = "Never printed.",
     .winner = "COLLECTOR_REDIS_PASSWORD_FILE"},
    {.name = "COLLECTOR_REDIS_PASSWORD_FILE",
     .parse = SettingParse::kSecretFile,
     .field = &Settings::redisPassword,
     .byDefault = "unset",
     .meaning = "file whose first line is the Redis password (an empty one is refused); wins over "
                "COLLECTOR_REDIS_PASSWORD",
     .more = "Read once at start-up, as the user the daemon runs as; what it holds is never printed."},
    {.name = "COLLECTOR_REDIS_USERNAME",
     .parse = SettingParse::kText,
     .field = &Settings::redisUsername,
     .byDefault = "unset",
     .meaning = "Redis ACL user for AUTH (`auth <user> <password>`); needs a password",
     .after = {setting_ties::noRedisPassword, {}, "needs COLLECTOR_REDIS_PASSWORD or COLLECTOR_REDIS_PASSWORD_FILE"}},
    {.name = "COLLECTOR_POLL_INTERVAL_MS",
     .parse = SettingParse::kNumber,
     .field = &Settings::pollInterval,
     .byDefault = "12000",
     .meaning = "polling period in milliseconds",
     .range = kMilliseconds},
    {.name = "COLLECTOR_FETCH_TIMEOUT_MS",
     .parse = SettingParse::kNumber,
     .field = &Settings::fetchTimeout,
     .byDefault = "120000",
     .meaning = "time limit of every page fetch, in milliseconds: for opening the connection, and the deadline of "
                "each of its 3 attempts (request, reply and whole body)",
     .range = kMilliseconds},
    {.name = "COLLECTOR_STATE_DIR",
     .parse = SettingParse::kFolder,
     .field = &Settings::stateDir,
     .byDefault = "/var/lib/draw-collector",
     .meaning = "folder the daemon owns: the durable notice queue (`notices.log`); created when missing",
     .more = "systemd's StateDirectory= hands the folder over in STATE_DIRECTORY (of several, separated by colons, "
             "the first; an empty first one names none). Start-up stops with status 2 when the folder cannot be "
             "created or written or `notices.log` cannot be read, and with status 1 while another collector "
             "holds the lock (`flock` on `lock`) in the same folder, or the folder's device is failing. A full disk "
             "(ENOSPC, EDQUOT) costs a start nothing: a sound `notices.log` is used as it is, and only a damaged "
             "or mostly dead one is rewritten at start-up (a rewrite that fails is one `done() state:` line, and "
             "the old file stays in use)."},
    {.name = "COLLECTOR_SOURCE_CQSSC_OFFICIAL",
     .parse = SettingParse::kSourceHost,
     .byDefault = "required",
     .meaning = "host[:port] of the Chongqing operator's draw-number page",
     .more = kSourceMore,
     .port = kSourceDefaultPort},
    {.name = "COLLECTOR_SOURCE_CQSSC_PORTAL",
     .parse = SettingParse::kSourceHost,
     .byDefault = "required",
     .meaning = "host[:port] of the portal's award service",
     .more = kSourceMore,
     .port = kSourceDefaultPort},
    {.name = "COLLECTOR_SOURCE_TJSSC_STATS",
     .parse = SettingParse::kSourceHost,
     .byDefault = "required",
     .meaning = "host[:port] of the Tianjin statistics site",
     .more = kSourceMore,
     .port = kSourceDefaultPort},
    {.name = "COLLECTOR_SOURCE_XZSSC_OFFICIAL",
     .parse = SettingParse::kSourceHost,
     .byDefault = "required",
     .meaning = "host[:port] of the Xinjiang operator's site",
     .more = kSourceMore,
     .port = kSourceDefaultPort},
    {.name = "COLLECTOR_SOURCE_PK10_OFFICIAL",
     .parse = SettingParse::kSourceHost,
     .byDefault = "required",
     .meaning = "host[:port] of the Beijing operator's site",
     .more = kSourceMore,
     .port = kSourceDefaultPort},
    {.name = "COLLECTOR_METRICS_ADDR",
     .parse = SettingParse::kListen,
     .field = &Settings::metricsAddr,
     .byDefault = "unset",
     .meaning = "host:port (or [IPv6]:port) of the metrics endpoint and status page; unset: none "
                "(docs/deploying.md, \"Watching it\")",
     .more = "An address that cannot be listened on (no such address, the port in use) stops start-up with "
             "status 2."},
    {.name = "COLLECTOR_STALE_AFTER_S",
     .parse = SettingParse::kNumber,
     .field = &Settings::staleAfter,
     .byDefault = "1800",
     .meaning = "seconds without a stored draw after which the status page and `draw_collector_game_stale` call a "
                "game stale",
     .range = {1, 30 * 86400LL, "seconds"}},
    {.name = "COLLECTOR_GAME1_AGREE",
     .parse = SettingParse::kChoice,
     .field = &Settings::game1Agree,
     .byDefault = "0",
     .meaning = "`1`: a draw of game 1 is stored only once both its sources show it with the same digits; `0`: the "
                "first source to show it stores it (docs/troubleshooting.md, \"Results before the store\")",
     .words = kZeroOrOne},
    {.name = "COLLECTOR_GAME1_AGREE_WAIT_S",
     .parse = SettingParse::kNumber,
     .field = &Settings::game1AgreeWait,
     .byDefault = "600",
     .meaning = "with COLLECTOR_GAME1_AGREE=1: seconds a draw of game 1 that only one source shows must have been "
                "shown by it with the same digits before it is stored from that source alone (1 to 86400)",
     .range = {1, 86400, "seconds"}},
    {.name = "COLLECTOR_EVIDENCE",
     .parse = SettingParse::kChoice,
     .field = &Settings::evidence,
     .byDefault = "0",
     .meaning = "`1`: each draw this collector stores gets one row in `draw_evidence` (the source, the URL fetched, "
                "the time, the HTTP status, the SHA-256 of the page, the part of it around the draw), in a "
                "transaction of its own after the draw's; `0`: no statement for it (docs/deploying.md, \"Keeping "
                "the evidence\"). The shipped settings file sets 1",
     .words = kZeroOrOne},
};

// The order loadSettings reads the rows in: step by step, each step's rows
// in the order given, a step ending at its first refused row (the check
// prints one line for each refused step), with the peer a step concerns.
// The source hosts are no step's: readSourceHosts reads them.
struct SettingStep {
  SettingPeer peer;
  const char* names[4];  // the unused ones null
};
inline constexpr SettingStep kSettingSteps[] = {
    {SettingPeer::kDatabase, {"COLLECTOR_DB_USER"}},
    {SettingPeer::kCompanion, {"COLLECTOR_STATUS_URL", "COLLECTOR_NOTICE_URL"}},
    {SettingPeer::kRedis, {"COLLECTOR_REDIS_ADDR"}},
    {SettingPeer::kDatabase,
     {"COLLECTOR_DB_ADDR", "COLLECTOR_DB_NAME", "COLLECTOR_DB_PASSWORD_FILE", "COLLECTOR_DB_PASSWORD"}},
    {SettingPeer::kDaemon, {"COLLECTOR_POLL_INTERVAL_MS"}},
    {SettingPeer::kStateFolder, {"COLLECTOR_STATE_DIR"}},
    {SettingPeer::kDaemon, {"COLLECTOR_METRICS_ADDR", "COLLECTOR_STALE_AFTER_S"}},
    {SettingPeer::kDaemon, {"COLLECTOR_FETCH_TIMEOUT_MS"}},
    {SettingPeer::kDaemon, {"COLLECTOR_GAME1_AGREE", "COLLECTOR_EVIDENCE", "COLLECTOR_GAME1_AGREE_WAIT_S"}},
    {SettingPeer::kRedis, {"COLLECTOR_REDIS_PASSWORD_FILE", "COLLECTOR_REDIS_PASSWORD", "COLLECTOR_REDIS_USERNAME"}},
    {SettingPeer::kDatabase, {"COLLECTOR_DB_SSLMODE", "COLLECTOR_DB_SSLROOTCERT"}},
    {SettingPeer::kRedis,
     {"COLLECTOR_REDIS_SENTINELS", "COLLECTOR_REDIS_MASTER_NAME", "COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE",
      "COLLECTOR_REDIS_SENTINEL_PASSWORD"}},
};

// The row named `name`; nullptr for none.
constexpr const SettingSpec* findSetting(std::string_view name) {
  for (const SettingSpec& row : kSettingTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The row's field in `s`, written as the variable would be
// ("127.0.0.1:5432", "12000", "0"); "" for an empty one.
std::string settingText(const Settings& s, const SettingSpec& row);

// The default as --help and the references show it: the value Settings{}
// holds, written as the variable would be ("127.0.0.1:5432"), or
// "required", "unset" or "empty".
std::string shownDefault(const SettingSpec& row);

}  // namespace collector

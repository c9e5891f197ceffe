/*
 * Checks how the collector's settings are read from environment variables: defaults, accepted
 * forms, refusals with their messages, and warnings for misspelt names. The environment is a map
 * wrapped in a lookup function, so the process's own variables play no part. Most tests build such
 * a map, let withSources add the source hosts, and pass it through load, which reads the common
 * settings first and the source hosts second. The tests are mainly tables of cases, each row
 * holding an environment and the value or message expected from it. Secrets and certificates go
 * through real files in the test's temporary folder, which must be written before the load and are
 * removed after it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "collect/settings.h"
#include "collect/settings_table.h"
#include "sources/source_table.h"

namespace collector {
namespace {

// The lambda keeps its own copy of the map, so the lookup stays usable after the argument is gone.
// An absent name gives nullopt, while a name set to "" gives an empty string. The tests rely on
// that difference: COLLECTOR_DB_ADDR unset means the local server, but set to "" it is refused.
EnvLookup envOf(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The five source hosts a complete installation sets, added to `values`
// unless it names them itself.
std::map<std::string, std::string> withSources(std::map<std::string, std::string> values) {
  // The port goes up for each row of the table, even where try_emplace keeps a host the case set
  // itself, because the argument is evaluated either way. A source's port therefore depends only
  // on its place in the table: the first gets 8081 and the fifth 8085, whatever the case
  // overrides.
  int port = 8081;
  for (const Source& source : sourceTable())
    values.try_emplace(std::string(source.hostSetting), "127.0.0.1:" + std::to_string(port++));
  return values;
}

// Settings as start-up reads them: the common ones, then the source hosts
// that the source table names.
Result<Settings> load(const EnvLookup& env) {
  // The order decides which error a test sees. A refused common setting returns at once, so a
  // source host's error shows only when the common settings were all accepted. The hosts are then
  // filled into the same Settings object, and a failure there replaces the whole result with its
  // error.
  Result<Settings> s = loadSettings(env);
  if (!s) return s;
  if (Status hosts = readSourceHosts(env, sourceTable(), *s); !hosts) return std::unexpected(hosts.error());
  return s;
}

// Unset, every setting holds its row's default (the value the reference
// shows, docs/settings.md, which settings_table_test holds against the
// table), or nothing; the user name and the source hosts are all it needs.
TEST(Settings, DefaultsNeedOnlyTheUserNameAndTheSources) {
  Result<Settings> s = load(envOf(withSources({{"COLLECTOR_DB_USER", "collector"}})));
  // The text streamed after an assertion is evaluated only when the assertion fails, so error() is
  // read here only if there is an error. ASSERT also ends the test on failure, which keeps the
  // later uses of s-> away from a Result without settings.
  ASSERT_TRUE(s) << s.error().message;
  size_t defaults = 0;
  for (const SettingSpec& row : kSettingTable) {
    // These rows have no default to compare: the environment above had to supply the user name and
    // the hosts.
    if (row.parse == SettingParse::kSourceHost || row.name == "COLLECTOR_DB_USER") continue;
    SCOPED_TRACE(std::string(row.name));
    // shownDefault gives the text of the reference, not a value. The words "unset" and "empty"
    // both stand for an empty settingText, so they are handled apart from rows whose text can be
    // compared directly.
    const std::string shown = shownDefault(row);
    if (shown == "unset" || shown == "empty") {
      // No AUTH, no TLS, no sentinels, no metrics: the connections of old.
      EXPECT_EQ(settingText(*s, row), "");
      continue;
    }
    ++defaults;
    // The state folder's row is worded as a fallback, so its text is the fixed prefix followed by
    // the value. With STATE_DIRECTORY absent from this environment, the value after "else" is the
    // one that must have been read.
    EXPECT_TRUE(shown == settingText(*s, row) || shown == "`$STATE_DIRECTORY`, else " + settingText(*s, row)) << shown;
  }
  // Counts the rows that were really compared. Without it, a table whose defaults all turned into
  // "unset" would still pass the loop. A new setting with a default of its own changes this
  // number.
  EXPECT_EQ(defaults, 13u);
  EXPECT_EQ(s->dbUser, "collector");
  EXPECT_EQ(s->sourceHost("cqssc_portal"), "127.0.0.1:8081");
  EXPECT_EQ(s->sourceHost("pk10_official"), "127.0.0.1:8085");
  // Settings{} holds the same defaults.
  const Settings unset;
  // Only the user name is skipped here, since it is the one value given above that a default
  // Settings is expected to lack in its text. This ties the member initialisers of Settings to
  // what the loader produces, so a default changed in one place alone fails.
  for (const SettingSpec& row : kSettingTable) {
    if (row.name == "COLLECTOR_DB_USER") continue;
    EXPECT_EQ(settingText(unset, row), settingText(*s, row)) << row.name;
  }
  // The database's are those of a connection that names none.
  EXPECT_EQ(s->dbAddrs.at(0).host, PgOptions{}.host);
  // Host, port, database name and TLS mode each have a default in PgOptions as well as in
  // Settings. The two sets must be changed together.
  EXPECT_EQ(s->dbAddrs.at(0).port, PgOptions{}.port);
  EXPECT_EQ(s->dbName, PgOptions{}.database);
  EXPECT_EQ(s->dbSslMode, PgOptions{}.sslMode);
}

TEST(Settings, SourcesUnsetOrPlaceholdersAreNamedTogether) {
  // The names stand in the order of the source table, not in alphabetical order, although the
  // lookup is built from a sorted map. The closing colon and space show that no further name
  // follows the fifth.
  const std::string all =
      "COLLECTOR_SOURCE_CQSSC_PORTAL, COLLECTOR_SOURCE_CQSSC_OFFICIAL, COLLECTOR_SOURCE_TJSSC_STATS, "
      "COLLECTOR_SOURCE_XZSSC_OFFICIAL, COLLECTOR_SOURCE_PK10_OFFICIAL: ";
  // The third row shows how a placeholder is recognised: upper or lower case does not matter, a
  // port after the name is ignored, and so is a final dot. Thus "Stats.INVALID:8080" and
  // "pk10.invalid." are both refused, and the three hosts that withSources filled in are not
  // named.
  const struct {
    std::map<std::string, std::string> env;
    std::string start;  // of the message
  } cases[] = {
      {{{"COLLECTOR_DB_USER", "u"}}, all},
      // The shipped settings file, unedited.
      {{{"COLLECTOR_DB_USER", "u"},
        {"COLLECTOR_SOURCE_CQSSC_OFFICIAL", "cqssc-official.invalid"},
        {"COLLECTOR_SOURCE_CQSSC_PORTAL", "cqssc-portal.invalid"},
        {"COLLECTOR_SOURCE_TJSSC_STATS", "tjssc-stats.invalid"},
        {"COLLECTOR_SOURCE_XZSSC_OFFICIAL", "xzssc-official.invalid"},
        {"COLLECTOR_SOURCE_PK10_OFFICIAL", "pk10-official.invalid"}},
       all},
      {withSources({{"COLLECTOR_DB_USER", "u"},
                    {"COLLECTOR_SOURCE_TJSSC_STATS", "Stats.INVALID:8080"},
                    {"COLLECTOR_SOURCE_PK10_OFFICIAL", "pk10.invalid."}}),
       "COLLECTOR_SOURCE_TJSSC_STATS, COLLECTOR_SOURCE_PK10_OFFICIAL: "},
      {[] {
         // The host is erased after withSources has run, as withSources would otherwise put it
         // back. One missing host must be reported alone.
         auto env = withSources({{"COLLECTOR_DB_USER", "u"}});
         env.erase("COLLECTOR_SOURCE_XZSSC_OFFICIAL");
         return env;
       }(),
       "COLLECTOR_SOURCE_XZSSC_OFFICIAL: not set, or still a placeholder (*.invalid)"},
  };
  for (const auto& c : cases) {
    // The map goes in without withSources here, unlike in most other tests, so that hosts missing
    // from a row stay missing.
    Result<Settings> s = load(envOf(c.env));
    ASSERT_FALSE(s) << c.start;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // message starts with the text. If it does not, npos comes back rather than a later position.
    EXPECT_EQ(s.error().message.rfind(c.start, 0), 0u) << s.error().message;
    // All the faulty hosts must fit on one line, however many are named.
    EXPECT_EQ(s.error().message.find('\n'), std::string::npos);
  }
  // A name that merely contains "invalid" is a host like any other.
  Result<Settings> s =
      load(envOf(withSources({{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_SOURCE_TJSSC_STATS", "invalid.example:81"}})));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->sourceHost("tjssc_stats"), "invalid.example:81");
}

// STATE_DIRECTORY may hold several folders separated by colons, and the first one is taken. If
// that first one is empty the built-in default applies, and the search does not move on:
// ":/var/lib/b" gives /var/lib/draw-collector, not /var/lib/b. COLLECTOR_STATE_DIR comes before
// both.
TEST(Settings, StateFolderFromSystemdUnlessSetItself) {
  const struct {
    std::map<std::string, std::string> env;
    const char* folder;
  } cases[] = {
      {{{"COLLECTOR_DB_USER", "u"}, {"STATE_DIRECTORY", "/var/lib/draw-collector-unit"}},
       "/var/lib/draw-collector-unit"},
      {{{"COLLECTOR_DB_USER", "u"}, {"STATE_DIRECTORY", "/var/lib/a:/var/lib/b"}}, "/var/lib/a"},
      {{{"COLLECTOR_DB_USER", "u"}, {"STATE_DIRECTORY", ""}}, "/var/lib/draw-collector"},
      // Found by the settings fuzzer: an empty first folder gave a state
      // folder "", which start-up then failed to create.
      {{{"COLLECTOR_DB_USER", "u"}, {"STATE_DIRECTORY", ":"}}, "/var/lib/draw-collector"},
      {{{"COLLECTOR_DB_USER", "u"}, {"STATE_DIRECTORY", ":/var/lib/b"}}, "/var/lib/draw-collector"},
      {{{"COLLECTOR_DB_USER", "u"}, {"STATE_DIRECTORY", "/var/lib/a"}, {"COLLECTOR_STATE_DIR", "/srv/state"}},
       "/srv/state"},
  };
  for (const auto& c : cases) {
    Result<Settings> s = load(envOf(withSources(c.env)));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->stateDir, c.folder);
  }
}

// Each refusal must start with the variable the operator has to change, which is not always the
// one that was set. With COLLECTOR_DB_SSLMODE at "verify-full" and no root certificate, the
// message names COLLECTOR_DB_SSLROOTCERT. A Redis user name without a password is reported under
// the user name.
TEST(Settings, BadValuesNameTheVariable) {
  struct Case {
    // Apart from the first two rows, which test the user name itself, a row must set
    // COLLECTOR_DB_USER. Without it the load would be refused for the user name and the row would
    // not reach the setting it is about.
    std::map<std::string, std::string> env;
    std::string variable;  // expected at the start of the message
  } cases[] = {
      {{}, "COLLECTOR_DB_USER"},
      {{{"COLLECTOR_DB_USER", ""}}, "COLLECTOR_DB_USER"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_REDIS_ADDR", "localhost:port"}}, "COLLECTOR_REDIS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_ADDR", "127.0.0.1:99999"}}, "COLLECTOR_DB_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_ADDR", ":5432"}}, "COLLECTOR_DB_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_POLL_INTERVAL_MS", "0"}}, "COLLECTOR_POLL_INTERVAL_MS"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_POLL_INTERVAL_MS", "12s"}}, "COLLECTOR_POLL_INTERVAL_MS"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_POLL_INTERVAL_MS", "-5"}}, "COLLECTOR_POLL_INTERVAL_MS"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_STATUS_URL", "ftp://x/"}}, "COLLECTOR_STATUS_URL"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_SOURCE_PK10_OFFICIAL", "http://x/"}}, "COLLECTOR_SOURCE_PK10_OFFICIAL"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_SOURCE_TJSSC_STATS", ""}}, "COLLECTOR_SOURCE_TJSSC_STATS"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_PASSWORD_FILE", "/nonexistent/secret"}},
       "COLLECTOR_DB_PASSWORD_FILE"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_STATE_DIR", ""}}, "COLLECTOR_STATE_DIR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", "127.0.0.1"}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", ""}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", "127.0.0.1:0"}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", ":9100"}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", "::1:9100"}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", "[::1]"}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", "[::1]:"}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", "[]:9100"}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", "[host]:9100"}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", "http://127.0.0.1:9100"}}, "COLLECTOR_METRICS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_STALE_AFTER_S", "0"}}, "COLLECTOR_STALE_AFTER_S"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_STALE_AFTER_S", "30m"}}, "COLLECTOR_STALE_AFTER_S"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_STALE_AFTER_S", "-60"}}, "COLLECTOR_STALE_AFTER_S"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_FETCH_TIMEOUT_MS", "0"}}, "COLLECTOR_FETCH_TIMEOUT_MS"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_FETCH_TIMEOUT_MS", "5s"}}, "COLLECTOR_FETCH_TIMEOUT_MS"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_FETCH_TIMEOUT_MS", "86400001"}}, "COLLECTOR_FETCH_TIMEOUT_MS"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE", "yes"}}, "COLLECTOR_GAME1_AGREE"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE", ""}}, "COLLECTOR_GAME1_AGREE"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE", "2"}}, "COLLECTOR_GAME1_AGREE"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE_WAIT_S", "0"}}, "COLLECTOR_GAME1_AGREE_WAIT_S"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE_WAIT_S", "10m"}}, "COLLECTOR_GAME1_AGREE_WAIT_S"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE_WAIT_S", "-1"}}, "COLLECTOR_GAME1_AGREE_WAIT_S"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE_WAIT_S", "86401"}}, "COLLECTOR_GAME1_AGREE_WAIT_S"},
      // IPv6 only in brackets, and a real address in them.
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_REDIS_ADDR", "::1"}}, "COLLECTOR_REDIS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_REDIS_ADDR", "[::1:6379"}}, "COLLECTOR_REDIS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_REDIS_ADDR", "[redis]:6379"}}, "COLLECTOR_REDIS_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_ADDR", "[::1]5432"}}, "COLLECTOR_DB_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_ADDR", "[::1]:0"}}, "COLLECTOR_DB_ADDR"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_ADDR", "[]:5432"}}, "COLLECTOR_DB_ADDR"},
      // Connection options.
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_REDIS_PASSWORD", ""}}, "COLLECTOR_REDIS_PASSWORD"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_REDIS_USERNAME", "collector"}}, "COLLECTOR_REDIS_USERNAME"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_REDIS_USERNAME", ""}, {"COLLECTOR_REDIS_PASSWORD", "pw"}},
       "COLLECTOR_REDIS_USERNAME"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_REDIS_PASSWORD_FILE", "/nonexistent/secret"}},
       "COLLECTOR_REDIS_PASSWORD_FILE"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_SSLMODE", "prefer"}}, "COLLECTOR_DB_SSLMODE"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_SSLMODE", ""}}, "COLLECTOR_DB_SSLMODE"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_SSLMODE", "verify-full"}}, "COLLECTOR_DB_SSLROOTCERT"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_SSLROOTCERT", "/etc/hostname"}}, "COLLECTOR_DB_SSLROOTCERT"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_SSLMODE", "require"}, {"COLLECTOR_DB_SSLROOTCERT", "/nonexistent"}},
       "COLLECTOR_DB_SSLROOTCERT"},
  };
  for (const Case& c : cases) {
    // withSources keeps a host that the row sets, even an empty one, so the rows for
    // COLLECTOR_SOURCE_TJSSC_STATS and COLLECTOR_SOURCE_PK10_OFFICIAL still reach the loader with
    // their bad values. The other hosts are filled in and cannot cause the refusal.
    Result<Settings> s = load(envOf(withSources(c.env)));
    // ASSERT rather than EXPECT, because the next line reads error(), which exists only if the
    // load was refused. The price is that the rows after a wrongly accepted one are not run; the
    // variable printed tells which row it was.
    ASSERT_FALSE(s) << c.variable;
    EXPECT_EQ(s.error().message.rfind(c.variable, 0), 0u) << s.error().message;
  }
}

TEST(Settings, OverridesAndPasswordFileWins) {
  std::string path = ::testing::TempDir() + "/collector-password";
  {
    // The inner block closes the stream, and so flushes the file, before the load below opens it
    // by name. Without the block the text could still sit in the stream's buffer.
    std::ofstream out(path);
    out << "s3cret\nsecond line\n";
  }
  // The password is given both ways on purpose, to show that the file is preferred to the
  // variable. COLLECTOR_DB_ADDR has no port, so that the default one must be added.
  Result<Settings> s = load(envOf(withSources({
      {"COLLECTOR_DB_USER", "u"},
      {"COLLECTOR_DB_PASSWORD", "from-env"},
      {"COLLECTOR_DB_PASSWORD_FILE", path},
      {"COLLECTOR_REDIS_ADDR", "127.0.0.1:7000"},
      {"COLLECTOR_DB_ADDR", "db.internal"},
      {"COLLECTOR_POLL_INTERVAL_MS", "500"},
      {"COLLECTOR_FETCH_TIMEOUT_MS", "7000"},
      {"COLLECTOR_SOURCE_TJSSC_STATS", "127.0.0.1:8091"},
  })));
  // The password was read during the load, so the file is no longer needed. Removing it before the
  // first assertion means that a failing test leaves no file behind.
  std::remove(path.c_str());
  ASSERT_TRUE(s) << s.error().message;
  // Only the first line counts, without its line break: "s3cret\nsecond line\n" gives "s3cret".
  EXPECT_EQ(s->dbPassword, "s3cret");
  EXPECT_EQ(s->redisAddr.text(), "127.0.0.1:7000");
  EXPECT_EQ(s->dbAddrs.at(0).text(), "db.internal:5432");
  EXPECT_EQ(s->pollInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(s->fetchTimeout, std::chrono::milliseconds(7000));
  EXPECT_EQ(s->sourceHost("tjssc_stats"), "127.0.0.1:8091");

  // The same variable without a file, to show that it is used when nothing takes its place.
  Result<Settings> plain = load(envOf(withSources({{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_PASSWORD", "pw"}})));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dbPassword, "pw");
}

// The metrics endpoint is off unless an address is given; the host of an
// IPv6 literal loses its brackets.
TEST(Settings, MetricsAddressAndStaleness) {
  Result<Settings> unset = load(envOf(withSources({{"COLLECTOR_DB_USER", "u"}})));
  ASSERT_TRUE(unset);
  // metricsAddr is optional, and its absence is what turns the endpoint off. There is no default
  // address to fall back on.
  EXPECT_FALSE(unset->metricsAddr);
  EXPECT_EQ(unset->staleAfter, std::chrono::seconds(1800));

  // The ports include both ends of the range, 1 and 65535. In "[fd00::a:1]:1" the closing bracket,
  // not the last colon alone, separates host and port: the host is fd00::a:1 and the port is 1.
  const struct {
    const char* value;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"0.0.0.0:9100", "0.0.0.0", 9100},
      {"metrics.internal:65535", "metrics.internal", 65535},
      {"[::1]:9100", "::1", 9100},
      {"[fd00::a:1]:1", "fd00::a:1", 1},
  };
  for (const auto& c : cases) {
    Result<Settings> s = load(envOf(withSources({{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_METRICS_ADDR", c.value}})));
    ASSERT_TRUE(s) << s.error().message;
    // Checked before the arrow is used below, since reading through an empty optional is
    // undefined.
    ASSERT_TRUE(s->metricsAddr) << c.value;
    EXPECT_EQ(s->metricsAddr->host, c.host);
    EXPECT_EQ(s->metricsAddr->port, c.port);
  }

  Result<Settings> stale = load(envOf(withSources({{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_STALE_AFTER_S", "90"}})));
  ASSERT_TRUE(stale) << stale.error().message;
  EXPECT_EQ(stale->staleAfter, std::chrono::seconds(90));
}

// Game 1's sources must agree only when asked to; the wait is in seconds.
TEST(Settings, Game1AgreementIsOffUnlessSet) {
  // The wait is read whether or not agreement is on: the fifth row leaves agreement off and still
  // expects 86400. Together with the refusals of "0" and "86401" in BadValuesNameTheVariable, the
  // rows with 1 and 86400 mark both ends of the accepted range.
  const struct {
    std::map<std::string, std::string> env;
    bool agree;
    int64_t waitSeconds;
  } cases[] = {
      {{{"COLLECTOR_DB_USER", "u"}}, false, 600},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE", "0"}}, false, 600},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE", "1"}}, true, 600},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE", "1"}, {"COLLECTOR_GAME1_AGREE_WAIT_S", "90"}}, true, 90},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE_WAIT_S", "86400"}}, false, 86400},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_GAME1_AGREE", "1"}, {"COLLECTOR_GAME1_AGREE_WAIT_S", "1"}}, true, 1},
  };
  for (const auto& c : cases) {
    Result<Settings> s = load(envOf(withSources(c.env)));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->game1Agree, c.agree);
    EXPECT_EQ(s->game1AgreeWait, std::chrono::seconds(c.waitSeconds));
  }
}

TEST(Settings, SecretFilesThatCannotBeReadNameTheFileAndTheReason) {
  const std::string folder = ::testing::TempDir();
  const std::string emptyFile = folder + "/collector-empty-secret";
  // The stream is a temporary, so the file is created here and closed again at the end of the
  // statement. It exists with no bytes in it, which is a different case from a missing file.
  std::ofstream(emptyFile).flush();
  const std::string emptyLine = folder + "/collector-empty-line";
  // The first line is empty and the second is not. The file must still count as holding no
  // password, so the reader may not go looking for the next line with text.
  std::ofstream(emptyLine) << "\nsecret-on-the-second-line\n";
  // A sentinel password file is accepted only beside sentinels. Without these two settings its row
  // would end in "needs COLLECTOR_REDIS_SENTINELS" before the file was opened.
  const std::map<std::string, std::string> sentinels = {{"COLLECTOR_REDIS_SENTINELS", "127.0.0.1:26379"},
                                                        {"COLLECTOR_REDIS_MASTER_NAME", "draws"}};
  const struct {
    std::string variable;
    std::string value;
    std::string message;  // whole
    // The default lets a row leave out the additional settings; only the sentinel row needs them.
    std::map<std::string, std::string> with = {};
  } cases[] = {
      // Taken empty, the database password failed every store later.
      {"COLLECTOR_DB_PASSWORD_FILE", emptyFile, "COLLECTOR_DB_PASSWORD_FILE: \"" + emptyFile + "\" holds no password"},
      {"COLLECTOR_DB_PASSWORD_FILE", emptyLine, "COLLECTOR_DB_PASSWORD_FILE: \"" + emptyLine + "\" holds no password"},
      {"COLLECTOR_REDIS_PASSWORD_FILE", emptyLine,
       "COLLECTOR_REDIS_PASSWORD_FILE: \"" + emptyLine + "\" holds no password"},
      {"COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE", emptyFile,
       "COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE: \"" + emptyFile + "\" holds no password", sentinels},
      // A folder opens for reading; it must still be refused.
      {"COLLECTOR_DB_PASSWORD_FILE", folder,
       "COLLECTOR_DB_PASSWORD_FILE: cannot read \"" + folder + "\": Is a directory"},
      {"COLLECTOR_DB_PASSWORD_FILE", "", "COLLECTOR_DB_PASSWORD_FILE: cannot read \"\": No such file or directory"},
      {"COLLECTOR_DB_PASSWORD_FILE", "/nonexistent/secret",
       "COLLECTOR_DB_PASSWORD_FILE: cannot read \"/nonexistent/secret\": No such file or directory"},
      {"COLLECTOR_REDIS_PASSWORD_FILE", folder,
       "COLLECTOR_REDIS_PASSWORD_FILE: cannot read \"" + folder + "\": Is a directory"},
      {"COLLECTOR_REDIS_PASSWORD_FILE", emptyFile,
       "COLLECTOR_REDIS_PASSWORD_FILE: \"" + emptyFile + "\" holds no password"},
      {"COLLECTOR_DB_SSLROOTCERT", folder, "COLLECTOR_DB_SSLROOTCERT: cannot read \"" + folder + "\": Is a directory"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.with;
    // The TLS mode is there for the COLLECTOR_DB_SSLROOTCERT row, since a root certificate given
    // without a mode is refused for that alone. For the password rows it changes nothing, as
    // "require" is accepted without a certificate.
    env.insert({{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_SSLMODE", "require"}, {c.variable, c.value}});
    Result<Settings> s = load(envOf(withSources(env)));
    ASSERT_FALSE(s) << c.message;
    // The whole message is compared, because the path and the reason are what the operator needs
    // to find the fault. The reason is the system's own wording, such as "Is a directory".
    EXPECT_EQ(s.error().message, c.message);
  }
  std::remove(emptyFile.c_str());
  std::remove(emptyLine.c_str());
}

TEST(Settings, IPv6AddressesInBracketsGoOnWithoutThem) {
  const struct {
    std::string text;
    std::string host;
    int port;
    std::string shown;  // HostPort::text()
  } cases[] = {
      {"[::1]:6379", "::1", 6379, "[::1]:6379"},
      {"[::1]", "::1", 5432, "[::1]:5432"},
      {"[2001:db8::5]:6380", "2001:db8::5", 6380, "[2001:db8::5]:6380"},
      {"[::ffff:127.0.0.1]:7000", "::ffff:127.0.0.1", 7000, "[::ffff:127.0.0.1]:7000"},
      {"127.0.0.1:7000", "127.0.0.1", 7000, "127.0.0.1:7000"},
      {"db.internal", "db.internal", 5432, "db.internal:5432"},
  };
  for (const auto& c : cases) {
    // The second argument is the port for text that names none: "[::1]" becomes port 5432, while
    // "[::1]:6379" keeps its own.
    Result<HostPort> parsed = parseHostPort(c.text, 5432);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    // text() must put back the brackets that parsing removed, and only where the host is an IPv6
    // address. The default port is written out too, so "db.internal" comes back as
    // "db.internal:5432".
    EXPECT_EQ(parsed->text(), c.shown);
  }
  Result<Settings> s = load(envOf(withSources({{"COLLECTOR_DB_USER", "u"},
                                               {"COLLECTOR_REDIS_ADDR", "[::1]:6380"},
                                               {"COLLECTOR_DB_ADDR", "[::1]"},
                                               {"COLLECTOR_SOURCE_TJSSC_STATS", "[::1]:8091"}})));
  ASSERT_TRUE(s) << s.error().message;
  // A connection address is split into a bare host and a port, while a source host further down
  // stays one string, just as it was given.
  EXPECT_EQ(s->redisAddr.host, "::1");
  EXPECT_EQ(s->redisAddr.port, 6380);
  EXPECT_EQ(s->dbAddrs.at(0).host, "::1");
  EXPECT_EQ(s->dbAddrs.at(0).port, 5432);
  EXPECT_EQ(s->sourceHost("tjssc_stats"), "[::1]:8091");  // a URL needs the brackets
}

// COLLECTOR_DB_ADDR names one server or a primary and its standbys, in
// the order the dial tries them.
TEST(Settings, DatabaseAddressIsAListOfServers) {
  const struct {
    std::string value;
    std::string servers;  // each HostPort::text(), joined by " "; empty: refused
    std::string error;
  } cases[] = {
      {"db.internal", "db.internal:5432", ""},
      {"10.0.0.5:6432", "10.0.0.5:6432", ""},
      {"db1:5432,db2:5433,db3", "db1:5432 db2:5433 db3:5432", ""},
      {"[::1]:5433,127.0.0.1,[2001:db8::7]", "[::1]:5433 127.0.0.1:5432 [2001:db8::7]:5432", ""},
      {"db1,,db2", "", "COLLECTOR_DB_ADDR: an empty item in the list: db1,,db2"},
      {"db1,", "", "COLLECTOR_DB_ADDR: an empty item in the list: db1,"},
      {",db1", "", "COLLECTOR_DB_ADDR: an empty item in the list: ,db1"},
      {"", "", "COLLECTOR_DB_ADDR: an empty item in the list: "},
      {"db1, db2", "", "COLLECTOR_DB_ADDR: not a host name:  db2"},
      {"db1:5432,db2:99999", "", "COLLECTOR_DB_ADDR: port is not a number from 1 to 65535: db2:99999"},
      {"db1,[::1", "", "COLLECTOR_DB_ADDR: no closing bracket: [::1"},
      {"db1,::1", "", "COLLECTOR_DB_ADDR: not a host name: ::1"},
      {"db1:5432,db2,db1", "", "COLLECTOR_DB_ADDR: listed twice: db1:5432"},
      {"[::1]:5432,[::1]", "", "COLLECTOR_DB_ADDR: listed twice: [::1]:5432"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Result<Settings> s = load(envOf(withSources({{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_ADDR", c.value}})));
    // A row with an error text expects a refusal, and the rest expect the list. The message is
    // compared whole, as it must quote the faulty item or, for an empty item, the entire list.
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message;
    std::string servers;
    // Joining the servers into one string checks their number, order, hosts and ports in a single
    // comparison.
    for (const HostPort& server : s->dbAddrs) {
      if (!servers.empty()) servers += ' ';
      servers += server.text();
    }
    EXPECT_EQ(servers, c.servers);
  }
  // Unset: the one local server.
  Result<Settings> plain = load(envOf(withSources({{"COLLECTOR_DB_USER", "u"}})));
  ASSERT_TRUE(plain);
  // The size is checked first, since indexing an empty vector is undefined.
  ASSERT_EQ(plain->dbAddrs.size(), 1u);
  EXPECT_EQ(plain->dbAddrs[0].text(), "127.0.0.1:5432");
}

TEST(Settings, RedisAuthAndDatabaseTls) {
  const std::string secret = ::testing::TempDir() + "/collector-redis-secret";
  // The first line ends in a carriage return and a line feed. Both must go, or the password would
  // be "from-file\r" and the server would refuse it.
  std::ofstream(secret) << "from-file\r\nsecond line\n";
  const std::string rootCert = ::testing::TempDir() + "/collector-root.crt";
  // A file holding only the opening line is no usable certificate, yet the rows below expect it to
  // load. Reading the settings asks only that the file can be read; the certificate itself is not
  // examined here.
  std::ofstream(rootCert) << "-----BEGIN CERTIFICATE-----\n";
  const struct {
    // The rows leave out the user name, which the loop adds to each of them.
    std::map<std::string, std::string> env;
    std::string username, password, sslMode, sslRootCert;
  } cases[] = {
      {{{"COLLECTOR_REDIS_PASSWORD", "pw"}}, "", "pw", "disable", ""},
      {{{"COLLECTOR_REDIS_USERNAME", "collector"}, {"COLLECTOR_REDIS_PASSWORD", "pw"}},
       "collector",
       "pw",
       "disable",
       ""},
      {{{"COLLECTOR_REDIS_PASSWORD", "pw"}, {"COLLECTOR_REDIS_PASSWORD_FILE", secret}}, "", "from-file", "disable", ""},
      {{{"COLLECTOR_DB_SSLMODE", "disable"}}, "", "", "disable", ""},
      {{{"COLLECTOR_DB_SSLMODE", "require"}}, "", "", "require", ""},
      {{{"COLLECTOR_DB_SSLMODE", "require"}, {"COLLECTOR_DB_SSLROOTCERT", rootCert}}, "", "", "require", rootCert},
      {{{"COLLECTOR_DB_SSLMODE", "verify-full"}, {"COLLECTOR_DB_SSLROOTCERT", rootCert}},
       "",
       "",
       "verify-full",
       rootCert},
  };
  for (const auto& c : cases) {
    // Emplaced, not assigned: GCC 12 at -O3 takes the assignment of a
    // literal here for an overlapping copy (a false -Wrestrict).
    std::map<std::string, std::string> values = c.env;
    values.emplace("COLLECTOR_DB_USER", "u");
    Result<Settings> s = load(envOf(withSources(std::move(values))));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->redisUsername, c.username);
    EXPECT_EQ(s->redisPassword, c.password);
    EXPECT_EQ(s->dbSslMode, c.sslMode);
    // The setting keeps the path of the certificate, not its contents, unlike the password files,
    // whose text is taken over.
    EXPECT_EQ(s->dbSslRootCert, c.sslRootCert);
  }
  std::remove(secret.c_str());
  std::remove(rootCert.c_str());
}

// The empty row is the case without Sentinel: no addresses, no master name and no password. A
// sentinel without a port gets 26379, and a password file is preferred to the password variable,
// as with the other secrets.
TEST(SettingsSentinel, SentinelsAndMasterNameReplaceTheRedisAddress) {
  const std::string secret = ::testing::TempDir() + "/collector-sentinel-secret";
  std::ofstream(secret) << "sentinel-from-file\nsecond line\n";
  const struct {
    std::map<std::string, std::string> env;
    std::string sentinels;  // HostPort::text() of each, comma-separated
    std::string password;
  } cases[] = {
      {{}, "", ""},
      {{{"COLLECTOR_REDIS_SENTINELS", "10.0.0.1:26379,10.0.0.2:26380,[::1]:26381"},
        {"COLLECTOR_REDIS_MASTER_NAME", "m"}},
       "10.0.0.1:26379,10.0.0.2:26380,[::1]:26381",
       ""},
      // A sentinel without a port listens on Sentinel's own.
      {{{"COLLECTOR_REDIS_SENTINELS", "sentinel-a,[::1]"}, {"COLLECTOR_REDIS_MASTER_NAME", "m"}},
       "sentinel-a:26379,[::1]:26379",
       ""},
      {{{"COLLECTOR_REDIS_SENTINELS", "s:1"},
        {"COLLECTOR_REDIS_MASTER_NAME", "m"},
        {"COLLECTOR_REDIS_SENTINEL_PASSWORD", "spw"}},
       "s:1",
       "spw"},
      {{{"COLLECTOR_REDIS_SENTINELS", "s:1"},
        {"COLLECTOR_REDIS_MASTER_NAME", "m"},
        {"COLLECTOR_REDIS_SENTINEL_PASSWORD", "spw"},
        {"COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE", secret}},
       "s:1",
       "sentinel-from-file"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    env.emplace("COLLECTOR_DB_USER", "u");
    Result<Settings> s = load(envOf(withSources(env)));
    ASSERT_TRUE(s) << s.error().message;
    std::string sentinels;
    for (const HostPort& sentinel : s->redisSentinels) {
      if (!sentinels.empty()) sentinels += ',';
      sentinels += sentinel.text();
    }
    EXPECT_EQ(sentinels, c.sentinels);
    // The master name is present exactly when there are sentinels, so the expected value follows
    // from the list and needs no column of its own.
    EXPECT_EQ(s->redisMasterName, c.sentinels.empty() ? "" : "m");
    EXPECT_EQ(s->redisSentinelPassword, c.password);
  }
  std::remove(secret.c_str());
}

// The sentinels and the master name must come together, and a plain Redis address excludes them.
// These rules are checked before a password file is opened: "/nonexistent" without sentinels gives
// "needs COLLECTOR_REDIS_SENTINELS", and the same kind of path beside them gives "cannot read". A
// master name that is missing and one that is empty have different messages.
TEST(SettingsSentinel, HalfOrBothAreBadSettings) {
  const struct {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"COLLECTOR_REDIS_SENTINELS", "s:26379"},
        {"COLLECTOR_REDIS_MASTER_NAME", "m"},
        {"COLLECTOR_REDIS_ADDR", "r:6379"}},
       "COLLECTOR_REDIS_ADDR: not used with COLLECTOR_REDIS_SENTINELS (the sentinels name the master); set only one"},
      {{{"COLLECTOR_REDIS_SENTINELS", "s:26379"}},
       "COLLECTOR_REDIS_MASTER_NAME: required with COLLECTOR_REDIS_SENTINELS"},
      {{{"COLLECTOR_REDIS_MASTER_NAME", "m"}}, "COLLECTOR_REDIS_MASTER_NAME: needs COLLECTOR_REDIS_SENTINELS"},
      {{{"COLLECTOR_REDIS_SENTINEL_PASSWORD", "spw"}},
       "COLLECTOR_REDIS_SENTINEL_PASSWORD: needs COLLECTOR_REDIS_SENTINELS"},
      {{{"COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE", "/nonexistent"}},
       "COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE: needs COLLECTOR_REDIS_SENTINELS"},
      {{{"COLLECTOR_REDIS_SENTINELS", "s:26379"}, {"COLLECTOR_REDIS_MASTER_NAME", ""}},
       "COLLECTOR_REDIS_MASTER_NAME: must not be empty"},
      {{{"COLLECTOR_REDIS_SENTINELS", "s:26379,,t:26379"}, {"COLLECTOR_REDIS_MASTER_NAME", "m"}},
       "COLLECTOR_REDIS_SENTINELS: an empty address in \"s:26379,,t:26379\""},
      {{{"COLLECTOR_REDIS_SENTINELS", ""}, {"COLLECTOR_REDIS_MASTER_NAME", "m"}},
       "COLLECTOR_REDIS_SENTINELS: an empty address in \"\""},
      {{{"COLLECTOR_REDIS_SENTINELS", "s:26379,t:port"}, {"COLLECTOR_REDIS_MASTER_NAME", "m"}},
       "COLLECTOR_REDIS_SENTINELS: "},
      {{{"COLLECTOR_REDIS_SENTINELS", "::1:26379"}, {"COLLECTOR_REDIS_MASTER_NAME", "m"}},
       "COLLECTOR_REDIS_SENTINELS: "},
      {{{"COLLECTOR_REDIS_SENTINELS", "s:26379"},
        {"COLLECTOR_REDIS_MASTER_NAME", "m"},
        {"COLLECTOR_REDIS_SENTINEL_PASSWORD", ""}},
       "COLLECTOR_REDIS_SENTINEL_PASSWORD: must not be empty"},
      {{{"COLLECTOR_REDIS_SENTINELS", "s:26379"},
        {"COLLECTOR_REDIS_MASTER_NAME", "m"},
        {"COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE", "/nonexistent/secret"}},
       "COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE: cannot read \"/nonexistent/secret\": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    env.emplace("COLLECTOR_DB_USER", "u");
    Result<Settings> s = load(envOf(withSources(env)));
    ASSERT_FALSE(s) << c.message;
    // A message ending in ": " is checked up to there: the rest is the
    // address parser's.
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(s.error().message.rfind(c.message, 0), 0u) << s.error().message;
    } else {
      EXPECT_EQ(s.error().message, c.message);
    }
  }
}

// For the pre-flight check: every setting is read past a refused one, each
// refusal names its variable and the peer it concerns, and the first is
// the one loadSettings gives.
TEST(SettingsEvery, EachRefusalIsNamedWithItsPeerAndTheRestIsRead) {
  const struct {
    std::string name;
    std::map<std::string, std::string> env;
    // The refusals are listed in the order in which the settings are read, which is neither the
    // order of the row's environment nor grouped by peer. In "several" the database comes first,
    // for its user name, and again last, for its TLS mode.
    std::vector<std::pair<SettingPeer, std::string>> refused;  // peer, start of the message
  } cases[] = {
      {"sound", {{"COLLECTOR_DB_USER", "u"}}, {}},
      {"no user", {}, {{SettingPeer::kDatabase, "COLLECTOR_DB_USER: "}}},
      {"several",
       {{"COLLECTOR_STATUS_URL", "ftp://x/"},
        {"COLLECTOR_REDIS_ADDR", "localhost:six"},
        {"COLLECTOR_POLL_INTERVAL_MS", "0"},
        {"COLLECTOR_STATE_DIR", ""},
        {"COLLECTOR_DB_SSLMODE", "prefer"}},
       {{SettingPeer::kDatabase, "COLLECTOR_DB_USER: "},
        {SettingPeer::kCompanion, "COLLECTOR_STATUS_URL: "},
        {SettingPeer::kRedis, "COLLECTOR_REDIS_ADDR: "},
        {SettingPeer::kDaemon, "COLLECTOR_POLL_INTERVAL_MS: "},
        {SettingPeer::kStateFolder, "COLLECTOR_STATE_DIR: "},
        {SettingPeer::kDatabase, "COLLECTOR_DB_SSLMODE: "}}},
      {"sentinels beside an address",
       {{"COLLECTOR_DB_USER", "u"},
        {"COLLECTOR_REDIS_ADDR", "r:6379"},
        {"COLLECTOR_REDIS_SENTINELS", "s:26379"},
        {"COLLECTOR_REDIS_MASTER_NAME", "m"}},
       {{SettingPeer::kRedis, "COLLECTOR_REDIS_ADDR: not used with COLLECTOR_REDIS_SENTINELS"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["COLLECTOR_DB_NAME"] = "draws";  // read past every refusal
    // The environment has no source hosts, and the "sound" row still expects no refusal. Neither
    // this function nor loadSettings judges those hosts; readSourceHosts does so separately.
    const SettingsRead read = readEverySetting(envOf(env));
    // The loop below indexes both lists by the same counter, so a difference in length has to end
    // the test here.
    ASSERT_EQ(read.refused.size(), c.refused.size());
    for (size_t i = 0; i < c.refused.size(); ++i) {
      EXPECT_EQ(read.refused[i].peer, c.refused[i].first) << read.refused[i].error.message;
      EXPECT_TRUE(read.refused[i].error.message.starts_with(c.refused[i].second)) << read.refused[i].error.message;
    }
    EXPECT_EQ(read.settings.dbName, "draws");
    // The same environment goes through the function that start-up uses, so that the pre-flight
    // check and start-up cannot disagree on whether the settings are good or on which fault comes
    // first.
    const Result<Settings> loaded = loadSettings(envOf(env));
    EXPECT_EQ(loaded.has_value(), c.refused.empty());
    // Both conditions are needed: error() requires a refused load, and front() requires a list
    // that is not empty. A mismatch between the two has already been reported by the line above.
    if (!loaded && !c.refused.empty()) {
      EXPECT_EQ(loaded.error().message, read.refused.front().error.message);
    }
  }
}

// A misspelt variable is named with the setting nearest to it; a known
// one, or one that is not ours, is not.
TEST(SettingsUnknown, MisspeltNamesAreNamedWithTheNearestSetting) {
  // Only names starting with COLLECTOR_ in capitals are judged, so PGHOST and the lower-case
  // "collector_redis_adr" pass without a warning. The bare prefix lacks seven characters of
  // COLLECTOR_DB_ADDR and just as many of COLLECTOR_DB_USER; the table's order settles which is
  // named.
  const struct {
    std::string name;
    std::string nearest;  // "" for no warning
  } cases[] = {
      {"COLLECTOR_REDIS_ADR", "COLLECTOR_REDIS_ADDR"},
      {"COLLECTOR_DB_PASWORD", "COLLECTOR_DB_PASSWORD"},
      {"COLLECTOR_DB_USRE", "COLLECTOR_DB_USER"},
      {"COLLECTOR_POLL_INTERVAL", "COLLECTOR_POLL_INTERVAL_MS"},
      {"COLLECTOR_REDIS_SENTINEL", "COLLECTOR_REDIS_SENTINELS"},
      {"COLLECTOR_REDIS_SENTINELS_PASSWORD", "COLLECTOR_REDIS_SENTINEL_PASSWORD"},
      {"COLLECTOR_GAME1_AGREE_WAIT", "COLLECTOR_GAME1_AGREE_WAIT_S"},
      {"COLLECTOR_SOURCE_PK10_OFICIAL", "COLLECTOR_SOURCE_PK10_OFFICIAL"},
      {"COLLECTOR_DATABASE_USER", "COLLECTOR_DB_USER"},
      {"COLLECTOR_", "COLLECTOR_DB_ADDR"},  // of equals, the first in the table
      {"COLLECTOR_DB_USER", ""},
      {"COLLECTOR_REDIS_ADDR", ""},
      {"COLLECTOR_SOURCE_TJSSC_STATS", ""},
      {"STATE_DIRECTORY", ""},
      {"JOURNAL_STREAM", ""},
      {"PGHOST", ""},
      {"collector_redis_adr", ""},
  };
  for (const auto& c : cases) {
    const std::vector<UnknownSetting> unknown = unknownSettings({c.name});
    if (c.nearest.empty()) {
      // at(0) is reached only if the expectation fails, which means that the vector has an
      // element. On success the streamed part is not evaluated.
      EXPECT_TRUE(unknown.empty()) << c.name << " named as " << unknown.at(0).text();
      continue;
    }
    ASSERT_EQ(unknown.size(), 1u) << c.name;
    EXPECT_EQ(unknown[0].name, c.name);
    EXPECT_EQ(unknown[0].nearest, c.nearest) << c.name;
    EXPECT_EQ(unknown[0].text(), c.name + ": no such setting, ignored; the nearest is " + c.nearest);
  }
  // Every known name at once, and the order of the unknown ones kept.
  std::vector<std::string> names(settingNames().begin(), settingNames().end());
  EXPECT_TRUE(unknownSettings(names).empty());
  // The two wrong names go in among known ones, so they must be picked out of the middle. They are
  // not in alphabetical order, so a result that had been sorted would show below.
  names.insert(names.begin() + 3, {"COLLECTOR_STALE_AFTER", "COLLECTOR_METRICS"});
  const std::vector<UnknownSetting> unknown = unknownSettings(names);
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].nearest, "COLLECTOR_STALE_AFTER_S");
  EXPECT_EQ(unknown[1].nearest, "COLLECTOR_METRICS_ADDR");
}

}  // namespace
}  // namespace collector

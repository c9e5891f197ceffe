/*
 * Checks how the collector's settings are built from environment variables, using lookups over
 * in-memory maps so that the process's own environment plays no part. Each test passes such a
 * lookup through the same two loading steps and looks at the finished settings or at the error.
 * Together the tests fix the defaults, the precedence between variables, the rejected values and
 * the wording at the start of an error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "settings.h"
#include "sources.h"

namespace collector {
namespace {

// The lambda keeps its own copy of the map, so the lookup stays valid after the argument is gone.
// A name missing from the map gives nullopt, while a name set to "" gives an empty string; the
// tests rely on that difference.
EnvLookup envOf(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Settings as start-up reads them: the common ones, then the source hosts
// that the source table names.
Result<Settings> load(const EnvLookup& env) {
  // Has to come first: the host step fills in the settings object that this one creates.
  Result<Settings> s = loadSettings(env);
  if (!s) return s;
  if (Status hosts = readSourceHosts(env, sourceTable(), *s); !hosts) return std::unexpected(hosts.error());
  return s;
}

// An unset password is accepted and reads as empty; the user name is the one variable without a
// default.
TEST(Settings, DefaultsNeedOnlyTheUserName) {
  Result<Settings> s = load(envOf({{"COLLECTOR_DB_USER", "collector"}}));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->getOpenDataApiUrl, "http://127.0.0.1:8080/apiMyself/");
  EXPECT_EQ(s->dataNotice, "http://127.0.0.1:8080/dataInNotice/");
  EXPECT_EQ(s->redisAddr.text(), "localhost:6379");
  EXPECT_EQ(s->dbAddr.text(), "127.0.0.1:5432");
  EXPECT_EQ(s->dbName, "ruvo");
  EXPECT_EQ(s->dbUser, "collector");
  EXPECT_EQ(s->dbPassword, "");
  EXPECT_EQ(s->pollInterval, std::chrono::milliseconds(12000));
  EXPECT_EQ(s->fetchTimeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(s->stateDir, "/var/lib/draw-collector");
  EXPECT_EQ(s->sourceHost("cqssc_official"), "cqssc-official.invalid");
}

// COLLECTOR_STATE_DIR wins over STATE_DIRECTORY, which wins over the built-in default. systemd
// separates several folders with colons and the first one counts: "/var/lib/a:/var/lib/b" gives
// /var/lib/a. When the first is empty, as in ":/var/lib/b", the default applies and not the second
// folder.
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
    Result<Settings> s = load(envOf(c.env));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->stateDir, c.folder);
  }
}

// Apart from the two cases about the user name itself, each case sets a valid one, so only the
// variable under test can fail. An empty COLLECTOR_STATE_DIR is an error, although an empty
// STATE_DIRECTORY falls back to the default. The fetch timeout 86400001 is one millisecond more
// than 24 hours.
TEST(Settings, BadValuesNameTheVariable) {
  struct Case {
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
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_FETCH_TIMEOUT_MS", "0"}}, "COLLECTOR_FETCH_TIMEOUT_MS"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_FETCH_TIMEOUT_MS", "5s"}}, "COLLECTOR_FETCH_TIMEOUT_MS"},
      {{{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_FETCH_TIMEOUT_MS", "86400001"}}, "COLLECTOR_FETCH_TIMEOUT_MS"},
  };
  for (const Case& c : cases) {
    Result<Settings> s = load(envOf(c.env));
    ASSERT_FALSE(s) << c.variable;
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the variable's name.
    EXPECT_EQ(s.error().message.rfind(c.variable, 0), 0u) << s.error().message;
  }
}

TEST(Settings, OverridesAndPasswordFileWins) {
  std::string path = ::testing::TempDir() + "/collector-password";
  {
    // The block closes the stream, which flushes the file before load reads it.
    std::ofstream out(path);
    // Only the first line is the password, without its newline.
    out << "s3cret\nsecond line\n";
  }
  Result<Settings> s = load(envOf({
      {"COLLECTOR_DB_USER", "u"},
      {"COLLECTOR_DB_PASSWORD", "from-env"},
      {"COLLECTOR_DB_PASSWORD_FILE", path},
      {"COLLECTOR_REDIS_ADDR", "127.0.0.1:7000"},
      {"COLLECTOR_DB_ADDR", "db.internal"},
      {"COLLECTOR_POLL_INTERVAL_MS", "500"},
      {"COLLECTOR_FETCH_TIMEOUT_MS", "7000"},
      {"COLLECTOR_SOURCE_TJSSC_STATS", "127.0.0.1:8081"},
  }));
  // Removed before the first assertion, so a failing test leaves no file behind. The password must
  // therefore have been read during load.
  std::remove(path.c_str());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->dbPassword, "s3cret");
  EXPECT_EQ(s->redisAddr.text(), "127.0.0.1:7000");
  // An address without a port gets the default one, 5432.
  EXPECT_EQ(s->dbAddr.text(), "db.internal:5432");
  EXPECT_EQ(s->pollInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(s->fetchTimeout, std::chrono::milliseconds(7000));
  EXPECT_EQ(s->sourceHost("tjssc_stats"), "127.0.0.1:8081");

  // Without a password file, the password from the environment is used.
  Result<Settings> plain = load(envOf({{"COLLECTOR_DB_USER", "u"}, {"COLLECTOR_DB_PASSWORD", "pw"}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dbPassword, "pw");
}

}  // namespace
}  // namespace collector

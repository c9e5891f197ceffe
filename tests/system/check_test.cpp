// draw-collector-check, run as operators run it: the shipped binary with an
// environment, against a real Redis and PostgreSQL and the sandbox's
// companion and sources. Once against a deployment that is ready, then
// against deployments broken one way each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "sandbox.h"
#include "support/child_process.h"
#include "support/pg_server.h"
#include "support/ports.h"
#include "support/redis_sentinel_group.h"
#include "support/redis_server.h"
#include "support/suite_server_test.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::ChildExit;
using testing::ChildProcess;
using testing::PgAuth;
using testing::PgServer;
using testing::RedisMonitor;

// The expected reasons further down spell this login out as "collector", both in messages and in
// suggested GRANT statements, so they match only while kUser has that value.
const char* const kUser = testing::SuiteServers::kUser;
const char* const kPassword = testing::SuiteServers::kPassword;

// The results table as an older deployment made it: no unique key.
const char* const kTableWithoutKey =
    "CREATE TABLE data (id bigserial PRIMARY KEY, type bigint NOT NULL DEFAULT 0, time timestamptz, data text, "
    "issue bigint NOT NULL DEFAULT 0)";

// The checks of one run, in order.
const std::vector<std::string> kChecks = {
    "redis",
    "redis ping",
    "redis database 1",
    "postgresql login",
    "postgresql table",
    "postgresql unique key",
    "postgresql rights",
    "postgresql session settings",
    "evidence",
    "companion game 1",
    "companion game 7",
    "companion game 9",
    "companion game 4",
    "source cqssc_portal",
    "source cqssc_official",
    "source tjssc_stats",
    "source xzssc_official",
    "source pk10_official",
    "state folder",
};

// One parsed line of the check's output. The verdict is held without its padding, so tests can
// compare it with plain "OK"; the reason is everything after the first ": " and may contain
// further colons.
struct CheckLine {
  std::string verdict;  // "OK", "WARN", "FAIL"
  std::string check;
  std::string reason;
};

// Splits "<verdict> <check>: <reason>" lines; the verdict is padded to four
// characters.
std::vector<CheckLine> parseLines(const std::string& out) {
  std::vector<CheckLine> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    // A line of another shape is recorded as a failure and skipped, so one stray line fails the
    // test but the remaining lines are still parsed and compared.
    if (line.size() < 6 || colon == std::string::npos) {
      ADD_FAILURE() << "not a check line: " << line;
      continue;
    }
    // Worked example: "OK   redis ping: PONG" has its colon at 15. The first four characters are
    // "OK" and two blanks, character 4 is the separator, the name is the 10 characters from 5, and
    // the reason starts at 17.
    std::string verdict = line.substr(0, 4);
    // Two steps are enough: "OK" carries two blanks of padding, while "WARN" and "FAIL" fill all
    // four characters and lose nothing.
    if (verdict.back() == ' ') verdict.pop_back();
    if (verdict.back() == ' ') verdict.pop_back();
    lines.push_back({verdict, line.substr(5, colon - 5), line.substr(colon + 2)});
  }
  return lines;
}

// The binary's Redis and PostgreSQL. Ready: database ruvo with the shipped
// schema and the rights docs/deploying.md names, as the suite makes it for
// every test; the broken databases beside it are made once.
class CheckTest : public testing::SuiteServerTest {
 protected:
  // Runs once, before the first test of the suite, so whatever is made here is shared by all the
  // tests. A test that alters these databases or the server's roles has to undo it, as the session
  // settings test does.
  static void SetUpTestSuite() {
    // Has to come first, since every later step goes through pg_. A failed ASSERT leaves the
    // function at once, so no step runs on a half-made server.
    ASSERT_TRUE(startPostgres());
    // No unique key, and one draw already stored twice.
    ASSERT_TRUE(pg_->createDatabase("ruvo_nokey"));
    ASSERT_TRUE(pg_->exec(kTableWithoutKey, "ruvo_nokey"));
    ASSERT_TRUE(pg_->grantCollectorAccess("ruvo_nokey", kUser));
    // Both rows have the same type and issue, which the table accepts because only id is unique.
    // Grouped by (type, issue) they form one group of two rows, hence the "draws stored more than
    // once now: 1" expected later: it counts draws, not rows.
    ASSERT_TRUE(
        pg_->exec("INSERT INTO data (type, time, data, issue) VALUES "
                  "(1, now(), '1 2 3 4 5', 170807050), (1, now(), '1 2 3 4 5', 170807050)",
                  "ruvo_nokey"));
    // Only SELECT: no INSERT on data, no USAGE on its sequence.
    ASSERT_TRUE(pg_->createDatabase("ruvo_select"));
    ASSERT_TRUE(pg_->applySchema("ruvo_select", SCHEMA_FILE));
    // The schema is applied first because a GRANT on a table needs the table to exist. With SELECT
    // alone the login can still read everything the table checks ask about, so only the rights are
    // found wanting.
    ASSERT_TRUE(pg_->exec(std::string("GRANT SELECT ON data TO ") + kUser, "ruvo_select"));
  }

  void SetUp() override {
    // A fatal failure inside the base class returns only from that function. The wrapper makes it
    // end this one too, so the sandbox is not started on top of servers that did not come up.
    ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp());
    ASSERT_TRUE(sandbox_.start());
    // The stream is a temporary, destroyed at the end of the statement, so the password is flushed
    // and the file closed before any child process can read it.
    std::ofstream(secrets_.file("db-password")) << kPassword << "\n";
    std::filesystem::create_directory(state_.file("state"));
  }

  // The environment of a deployment on these servers: what the env file
  // and the unit give the daemon.
  std::vector<std::string> deployment(const std::map<std::string, std::string>& changes = {}) const {
    // A map keeps one value for each name, which is what lets the later layers replace earlier
    // ones. It also means a test cannot remove a variable through its changes; it can only set it
    // to "" and filter the entry out afterwards.
    std::map<std::string, std::string> env = {
        {"COLLECTOR_REDIS_ADDR", "127.0.0.1:" + std::to_string(redis_->port())},
        {"COLLECTOR_DB_ADDR", pg_->address()},
        {"COLLECTOR_DB_USER", kUser},
        {"COLLECTOR_DB_PASSWORD_FILE", secrets_.file("db-password")},
        {"COLLECTOR_STATE_DIR", state_.file("state")},
    };
    // The order of these two loops matters: the sandbox's settings go over the base ones, and the
    // test's changes go last so that they win. Swapped, a changed COLLECTOR_STATUS_URL could be
    // overwritten by the sandbox's own.
    for (const auto& [name, value] : sandbox_.collectorSettings()) env[name] = value;
    for (const auto& [name, value] : changes) env[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
  }

  static ChildExit run(std::vector<std::string> env) {
    // The environment is built by the caller and moved in, so each run can have its own without
    // touching that of the test process.
    ChildProcess check({CHECK_BINARY}, std::move(env));
    EXPECT_TRUE(check.ok());
    std::optional<ChildExit> exit = check.wait(60s);
    EXPECT_TRUE(exit) << "the check took more than a minute";
    // The function returns a value, so a fatal ASSERT cannot be used in it. After a timeout the
    // failure is already recorded and the caller gets a default ChildExit, whose output it then
    // compares like any other.
    return exit.value_or(ChildExit{});
  }

  // Both interval bounds are ten minutes. The ready-deployment test reads the sandbox's last draw
  // only after the run has ended, so a draw published in between would make the source lines
  // differ from it; long intervals keep that rare.
  sandbox::Sandbox sandbox_{sandbox::SandboxOptions{
      .shortestInterval = 600s, .longestInterval = 600s, .publicationDelay = 0ms, .seed = 11, .clock = {}}};
  testing::TempDir secrets_;
  testing::TempDir state_;
};

// Judges the run from both ends: by its printed lines, and by what Redis, PostgreSQL, the
// companion and the state folder saw of it.
TEST_F(CheckTest, AReadyDeploymentPassesEveryCheckAndNothingIsWritten) {
  // The monitor has to be running before the check starts, or the commands it sends early would go
  // unseen.
  RedisMonitor monitor(redis_->port());
  ASSERT_TRUE(monitor.start());
  // Taken before the run, so that the statements read back below are those of this run and not
  // those of earlier tests on the same server.
  const size_t mark = pg_->mark();

  const ChildExit exit = run(deployment());
  std::cout << exit.out;
  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(exit.err, "");
  const std::vector<CheckLine> lines = parseLines(exit.out);
  std::vector<std::string> checks;
  for (const CheckLine& line : lines) {
    checks.push_back(line.check);
    EXPECT_EQ(line.verdict, "OK") << line.check << ": " << line.reason;
  }
  // Comparing whole lists catches a missing check, an additional one and a changed order. It also
  // fails when there was no output at all, a case the loop above would pass without comparing
  // anything.
  EXPECT_EQ(checks, kChecks);

  // Each source names the draw it shows now: the sandbox's last one.
  for (const CheckLine& line : lines) {
    if (!line.check.starts_with("source ")) continue;
    const std::string label = line.check.substr(7);
    // Maps a source's label to the game number used to look up its draws. Both cqssc sources, the
    // portal and the official one, show game 1; a label that matches none of the three prefixes,
    // here pk10_official, falls through to 9.
    const int64_t type = label.starts_with("cqssc")   ? 1
                         : label.starts_with("tjssc") ? 4
                         : label.starts_with("xzssc") ? 7
                                                      : 9;
    const std::string draw = std::to_string(sandbox_.draws(type).back().issue);
    // The ": " after the number makes the match exact. Without it, a line showing draw 1234 would
    // also satisfy an expected draw 123.
    EXPECT_TRUE(line.reason.starts_with("shows draw " + draw + ": ")) << line.reason;
  }

  // Read-only everywhere: Redis saw PING and SELECT 1, PostgreSQL only
  // SELECTs in a read-only session, the companion no notice, and the state
  // folder is as empty as before.
  std::vector<std::vector<std::string>> commands;
  for (const testing::MonitoredCommand& command : monitor.commands()) commands.push_back(command.args);
  // An exact comparison, so one more command of whatever kind, even a harmless read, fails the
  // test.
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"PING"}, {"SELECT", "1"}}));
  const std::vector<std::string> statements = pg_->statementTexts(mark, kUser);
  // Fatal, because front() on an empty vector is undefined. It also stops a run that never reached
  // PostgreSQL from passing as read-only.
  ASSERT_FALSE(statements.empty());
  EXPECT_EQ(statements.front(), "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
  // Starts at 1 because statement 0 is the SET checked above. That statement must come first: it
  // makes the transactions that follow it in the session read-only.
  for (size_t i = 1; i < statements.size(); ++i) EXPECT_TRUE(statements[i].starts_with("SELECT ")) << statements[i];
  EXPECT_TRUE(sandbox_.notices().empty());
  EXPECT_TRUE(std::filesystem::is_empty(state_.file("state")));
}

// Each row breaks the deployment in one way and lists only the lines that change. The loop holds
// all other lines to "OK", so a row also proves that its fault does not spread to unrelated
// checks.
TEST_F(CheckTest, ABrokenDeploymentIsNamedLineByLine) {
  // A port that was free when asked for, with nothing started on it here, so connecting to it
  // fails straight away instead of running into a timeout.
  const int deadPort = testing::freeLoopbackPort();
  // Some rows lean on how the databases were made. ruvo_nokey holds only the old data table, so
  // with evidence on it has no draw_evidence; ruvo_select has the full schema, so there the table
  // exists but the login may not add rows. With the companion down the source lines turn to WARN
  // as well, since a source is checked against the draw the companion names.
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    // In these rows a run whose worst verdict is WARN exits with 0, and one FAIL is enough for 1.
    // The row with both a FAIL and a WARN expects 1.
    int status;
    // The checks that do not pass, with their verdict and a part of the
    // reason; every other check passes.
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> expected;
  } cases[] = {
      {"no unique key",
       {{"COLLECTOR_DB_NAME", "ruvo_nokey"}},
       0,
       {{"postgresql unique key",
         {"WARN",
          {"none on data (type, issue)", "draws stored more than once now: 1;",
           "SELECT type, issue, count(*) FROM data GROUP BY type, issue HAVING count(*) > 1",
           "ALTER TABLE data ADD CONSTRAINT data_type_issue_key UNIQUE (type, issue)", "deploy/migrate-unique.sql"}}}}},
      {"rights missing",
       {{"COLLECTOR_DB_NAME", "ruvo_select"}},
       1,
       {{"postgresql rights",
         {"FAIL",
          {"collector lacks INSERT on data, USAGE on SEQUENCE public.data_id_seq: GRANT INSERT ON data TO "
           "collector; GRANT USAGE ON SEQUENCE public.data_id_seq TO collector"}}}}},
      {"companion down",
       {{"COLLECTOR_STATUS_URL", "http://127.0.0.1:" + std::to_string(deadPort) + "/apiMyself/"}},
       1,
       {{"companion game 1", {"FAIL", {"GET http://127.0.0.1:" + std::to_string(deadPort) + "/apiMyself/1: "}}},
        {"companion game 7", {"FAIL", {"/apiMyself/7: "}}},
        {"companion game 9", {"FAIL", {"/apiMyself/9: "}}},
        {"companion game 4", {"FAIL", {"/apiMyself/4: "}}},
        {"source cqssc_portal", {"WARN", {"not checked: the companion named no draw of game 1"}}},
        {"source cqssc_official", {"WARN", {"game 1"}}},
        {"source tjssc_stats", {"WARN", {"game 4"}}},
        {"source xzssc_official", {"WARN", {"game 7"}}},
        {"source pk10_official", {"WARN", {"game 9"}}}}},
      {"evidence on, no table for it",
       {{"COLLECTOR_DB_NAME", "ruvo_nokey"}, {"COLLECTOR_EVIDENCE", "1"}},
       0,
       {{"postgresql unique key", {"WARN", {"none on data (type, issue)"}}},
        {"evidence", {"WARN", {"no table draw_evidence: run migrate-evidence.sql"}}}}},
      {"evidence on, the table there", {{"COLLECTOR_EVIDENCE", "1"}}, 0, {}},
      {"evidence on, no right to add rows",
       {{"COLLECTOR_DB_NAME", "ruvo_select"}, {"COLLECTOR_EVIDENCE", "1"}},
       1,
       {{"postgresql rights", {"FAIL", {"collector lacks INSERT on data"}}},
        {"evidence", {"WARN", {"collector may not add rows to draw_evidence: run roles.sql"}}}}},
      {"state folder not made yet",
       {{"COLLECTOR_STATE_DIR", state_.file("not-yet")}},
       0,
       {{"state folder", {"WARN", {"not-yet does not exist yet: the daemon creates it at start-up"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildExit exit = run(deployment(c.changes));
    std::cout << "--- " << c.name << "\n" << exit.out;
    EXPECT_EQ(exit.status, c.status) << exit.err;
    std::vector<std::string> checks;
    for (const CheckLine& line : parseLines(exit.out)) {
      checks.push_back(line.check);
      // Looks the check up by its full name. A line that is not listed must be "OK"; a listed one
      // must have the given verdict and contain each given part, so the wording between the parts
      // is left free.
      const auto expected = c.expected.find(line.check);
      if (expected == c.expected.end()) {
        EXPECT_EQ(line.verdict, "OK") << line.check << ": " << line.reason;
        continue;
      }
      EXPECT_EQ(line.verdict, expected->second.first) << line.check << ": " << line.reason;
      for (const std::string& part : expected->second.second)
        EXPECT_NE(line.reason.find(part), std::string::npos)
            << line.check << ": " << line.reason << "\nlacks: " << part;
    }
    // The full list is expected even from a broken deployment: a failed check still prints its
    // line and does not stop the ones after it. This also catches a listed check that printed no
    // line, which the loop above cannot notice.
    EXPECT_EQ(checks, kChecks);
  }
}

// A source that answers the check with a redirect to the companion's
// notice endpoint: the source's check fails naming the refusal, and the
// companion hears of no notice.
TEST_F(CheckTest, ASourceRedirectingToTheCompanionFails) {
  // Declared before the server because the handler holds a reference to it; locals are destroyed
  // in reverse order, so the string outlives the server that uses it.
  std::string noticeUrl;
  for (const auto& [name, value] : sandbox_.collectorSettings())
    if (name == "COLLECTOR_NOTICE_URL") noticeUrl = value;
  // With an empty prefix the Location header would no longer point at the companion, and the empty
  // list of notices at the end would prove nothing.
  ASSERT_FALSE(noticeUrl.empty());
  testing::HttpServer source;
  ASSERT_TRUE(source.start());
  source.setHandler([&](const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 302, .headers = {{"Location", noticeUrl + "9/999999"}}};
  });
  // Only this source's address is replaced, so the other sources, the companion and the servers
  // answer as in a ready deployment.
  const ChildExit exit =
      run(deployment({{"COLLECTOR_SOURCE_PK10_OFFICIAL", "127.0.0.1:" + std::to_string(source.port())}}));
  std::cout << exit.out;
  EXPECT_EQ(exit.status, 1) << exit.err;
  // Without this flag the test would pass when the source's line is missing, because the loop
  // would then compare nothing.
  bool named = false;
  for (const CheckLine& line : parseLines(exit.out)) {
    if (line.check != "source pk10_official") continue;
    named = true;
    EXPECT_EQ(line.verdict, "FAIL");
    EXPECT_NE(line.reason.find("redirect to " + noticeUrl + "9/999999 refused: a protected endpoint"),
              std::string::npos)
        << line.reason;
  }
  EXPECT_TRUE(named);
  // One request means that the refused redirect was not followed by another try at the source.
  EXPECT_EQ(source.requests().size(), 1u);
  EXPECT_TRUE(sandbox_.notices().empty());
}

// Settings that ALTER ROLE or ALTER DATABASE give the daemon's login and
// that change what it reads are named, read-only; one that makes every
// insert fail fails the check. Settings of other roles and databases, and
// harmless values, are not.
TEST_F(CheckTest, RoleAndDatabaseSettingsThatChangeWhatTheDaemonReadsAreNamed) {
  // ALTER ROLE needs an existing role, and roles belong to the whole server rather than to one
  // database. This one exists only to carry settings that the check must leave out.
  ASSERT_TRUE(pg_->createUser("someone_else", kPassword, PgAuth::kScram));
  // Rows mix settings that count with ones that do not. The first also sets DateStyle for another
  // role and another database, and the second sets a time zone; the reason must name none of
  // these. "ISO, DMY" is harmless because the output form is still ISO and only the order of day
  // and month differs.
  const struct {
    std::string name;
    std::vector<std::string> set;
    int status;
    std::string verdict;
    std::vector<std::string> parts;  // of the reason
  } cases[] = {
      {"DateStyle on the role",
       {std::string("ALTER ROLE ") + kUser + " SET datestyle = 'SQL, DMY'",
        "ALTER ROLE someone_else SET datestyle = 'German'", "ALTER DATABASE ruvo_nokey SET datestyle = 'German'"},
       0,
       "WARN",
       {"role collector sets DateStyle=SQL, DMY: stored times come back in another form than ISO",
        "ALTER ROLE or ALTER DATABASE ... RESET"}},
      {"on the database and for the role in it",
       {"ALTER DATABASE ruvo SET standard_conforming_strings = off",
        std::string("ALTER ROLE ") + kUser + " IN DATABASE ruvo SET client_encoding = 'LATIN1'",
        std::string("ALTER ROLE ") + kUser + " SET timezone = 'UTC'"},
       0,
       "WARN",
       {"in database ruvo sets standard_conforming_strings=off: backslashes",
        "role collector in database ruvo sets client_encoding=LATIN1: texts come back"}},
      {"harmless values",
       {std::string("ALTER ROLE ") + kUser + " SET datestyle = 'ISO, DMY'"},
       0,
       "OK",
       {"none set for collector or ruvo"}},
      {"read-only for every role",
       {"ALTER ROLE ALL SET default_transaction_read_only = on"},
       1,
       "FAIL",
       {"every role sets default_transaction_read_only=on: every INSERT fails with 25006"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PostgreSQL applies role and database settings when a session starts, so they have to be in
    // place before the check logs in.
    for (const std::string& sql : c.set) ASSERT_TRUE(pg_->exec(sql)) << sql;
    const size_t mark = pg_->mark();
    const ChildExit exit = run(deployment());
    // Undone right after the run and before anything is judged, so no setting reaches the next
    // case or a later test. Two statements are needed for each role: a plain RESET ALL leaves the
    // settings made with IN DATABASE in place.
    for (const std::string& role : {std::string(kUser), std::string("someone_else"), std::string("ALL")}) {
      ASSERT_TRUE(pg_->exec("ALTER ROLE " + role + " RESET ALL"));
      ASSERT_TRUE(pg_->exec("ALTER ROLE " + role + " IN DATABASE ruvo RESET ALL"));
    }
    // Settings made on a database are stored apart from those of roles, so the resets above do not
    // touch them.
    for (const char* db : {"ruvo", "ruvo_nokey"})
      ASSERT_TRUE(pg_->exec(std::string("ALTER DATABASE ") + db + " RESET ALL"));
    std::cout << "--- " << c.name << "\n" << exit.out;
    EXPECT_EQ(exit.status, c.status) << exit.err;
    bool seen = false;
    for (const CheckLine& line : parseLines(exit.out)) {
      if (line.check != "postgresql session settings") continue;
      seen = true;
      EXPECT_EQ(line.verdict, c.verdict) << line.reason;
      for (const std::string& part : c.parts)
        EXPECT_NE(line.reason.find(part), std::string::npos) << line.reason << "\nlacks: " << part;
      // Searched in every case, including those that set nothing for these names. The search is
      // case-sensitive and looks for the lower-case spelling used in the statements above.
      EXPECT_EQ(line.reason.find("someone_else"), std::string::npos) << line.reason;
      EXPECT_EQ(line.reason.find("ruvo_nokey"), std::string::npos) << line.reason;
      EXPECT_EQ(line.reason.find("timezone"), std::string::npos) << line.reason;
    }
    EXPECT_TRUE(seen) << exit.out;
    const std::vector<std::string> statements = pg_->statementTexts(mark, kUser);
    for (size_t i = 1; i < statements.size(); ++i) EXPECT_TRUE(statements[i].starts_with("SELECT ")) << statements[i];
  }
}

// A primary and its standby, listed standby first: the check names what
// each server is, the primary, and what it sees of its standbys, changing
// nothing on either.
TEST_F(CheckTest, APrimaryAndItsStandbyAreEachNamed) {
  // Durable: synchronous_commit on, as a deployment that fails over has it.
  PgServer primary(testing::durablePgOptions());
  // This test starts its own pair instead of using the suite's server, because its cases change
  // the server configuration, stop the standby and finally promote it.
  PgServer standby(testing::durablePgOptions());
  ASSERT_TRUE(testing::startPrimaryWithStandby(primary, standby));
  // Made on the primary only: a standby in recovery accepts no writes and receives the database,
  // the role and the rights through replication.
  ASSERT_TRUE(primary.createResultsDatabase("ruvo", SCHEMA_FILE, kUser, kPassword));
  const std::string standbyCheck = "postgresql server " + standby.address();
  const std::string primaryCheck = "postgresql server " + primary.address();
  // The standby comes first, so a check that simply took the first address would end up on a
  // server that cannot accept writes.
  const std::map<std::string, std::string> pair = {{"COLLECTOR_DB_ADDR", standby.address() + "," + primary.address()}};
  // The lines of a run against the pair: the servers, the primary and its
  // standbys come before the login.
  const auto checksWith = [](std::vector<std::string> servers) {
    std::vector<std::string> checks = kChecks;
    // The new lines go in front of the login and the rest keeps its order. With four of them the
    // list grows from 19 to 23 names and the login moves from index 3 to 7.
    checks.insert(std::find(checks.begin(), checks.end(), "postgresql login"), servers.begin(), servers.end());
    return checks;
  };
  // ALTER SYSTEM only writes the setting to a file, and the running server takes it up on a
  // reload. pg_reload_conf() returns once the signal is sent, not once the value is in force, so a
  // caller still has to wait for the effect.
  const auto setOnPrimary = [&](const std::string& sql) {
    ASSERT_TRUE(primary.exec(sql));
    ASSERT_TRUE(primary.exec("SELECT pg_reload_conf()"));
  };
  // The primary reloads, and sees a standby go, on its own time: the check
  // runs once the primary shows what the case is about.
  const auto awaitReplication = [&](const std::string& sql, const std::string& value) {
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          // A failed query or an empty result counts as "not yet" and is asked again until the ten
          // seconds are over. Only the first column of the first row is compared, as text.
          auto rows = primary.exec(sql);
          return rows && !rows->empty() && rows->front().at(0) == value;
        },
        10s))
        << sql;
  };

  // The cases build on each other and must run in this order: the pg_monitor grant and the removed
  // synchronous_standby_names stay in force, and the standby stopped in the fourth case is started
  // again in the fifth. Moving or dropping one changes what the later ones see.
  struct Case {
    std::string name;
    std::function<void()> before;
    int status;
    std::vector<std::string> checks;
    // The verdict and parts of the reason of the lines that matter here;
    // every other line passes.
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> expected;
  } cases[] = {
      {"a user without pg_monitor",
       [] {},
       0,
       checksWith({standbyCheck, primaryCheck, "postgresql primary", "postgresql standbys"}),
       {{standbyCheck, {"OK", {"standby (in recovery)"}}},
        {primaryCheck, {"OK", {"primary (accepts writes)"}}},
        {"postgresql primary", {"OK", {primary.address()}}},
        {"postgresql standbys",
         {"WARN",
          {"1 stream from " + primary.address(), "their state hidden from collector",
           "GRANT pg_monitor TO collector"}}},
        {"postgresql login", {"OK", {"at " + primary.address() + " as collector"}}}}},
      {"with pg_monitor",
       [&] { ASSERT_TRUE(primary.exec(std::string("GRANT pg_monitor TO ") + kUser)); },
       0,
       checksWith({standbyCheck, primaryCheck, "postgresql primary", "postgresql standbys"}),
       {{"postgresql standbys",
         {"OK",
          {"on " + primary.address() + ": " + testing::kPgStandbyName + " at 127.0.0.1 streaming sync",
           "synchronous_commit on"}}}}},
      {"no synchronous standby",
       [&] {
         setOnPrimary("ALTER SYSTEM RESET synchronous_standby_names");
         awaitReplication("SELECT sync_state FROM pg_stat_replication", "async");
       },
       0,
       checksWith({standbyCheck, primaryCheck, "postgresql primary", "postgresql standbys"}),
       {{"postgresql standbys",
         {"WARN",
          {std::string(testing::kPgStandbyName) + " at 127.0.0.1 streaming async", "none is synchronous",
           "synchronous_standby_names"}}}}},
      {"the standby down",
       [&] {
         standby.stop();
         awaitReplication("SELECT count(*) FROM pg_stat_replication", "0");
       },
       0,
       checksWith({standbyCheck, primaryCheck, "postgresql primary", "postgresql standbys"}),
       {{standbyCheck, {"WARN", {"unreachable: ", "Connection refused"}}},
        {"postgresql standbys", {"WARN", {"none streams from " + primary.address()}}}}},
      {"the standby promoted beside the primary",
       [&] {
         // Only a running server in recovery can be promoted, so the standby stopped by the
         // previous case is started first. Afterwards both servers accept writes: the check fails,
         // prints no standbys line, and the login goes to the first such server in the list.
         ASSERT_TRUE(standby.start());
         ASSERT_TRUE(standby.promote());
       },
       1,
       checksWith({standbyCheck, primaryCheck, "postgresql primary"}),
       {{standbyCheck, {"OK", {"primary (accepts writes)"}}},
        {"postgresql primary", {"FAIL", {"several accept writes: " + standby.address() + ", " + primary.address()}}},
        {"postgresql login", {"OK", {"at " + standby.address()}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the marks are taken, so they cover only what happens during the check.
    c.before();
    const size_t primaryMark = primary.mark();
    const size_t standbyMark = standby.mark();
    const ChildExit exit = run(deployment(pair));
    std::cout << "--- " << c.name << "\n" << exit.out;
    EXPECT_EQ(exit.status, c.status) << exit.err;
    std::vector<std::string> checks;
    for (const CheckLine& line : parseLines(exit.out)) {
      checks.push_back(line.check);
      const auto expected = c.expected.find(line.check);
      if (expected == c.expected.end()) {
        EXPECT_EQ(line.verdict, "OK") << line.check << ": " << line.reason;
        continue;
      }
      EXPECT_EQ(line.verdict, expected->second.first) << line.check << ": " << line.reason;
      for (const std::string& part : expected->second.second)
        EXPECT_NE(line.reason.find(part), std::string::npos)
            << line.check << ": " << line.reason << "\nlacks: " << part;
    }
    EXPECT_EQ(checks, c.checks);
    // Read-only on both: each session starts read-only and only asks.
    for (const PgServer* server : {&primary, &standby}) {
      // Each server has its own log, so a mark taken on one means nothing on the other.
      const size_t mark = server == &primary ? primaryMark : standbyMark;
      // Nothing here demands that statements exist, since in the fourth case the standby is down
      // and receives none. What was logged must be the read-only SET or a SELECT.
      for (const testing::LoggedStatement& statement : server->statements(mark, kUser)) {
        EXPECT_TRUE(statement.text == "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY" ||
                    statement.text.starts_with("SELECT "))
            << statement.text;
      }
    }
  }
}

// A refused setting is named on standard error as the daemon names it, and
// as a FAIL line; every peer whose settings are sound is still checked,
// and the run exits with status 2.
TEST_F(CheckTest, ABadSettingIsNamedAndTheOtherPeersAreStillChecked) {
  // Opening the stream creates the file, and nothing is written to it, so the password file exists
  // but is empty.
  std::ofstream(secrets_.file("empty")).flush();
  const std::vector<std::string> redisChecks = {"redis", "redis ping", "redis database 1"};
  const std::vector<std::string> pgChecks = {"postgresql login",
                                             "postgresql table",
                                             "postgresql unique key",
                                             "postgresql rights",
                                             "postgresql session settings",
                                             "evidence"};
  // When a peer's setting is refused, one WARN line under the peer's name stands in for its whole
  // group: 13 of the 19 checks remain without PostgreSQL, 16 without Redis. No peer depends on the
  // poll interval, so its refusal leaves all 19. The sentinel row needs no address of its own,
  // because deployment() already sets one.
  const struct {
    std::string name;
    std::map<std::string, std::string> changes;
    std::string refused;                  // the start of the message
    std::vector<std::string> notChecked;  // WARN "<check>: not checked: ..."
    std::vector<std::string> skipped;     // checks that do not run
  } cases[] = {
      {"poll interval", {{"COLLECTOR_POLL_INTERVAL_MS", "0"}}, "COLLECTOR_POLL_INTERVAL_MS: ", {}, {}},
      {"no user",
       {{"COLLECTOR_DB_USER", ""}},
       "COLLECTOR_DB_USER: the database user name is required",
       {"postgresql"},
       pgChecks},
      {"empty database password file",
       {{"COLLECTOR_DB_PASSWORD_FILE", secrets_.file("empty")}},
       "COLLECTOR_DB_PASSWORD_FILE: \"" + secrets_.file("empty") + "\" holds no password",
       {"postgresql"},
       pgChecks},
      {"redis address", {{"COLLECTOR_REDIS_ADDR", "localhost:six"}}, "COLLECTOR_REDIS_ADDR: ", {"redis"}, redisChecks},
      {"sentinels beside an address",
       {{"COLLECTOR_REDIS_SENTINELS", "127.0.0.1:26379"}, {"COLLECTOR_REDIS_MASTER_NAME", "draws"}},
       "COLLECTOR_REDIS_ADDR: not used with COLLECTOR_REDIS_SENTINELS (the sentinels name the master); set only one",
       {"redis"},
       redisChecks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env;
    for (std::string& entry : deployment(c.changes)) {
      // A change can only blank a variable, so "COLLECTOR_DB_USER=" is dropped here and the child
      // does not get the variable at all.
      if (!entry.ends_with("=")) env.push_back(std::move(entry));  // "" as unset
    }
    const ChildExit exit = run(env);
    std::cout << "--- " << c.name << "\n" << exit.out;
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.err.starts_with("draw-collector-check: " + c.refused)) << exit.err;
    // One line break means one message: the refusal is not followed by further errors from the
    // peer that could not be checked.
    EXPECT_EQ(std::count(exit.err.begin(), exit.err.end(), '\n'), 1) << exit.err;
    const std::vector<CheckLine> lines = parseLines(exit.out);
    ASSERT_FALSE(lines.empty());
    // The refused setting comes before every peer's line, which is why the loop below starts at 1.
    EXPECT_EQ(lines[0].verdict + " " + lines[0].check, "FAIL settings");
    EXPECT_TRUE(lines[0].reason.starts_with(c.refused)) << lines[0].reason;
    std::vector<std::string> checks, notChecked;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].reason.starts_with("not checked: a setting it needs is refused")) {
        EXPECT_EQ(lines[i].verdict, "WARN");
        notChecked.push_back(lines[i].check);
      } else {
        // The peers with sound settings: as in a ready deployment.
        EXPECT_NE(lines[i].verdict, "FAIL") << lines[i].check << ": " << lines[i].reason;
        checks.push_back(lines[i].check);
      }
    }
    EXPECT_EQ(notChecked, c.notChecked);
    std::vector<std::string> expected;
    for (const std::string& check : kChecks) {
      // Taken from kChecks in its own order, so the comparison below also proves that the
      // remaining checks keep their places.
      if (std::find(c.skipped.begin(), c.skipped.end(), check) == c.skipped.end()) expected.push_back(check);
    }
    EXPECT_EQ(checks, expected);
  }
}

// A misspelt variable is a WARN line naming the setting nearest to it; the
// run goes on and passes.
TEST_F(CheckTest, AMisspeltVariableIsAWarning) {
  // The correctly spelt address is still in the environment, so Redis is checked there and passes.
  // The value of the misspelt variable must have no effect.
  const ChildExit exit = run(deployment({{"COLLECTOR_REDIS_ADR", "127.0.0.1:1"}}));
  EXPECT_EQ(exit.status, 0) << exit.out << exit.err;
  EXPECT_EQ(exit.err, "");
  const std::vector<CheckLine> lines = parseLines(exit.out);
  // Nineteen checks and one settings line make 20. Fatal, because lines[0] is read next.
  ASSERT_EQ(lines.size(), kChecks.size() + 1) << exit.out;
  EXPECT_EQ(lines[0].verdict + " " + lines[0].check + ": " + lines[0].reason,
            "WARN settings: COLLECTOR_REDIS_ADR: no such setting, ignored; the nearest is COLLECTOR_REDIS_ADDR");
}

// --help and --version answer without any setting.
TEST(CheckArguments, HelpAndVersionNeedNoSettings) {
  std::ifstream changelog(std::string(SOURCE_DIR) + "/debian/changelog");
  std::string top;
  std::getline(changelog, top);
  // Takes the text between the first pair of parentheses of the changelog's top line. For "pkg
  // (1.2) stable" they are at 4 and 8, so it takes 8 - 4 - 1 = 3 characters from 5, which gives
  // "1.2".
  const std::string version = top.substr(top.find('(') + 1, top.find(')') - top.find('(') - 1);
  const struct {
    std::string arg;
    int status;
    std::string out;  // the start of standard output
    std::string err;
  } cases[] = {
      {"--version", 0, "draw-collector-check " + version + "\n", ""},
      {"--help", 0, "Usage: draw-collector-check [--version | --help]\n", ""},
      {"--verbose", 2, "", "draw-collector-check: unexpected argument \"--verbose\" (try --help)\n"},
  };
  for (const auto& c : cases) {
    // The child is given an empty list of settings, so an answer here shows that the arguments are
    // handled before any setting is required.
    ChildProcess check({CHECK_BINARY, c.arg}, {});
    ASSERT_TRUE(check.ok());
    const std::optional<ChildExit> exit = check.wait(30s);
    ASSERT_TRUE(exit) << c.arg;
    EXPECT_EQ(exit->status, c.status) << c.arg;
    EXPECT_TRUE(exit->out.starts_with(c.out)) << exit->out;
    // Each string starts with the empty one, so the comparison above says nothing about the
    // refused argument; here its standard output must really be empty. For --help only the first
    // line is fixed and the text after it may change.
    if (c.arg == "--version" || c.status != 0) {
      EXPECT_EQ(exit->out, c.out) << c.arg;
    }
    EXPECT_EQ(exit->err, c.err) << c.arg;
  }
}

// With Sentinel: a line for each sentinel (one of them down), the master
// most of them name, its replica, then the Redis checks at that master;
// the master sees nothing but PING and SELECT 1. With every sentinel down
// there is no master to check, and the run fails.
TEST_F(CheckTest, SentinelsAreAskedForTheMasterAndItsReplicas) {
  testing::RedisSentinelGroup group(testing::SentinelGroupOptions{"draws", "", "sentinel-secret"});
  auto started = group.start();
  ASSERT_TRUE(started) << started.error().message;
  std::ofstream(secrets_.file("sentinel-password")) << "sentinel-secret\n";
  // Goes first in the list of sentinels, so the check has to get past one that refuses the
  // connection before it reaches one that answers.
  const std::string dead = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  std::vector<std::string> env;
  for (std::string& entry :
       deployment({{"COLLECTOR_REDIS_SENTINELS", dead + "," + group.sentinelsSetting()},
                   {"COLLECTOR_REDIS_MASTER_NAME", "draws"},
                   {"COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE", secrets_.file("sentinel-password")}})) {
    // deployment() always sets a Redis address, and the check refuses one given beside sentinels,
    // so it has to be taken out here.
    if (!entry.starts_with("COLLECTOR_REDIS_ADDR=")) env.push_back(std::move(entry));
  }
  const std::string master = "127.0.0.1:" + std::to_string(group.server(0).port());
  const std::string replica = "127.0.0.1:" + std::to_string(group.server(1).port());
  RedisMonitor monitor(group.server(0).port());
  ASSERT_TRUE(monitor.start());

  const ChildExit exit = run(env);
  std::cout << exit.out;
  EXPECT_EQ(exit.status, 0) << exit.err;
  std::vector<std::string> redisLines;
  for (const CheckLine& line : parseLines(exit.out)) {
    if (line.check.starts_with("redis")) redisLines.push_back(line.verdict + " " + line.check + ": " + line.reason);
  }
  // Sentinel lines follow the order of the setting, so the dead one is expected first. The group's
  // own sentinels come next, which must number three for the "3 of 4" below: the one that cannot
  // be reached counts in the total but names nobody.
  std::vector<std::string> expected = {"WARN redis sentinel " + dead + ": Connection refused"};
  for (size_t i = 0; i < testing::RedisSentinelGroup::kSentinels; ++i) {
    expected.push_back("OK redis sentinel 127.0.0.1:" + std::to_string(group.sentinelPort(i)) + ": names " + master +
                       " as the master of \"draws\"");
  }
  expected.insert(expected.end(),
                  {"OK redis master: " + master + " named by 3 of 4 sentinels",
                   "OK redis replicas: " + replica + " (slave, link ok)", "OK redis: connected to " + master,
                   "OK redis ping: PONG", "OK redis database 1: selectable"});
  EXPECT_EQ(redisLines, expected);
  // The check's own connection (the sentinels talk to the master too).
  std::string client;
  std::vector<std::vector<std::string>> commands;
  for (const testing::MonitoredCommand& command : monitor.commands()) {
    // Sentinels and the replica send PING too, but not SELECT, so the first client seen sending
    // one is taken to be the check. A second pass is needed because its PING came before the
    // SELECT that gives it away.
    if (client.empty() && command.args[0] == "SELECT") client = command.client;
  }
  for (const testing::MonitoredCommand& command : monitor.commands()) {
    if (command.client == client) commands.push_back(command.args);
  }
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"PING"}, {"SELECT", "1"}}));

  group.stopSentinels();
  // Uses the same environment again, so the stopped sentinels are the only difference from the run
  // that passed.
  const ChildExit down = run(env);
  EXPECT_EQ(down.status, 1);
  std::vector<std::string> downLines;
  for (const CheckLine& line : parseLines(down.out)) {
    if (line.check.starts_with("redis")) downLines.push_back(line.verdict + " " + line.check);
  }
  // The list ends at "redis master": without a master there is no address to connect to, so the
  // lines for the connection, the ping and the database must not appear.
  EXPECT_EQ(downLines,
            (std::vector<std::string>{
                "WARN redis sentinel " + dead, "WARN redis sentinel 127.0.0.1:" + std::to_string(group.sentinelPort(0)),
                "WARN redis sentinel 127.0.0.1:" + std::to_string(group.sentinelPort(1)),
                "WARN redis sentinel 127.0.0.1:" + std::to_string(group.sentinelPort(2)), "FAIL redis master"}));
}

// A Redis that asks for a password is checked as the daemon connects to
// it: AUTH first, with the password from the settings, then PING.
TEST_F(CheckTest, APasswordProtectedRedisIsCheckedWithTheDaemonsPassword) {
  testing::RedisServer guarded({"--requirepass", "redis-secret"}, "redis-secret");
  ASSERT_TRUE(guarded.start());
  std::ofstream(secrets_.file("redis-right")) << "redis-secret\n";
  std::ofstream(secrets_.file("redis-wrong")) << "not-the-secret\n";
  const std::string addr = "127.0.0.1:" + std::to_string(guarded.port());
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    int status;
    std::vector<std::string> redisLines;  // verdict, check and the start of the reason
  };
  // Each row lists all the Redis lines of its run, which end at the first step that fails. A wrong
  // password stops at AUTH and no ping is tried. Without a password there is no auth line at all,
  // and the server turns down the PING.
  const std::vector<Case> cases = {
      {"the right password",
       {{"COLLECTOR_REDIS_PASSWORD_FILE", secrets_.file("redis-right")}},
       0,
       {"OK redis: connected to " + addr, "OK redis auth: accepted as the default user", "OK redis ping: PONG",
        "OK redis database 1: selectable"}},
      {"the right password for a named user",
       {{"COLLECTOR_REDIS_PASSWORD_FILE", secrets_.file("redis-right")}, {"COLLECTOR_REDIS_USERNAME", "default"}},
       0,
       {"OK redis: connected to " + addr, "OK redis auth: accepted as user \"default\"", "OK redis ping: PONG",
        "OK redis database 1: selectable"}},
      {"a wrong password",
       {{"COLLECTOR_REDIS_PASSWORD_FILE", secrets_.file("redis-wrong")}},
       1,
       {"OK redis: connected to " + addr, "FAIL redis auth: as the default user: WRONGPASS"}},
      {"no password", {}, 1, {"OK redis: connected to " + addr, "FAIL redis ping: NOAUTH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> changes = c.changes;
    // Set here for every case, so the rows hold nothing but the credentials; the copy is needed
    // because the cases are const.
    changes["COLLECTOR_REDIS_ADDR"] = addr;
    const ChildExit exit = run(deployment(changes));
    EXPECT_EQ(exit.status, c.status) << exit.out << exit.err;
    // Neither password may show up in the output, whether it was accepted or refused.
    EXPECT_EQ(exit.out.find("redis-secret"), std::string::npos);
    EXPECT_EQ(exit.out.find("not-the-secret"), std::string::npos);
    std::vector<std::string> lines;
    for (const CheckLine& line : parseLines(exit.out)) {
      if (line.check.starts_with("redis")) lines.push_back(line.verdict + " " + line.check + ": " + line.reason);
    }
    // Fatal, because the loop below uses one index for both lists. It also catches a line printed
    // after the step that should have been the last.
    ASSERT_EQ(lines.size(), c.redisLines.size()) << exit.out;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.redisLines[i])) << lines[i];
  }
}

}  // namespace
}  // namespace collector

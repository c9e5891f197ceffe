// The database steps of docs/deploying.md, run as written with psql
// against a real server: schema.sql, roles.sql and \password on a new
// database and on older tables, and migrate-unique.sql on a table that
// holds duplicates. Then the daemon's own statements, as the role the
// steps made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/init.h"
#include "collect/store.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"
#include "support/wall_clock.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::PgServer;

[[maybe_unused]] const bool kEnvironmentCleared = [] {
  clearPgEnvironment();  // as start-up does, before any thread exists
  return true;
}();

const std::string kDeployDir = std::filesystem::path(SCHEMA_FILE).parent_path().string();
const std::string kSchema = kDeployDir + "/schema.sql";
const std::string kRoles = kDeployDir + "/roles.sql";
const std::string kMigrate = kDeployDir + "/migrate-unique.sql";
const char kPsql[] = "/usr/lib/postgresql/15/bin/psql";
const char kPassword[] = "the collector's password";

std::string readFile(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

struct PsqlRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs psql with `args` and standard input from the file `input`, as the
// the guide's "sudo -u postgres psql -d ruvo ... < file": PGHOST, PGPORT and
// PGUSER stand in for the postgres user on the server's own host. It runs
// in a session of its own, without a terminal, so that \password reads
// standard input.
PsqlRun psql(const PgServer& server, const std::vector<std::string>& args, const std::string& input) {
  const testing::TempDir dir;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "LC_ALL=C",
                                  "PSQLRC=/dev/null",
                                  "PGHOST=" + server.socketDir(),
                                  "PGPORT=" + std::to_string(server.port()),
                                  std::string("PGUSER=") + PgServer::kSuperuser};
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText = {kPsql};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  PsqlRun run;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kPsql, &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  EXPECT_EQ(spawned, 0) << kPsql;
  if (spawned != 0) return run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "psql did not finish within 60 s";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(dir.file("out"));
  run.err = readFile(dir.file("err"));
  // DEPLOY_TRANSCRIPT=1 prints each step as an operator would see it.
  if (std::getenv("DEPLOY_TRANSCRIPT") != nullptr) {
    std::string command = "$ psql";
    for (const std::string& arg : args) command += " " + arg;
    std::printf("%s < %s\n%s%s(exit status %d)\n\n", command.c_str(), input.c_str(), run.out.c_str(), run.err.c_str(),
                run.status);
    std::fflush(stdout);
  }
  return run;
}

// A file holding `text`, for standard input.
class InputFile {
 public:
  explicit InputFile(const std::string& text) { std::ofstream(dir_.file("input"), std::ios::binary) << text; }
  std::string path() const { return dir_.file("input"); }

 private:
  testing::TempDir dir_;
};

// The guide's steps for the database: the table, the key, the role, its
// password. Each must succeed.
void deployDatabase(const PgServer& server) {
  const InputFile password(std::string(kPassword) + "\n" + kPassword + "\n");
  const struct {
    std::vector<std::string> args;
    std::string input;
  } steps[] = {
      {{"-d", "ruvo", "-v", "ON_ERROR_STOP=1"}, kSchema},
      {{"-d", "ruvo", "-v", "ON_ERROR_STOP=1"}, kMigrate},
      {{"-d", "ruvo", "-v", "ON_ERROR_STOP=1"}, kRoles},
      {{"-d", "ruvo", "-c", "\\password collector"}, password.path()},
  };
  for (const auto& step : steps) {
    PsqlRun run = psql(server, step.args, step.input);
    EXPECT_EQ(run.status, 0) << step.input << "\n" << run.out << run.err;
  }
}

PgOptions collectorOptions(const PgServer& server) {
  PgOptions options;
  options.port = server.port();
  options.user = "collector";
  options.password = kPassword;
  options.database = "ruvo";
  return options;
}

// The daemon's select-or-insert of one draw, committed.
Result<StoreOutcome> store(PgPool& pool, DrawRecord& record) {
  Result<PgTx> tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Result<StoreOutcome> outcome = selectOrInsert(*tx, record);
  if (!outcome) return outcome;
  if (Status committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return outcome;
}

DrawRecord draw(int64_t type, int64_t issue) {
  DrawRecord record;
  record.game = type;
  record.issue = issue;
  record.numbers = "1 2 3 4 5";
  record.time = testing::exampleTime();
  return record;
}

std::vector<std::string> column(const Result<std::vector<testing::PgRow>>& rows) {
  std::vector<std::string> values;
  if (!rows) return {"error: " + rows.error().message};
  for (const testing::PgRow& row : *rows) values.push_back(row.at(0).value_or("NULL"));
  return values;
}

// A new database, and tables of older installations whose ids come from
// elsewhere than schema.sql's bigserial: after the guide's steps the role
// stores a draw once, finds it again, and may do nothing else.
TEST(Deploy, DatabaseStepsGiveTheRoleWhatTheDaemonNeeds) {
  const struct {
    const char* name;
    const char* existingTable;  // before the steps; empty: none
  } cases[] = {
      {"new database", ""},
      {"ids from a sequence the table does not own",
       "CREATE SEQUENCE result_numbers; CREATE TABLE data (id bigint PRIMARY KEY DEFAULT nextval('result_numbers'),"
       " type bigint NOT NULL DEFAULT 0, time timestamptz, data text, issue bigint NOT NULL DEFAULT 0)"},
      {"ids from an identity column",
       "CREATE TABLE data (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, type bigint NOT NULL DEFAULT 0,"
       " time timestamptz, data text, issue bigint NOT NULL DEFAULT 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgServer server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.createDatabase("ruvo"));
    if (*c.existingTable != '\0') {
      ASSERT_TRUE(server.exec(c.existingTable, "ruvo"));
    }
    deployDatabase(server);
    // Again, as an operator may: every step is safe to repeat.
    deployDatabase(server);

    EXPECT_EQ(column(server.exec("SELECT left(rolpassword, 14) FROM pg_authid WHERE rolname = 'collector'")),
              std::vector<std::string>{"SCRAM-SHA-256$"});
    EXPECT_EQ(server.logText().find(kPassword), std::string::npos) << "the password reached the server log";
    EXPECT_EQ(column(server.exec(
                  "SELECT conname FROM pg_constraint WHERE conrelid = 'data'::regclass AND contype = 'u'", "ruvo")),
              std::vector<std::string>{"data_type_issue_key"});

    // The standbys' positions, for a COMMIT in doubt.
    EXPECT_EQ(column(server.exec("SELECT pg_has_role('collector', 'pg_read_all_stats', 'USAGE')")),
              std::vector<std::string>{"t"});

    PgPool pool(collectorOptions(server));
    DrawRecord first = draw(1, 250615042);
    ASSERT_EQ(store(pool, first), StoreOutcome::kInserted);
    DrawRecord again = draw(1, 250615042);
    ASSERT_EQ(store(pool, again), StoreOutcome::kFound);
    EXPECT_EQ(again.id, first.id);
    for (const char* forbidden : {"DELETE FROM data", "UPDATE data SET data = ''", "CREATE TABLE other (x int)"}) {
      Result<PgTx> tx = pool.begin();
      ASSERT_TRUE(tx);
      auto refused = tx->query(forbidden);
      ASSERT_FALSE(refused) << forbidden;
      EXPECT_EQ(refused.error().sqlstate, "42501") << refused.error().error.message;
      tx->rollback();
    }
  }
}

// An older table without the key, holding duplicates: the first run lists
// them and changes nothing; with step 2 enabled the lowest id of each pair
// stays and the key is added; a third run has nothing to do.
TEST(Deploy, MigrationOfATableHoldingDuplicates) {
  PgServer server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.createDatabase("ruvo"));
  ASSERT_TRUE(server.exec(
      "CREATE TABLE data (id bigserial PRIMARY KEY, type bigint NOT NULL DEFAULT 0, time timestamptz, data text,"
      " issue bigint NOT NULL DEFAULT 0);"
      "INSERT INTO data (type, data, issue) VALUES (1, 'a', 100), (4, 'b', 200), (1, 'c', 100), (7, 'd', 300),"
      " (1, 'e', 100), (4, 'f', 200);",
      "ruvo"));
  const std::vector<std::string> args = {"-d", "ruvo"};

  // schema.sql leaves the table as it is.
  PsqlRun schema = psql(server, {"-d", "ruvo", "-v", "ON_ERROR_STOP=1"}, kSchema);
  EXPECT_EQ(schema.status, 0) << schema.err;
  EXPECT_NE(schema.err.find("relation \"data\" already exists, skipping"), std::string::npos) << schema.err;

  PsqlRun listed = psql(server, args, kMigrate);
  EXPECT_EQ(listed.status, 3) << listed.out << listed.err;  // ON_ERROR_STOP
  EXPECT_NE(listed.out.find("| 1 3 5"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("| 2 6"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("(2 rows)"), std::string::npos) << listed.out;
  EXPECT_NE(listed.err.find("data holds duplicate (type, issue) pairs"), std::string::npos) << listed.err;
  EXPECT_EQ(column(server.exec("SELECT count(*) FROM data", "ruvo")), std::vector<std::string>{"6"});
  EXPECT_EQ(column(server.exec("SELECT count(*) FROM pg_class WHERE relname = 'data_type_issue_key'", "ruvo")),
            std::vector<std::string>{"0"});

  // What an interrupted earlier run could leave: an index of that name.
  ASSERT_TRUE(server.exec("CREATE INDEX data_type_issue_key ON data (type)", "ruvo"));

  // Step 2 enabled in a copy, as the guide says: the two dashes in front
  // of its three lines removed.
  std::string enabled = readFile(kMigrate);
  int uncommented = 0;
  for (const char* line : {"\n--DELETE ", "\n--USING ", "\n--WHERE "}) {
    const size_t at = enabled.find(line);
    if (at == std::string::npos) continue;
    enabled.erase(at + 1, 2);
    ++uncommented;
  }
  ASSERT_EQ(uncommented, 3);
  const InputFile copy(enabled);
  PsqlRun migrated = psql(server, args, copy.path());
  EXPECT_EQ(migrated.status, 0) << migrated.out << migrated.err;
  EXPECT_EQ(column(server.exec("SELECT id FROM data ORDER BY id", "ruvo")), (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(column(server.exec("SELECT pg_get_constraintdef(oid) FROM pg_constraint"
                               " WHERE conrelid = 'data'::regclass AND conname = 'data_type_issue_key'",
                               "ruvo")),
            std::vector<std::string>{"UNIQUE (type, issue)"});
  EXPECT_EQ(column(server.exec(
                "SELECT indisvalid::text FROM pg_index WHERE indexrelid = 'data_type_issue_key'::regclass", "ruvo")),
            std::vector<std::string>{"true"});

  PsqlRun again = psql(server, args, kMigrate);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("nothing to do"), std::string::npos) << again.out;

  // The key at work: a second row of a stored draw is refused.
  auto duplicate = server.exec("INSERT INTO data (type, data, issue) VALUES (1, 'x', 100)", "ruvo");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().message.find("data_type_issue_key"), std::string::npos) << duplicate.error().message;

  // And the daemon, as the role of roles.sql, finds the row that was kept.
  PsqlRun roles = psql(server, {"-d", "ruvo", "-v", "ON_ERROR_STOP=1"}, kRoles);
  EXPECT_EQ(roles.status, 0) << roles.err;
  ASSERT_TRUE(server.exec(std::string("ALTER ROLE collector PASSWORD '") + "the collector''s password'"));
  PgPool pool(collectorOptions(server));
  DrawRecord kept = draw(1, 100);
  ASSERT_EQ(store(pool, kept), StoreOutcome::kFound);
  EXPECT_EQ(kept.id, 1);
  EXPECT_EQ(kept.numbers, "a");
}

}  // namespace
}  // namespace collector

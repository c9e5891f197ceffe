// The results table: statement texts, reading stored times, and the
// select-or-insert against a real server, checked by what the server
// logged.
#include "collect/store.h"
#include "app/init.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/console.h"
#include "support/pg_server.h"
#include "support/wall_clock.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::PgAuth;
using testing::PgServer;

// The variable exists only for its initialiser, which clears the environment as the program starts
// up, before a test opens a connection. The attribute stops the warning about a variable that
// nothing reads.
[[maybe_unused]] const bool kEnvironmentCleared = [] {
  clearPgEnvironment();
  return true;
}();

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The draw of the examples: game 1, draw 170807050, collected at
// 01:49:30.5 on 7 August 2017, eight hours east of UTC.
const char kExampleSelect[] =
    "SELECT \"data\".\"id\", \"data\".\"type\", \"data\".\"time\", \"data\".\"data\", \"data\".\"issue\" FROM "
    "\"data\" AS \"data\" WHERE (type=1 and issue=170807050)";
const char kExampleInsert[] =
    "INSERT INTO \"data\" (\"id\", \"type\", \"time\", \"data\", \"issue\") VALUES (DEFAULT, 1, "
    "'2017-08-07 01:49:30.5+08:00:00', '1 2 3 4 5', 170807050) RETURNING \"id\"";
const char kInsertHead[] = "INSERT INTO \"data\" (\"id\", \"type\", \"time\", \"data\", \"issue\") VALUES ";

// The offset is in seconds east of UTC and negative to the west: 5 * 3600 + 45 * 60 is +05:45, and
// -2670 is 44 min 30 s west.
Timestamp at(int year, unsigned month, unsigned day, int hour, int minute, int second, int32_t nanos, int32_t offset) {
  return testing::wallClockAt(year, month, day, hour, minute, second, nanos, offset);
}
using testing::exampleTime;

// An id of 0 stands for a row not stored yet; the insert then leaves the id to the database and
// asks for it back.
DrawRecord record(int64_t id, int64_t type, Timestamp time, std::string text, int64_t issue) {
  DrawRecord r;
  r.id = id;
  r.game = type;
  r.time = std::move(time);
  r.numbers = std::move(text);
  r.issue = issue;
  return r;
}

DrawRecord exampleRecord() { return record(0, 1, exampleTime(), "1 2 3 4 5", 170807050); }

// A zero or empty field is sent as DEFAULT, and exactly the columns sent so are listed in
// RETURNING, so the record can be completed from the reply. A new draw with empty data has DEFAULT
// for id and data and returns those two; a record with every field set has no RETURNING at all.
// The fraction of a second loses its trailing zeros and vanishes when it is zero, while the offset
// is written with its seconds even when they are zero.
TEST(StoreText, StatementsCarryEveryValueInline) {
  struct Case {
    const char* name;
    DrawRecord record;
    std::string values;  // what follows "VALUES "
  };
  // The text with a NUL is built with an explicit length, 10 bytes here, because a plain literal
  // would end at the NUL and the case would test nothing.
  const Case cases[] = {
      {"empty data goes as DEFAULT and comes back", record(0, 1, exampleTime(), "", 170807050),
       "(DEFAULT, 1, '2017-08-07 01:49:30.5+08:00:00', DEFAULT, 170807050) RETURNING \"id\", \"data\""},
      {"every field zero", DrawRecord{},
       "(DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT) RETURNING \"id\", \"type\", \"time\", \"data\", \"issue\""},
      {"nothing zero, nothing returned", record(42, 9, exampleTime(), "01 02", 20170807),
       "(42, 9, '2017-08-07 01:49:30.5+08:00:00', '01 02', 20170807)"},
      {"quote doubled, backslash kept, NUL left out", record(0, 1, exampleTime(), std::string("it's \\ a\0b", 10), 5),
       "(DEFAULT, 1, '2017-08-07 01:49:30.5+08:00:00', 'it''s \\ ab', 5) RETURNING \"id\""},
      {"negative and huge numbers", record(kMax, -1, exampleTime(), "x", kMin),
       "(9223372036854775807, -1, '2017-08-07 01:49:30.5+08:00:00', 'x', -9223372036854775808)"},
      {"+05:45 and a zero fraction", record(0, 4, at(2017, 8, 7, 7, 34, 30, 0, 5 * 3600 + 45 * 60), "1", 7),
       "(DEFAULT, 4, '2017-08-07 07:34:30+05:45:00', '1', 7) RETURNING \"id\""},
      {"-03:30 and a short fraction", record(0, 7, at(2017, 1, 15, 22, 5, 0, 120000000, -(3 * 3600 + 30 * 60)), "1", 7),
       "(DEFAULT, 7, '2017-01-15 22:05:00.12-03:30:00', '1', 7) RETURNING \"id\""},
      {"offset with seconds, nanosecond fraction", record(0, 9, at(1960, 1, 1, 0, 0, 0, 1, -2670), "1", 7),
       "(DEFAULT, 9, '1960-01-01 00:00:00.000000001-00:44:30', '1', 7) RETURNING \"id\""},
      {"UTC", record(0, 9, at(1970, 1, 1, 0, 0, 0, 0, 0), "1", 7),
       "(DEFAULT, 9, '1970-01-01 00:00:00+00:00:00', '1', 7) RETURNING \"id\""},
  };
  EXPECT_EQ(insertStatement(exampleRecord(), standardTextLiteral), kExampleInsert);
  for (const Case& c : cases) {
    EXPECT_EQ(insertStatement(c.record, standardTextLiteral), kInsertHead + c.values) << c.name;
  }

  // Only the type and the issue go into the condition, so an empty time or text in the record
  // makes no difference to the select.
  EXPECT_EQ(selectStatement(exampleRecord()), kExampleSelect);
  EXPECT_EQ(selectStatement(record(0, -1, {}, "", kMin)),
            "SELECT \"data\".\"id\", \"data\".\"type\", \"data\".\"time\", \"data\".\"data\", \"data\".\"issue\" FROM "
            "\"data\" AS \"data\" WHERE (type=-1 and issue=-9223372036854775808)");
}

// One server serves all the tests of the suite, with one database for each situation: "ruvo" has
// the full schema, "no_table" has no table, "no_unique" lacks the unique constraint, and the
// trigger in "skip_insert" drops new rows. The tests on "ruvo" share its table, so each uses pairs
// of type and issue that the others do not.
class StoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "collector";

  static void SetUpTestSuite() {
    server_ = new PgServer();
    Status up = server_->start();
    ASSERT_TRUE(up) << up.error().message;
    ASSERT_TRUE(server_->createUser(kUser, "collector-password", PgAuth::kScram));
    // The user is created first because the grants name it.
    for (const char* db : {"ruvo", "no_table", "no_unique", "skip_insert"}) {
      ASSERT_TRUE(server_->createDatabase(db));
      ASSERT_TRUE(server_->exec(std::string("GRANT ALL ON SCHEMA public TO ") + kUser, db));
    }
    // "no_table" is left out on purpose. The grants come after the schema, since GRANT ON ALL
    // TABLES and ON ALL SEQUENCES reach only what exists at that moment.
    for (const char* db : {"ruvo", "no_unique", "skip_insert"}) {
      Status applied = server_->applySchema(db, SCHEMA_FILE);
      ASSERT_TRUE(applied) << applied.error().message;
      ASSERT_TRUE(server_->exec(std::string("GRANT ALL ON ALL TABLES IN SCHEMA public TO ") + kUser + ";" +
                                    "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + kUser,
                                db));
    }
    // Without the constraint two rows can hold the same type and issue, which is what the test of
    // a select with several rows needs.
    ASSERT_TRUE(server_->exec("ALTER TABLE data DROP CONSTRAINT data_type_issue_key", "no_unique"));
    // An insert that succeeds and stores nothing.
    ASSERT_TRUE(
        server_->exec("CREATE FUNCTION skip_row() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$;"
                      "CREATE TRIGGER skip_row BEFORE INSERT ON data FOR EACH ROW EXECUTE FUNCTION skip_row()",
                      "skip_insert"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The port is known only once the server runs, so the options are built inside the tests and not
  // as a constant.
  static PgOptions optionsFor(const std::string& db) {
    PgOptions options;
    options.port = server_->port();
    options.user = kUser;
    options.password = "collector-password";
    options.database = db;
    return options;
  }

  // One select-or-insert in its own transaction, committed when it worked
  // and rolled back when it did not.
  static Result<StoreOutcome> store(PgPool& pool, DrawRecord& record) {
    Result<PgTx> tx = pool.begin();
    if (!tx) return std::unexpected(tx.error());
    Result<StoreOutcome> outcome = selectOrInsert(*tx, record);
    if (!outcome) {
      tx->rollback();
      return outcome;
    }
    Status committed = tx->commit();
    if (!committed) return std::unexpected(committed.error());
    return outcome;
  }

  static std::string quotedAddr() { return "\"" + server_->address() + "\""; }

  static PgServer* server_;
};

// The suite's set-up fills this pointer before the first test, and its tear-down deletes the
// server after the last.
PgServer* StoreTest::server_ = nullptr;

using Statements = std::vector<std::string>;

TEST_F(StoreTest, NewDrawIsInsertedAndTheSameDrawFound) {
  PgPool pool(optionsFor("ruvo"));
  DrawRecord stored = exampleRecord();
  // The mark is a position in the server's log. Reading from it with the user's name leaves out
  // earlier statements and those of the test's own exec calls, so the lists below hold just what
  // this store sent.
  size_t mark = server_->mark();
  Result<StoreOutcome> first = store(pool, stored);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, StoreOutcome::kInserted);
  EXPECT_GT(stored.id, 0);
  EXPECT_EQ(server_->statementTexts(mark, kUser), (Statements{"BEGIN", kExampleSelect, kExampleInsert, "COMMIT"}));

  // Same type and issue but another time and other numbers. The find overwrites both with the
  // stored values, so the first result of a draw stays and the later one is not written.
  DrawRecord again = record(0, 1, now(), "9 9 9 9 9", 170807050);
  mark = server_->mark();
  Result<StoreOutcome> second = store(pool, again);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, StoreOutcome::kFound);
  EXPECT_EQ(server_->statementTexts(mark, kUser), (Statements{"BEGIN", kExampleSelect, "COMMIT"}));
  EXPECT_EQ(again.id, stored.id);
  EXPECT_EQ(again.game, 1);
  EXPECT_EQ(again.issue, 170807050);
  EXPECT_EQ(again.numbers, "1 2 3 4 5");
  // The moment is compared in Unix seconds, because the offset read back follows the session's
  // time zone and need not be the one that was stored.
  EXPECT_EQ(again.time.unixSeconds, stored.time.unixSeconds);
  EXPECT_EQ(again.time.nanos, 500000000);
}

// The first store of each record must insert and the second must find it. The NUL is dropped on
// the way in and stays lost, empty data comes back empty, and a time that was not set comes back
// as not set.
TEST_F(StoreTest, OddValuesSurviveTheRoundTrip) {
  struct Case {
    const char* name;
    DrawRecord record;
    std::string storedData;
  };
  const Case cases[] = {
      {"quote, backslash and NUL", record(0, 1, exampleTime(), std::string("it's \\' a\0b", 11), 1001), "it's \\' ab"},
      {"empty data", record(0, 1, exampleTime(), "", 1002), ""},
      {"no time", record(0, 1, Timestamp{}, "1 2", 1003), "1 2"},
      {"smallest numbers", record(0, -1, exampleTime(), "x", kMin), "x"},
      {"largest numbers", record(0, kMax, exampleTime(), "y", kMax), "y"},
  };
  PgPool pool(optionsFor("ruvo"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store works on a copy because it writes into the record. The expected statements are
    // built from the untouched original, with its id still 0.
    DrawRecord stored = c.record;
    size_t mark = server_->mark();
    Result<StoreOutcome> inserted = store(pool, stored);
    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_EQ(*inserted, StoreOutcome::kInserted);
    EXPECT_GT(stored.id, 0);
    EXPECT_EQ(
        server_->statementTexts(mark, kUser),
        (Statements{"BEGIN", selectStatement(c.record), insertStatement(c.record, standardTextLiteral), "COMMIT"}));

    // The probe carries nothing but the key, so whatever else it holds after the find was read
    // from the row.
    DrawRecord probe = record(0, c.record.game, {}, "", c.record.issue);
    Result<StoreOutcome> found = store(pool, probe);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, StoreOutcome::kFound);
    EXPECT_EQ(probe.id, stored.id);
    EXPECT_EQ(probe.game, c.record.game);
    EXPECT_EQ(probe.issue, c.record.issue);
    EXPECT_EQ(probe.numbers, c.storedData);
    EXPECT_EQ(probe.time.isZero(), c.record.time.isZero());
    EXPECT_EQ(probe.time.unixSeconds, c.record.time.unixSeconds);
  }
}

// The same stored moment is written by the server with the offset that the session's zone had on
// that date, and the reader must accept the three forms: hours only as in "+08", with minutes as
// in "+05:45", and with seconds as in "-00:44:30". Minutes and seconds take the sign of the whole,
// so "-03:30" is -(3 * 3600 + 30 * 60) = -12600.
TEST_F(StoreTest, FoundTimeKeepsTheServersOffset) {
  struct Case {
    const char* zone;
    Timestamp time;
    const char* textEnd;  // how the server writes the offset
    int32_t offset;
  };
  const Case cases[] = {
      {"Asia/Shanghai", exampleTime(), ".5+08", 8 * 3600},
      {"Asia/Kathmandu", at(2017, 8, 7, 7, 34, 30, 0, 20700), ":30+05:45", 20700},
      {"America/St_Johns", at(2017, 1, 15, 22, 5, 0, 120000000, -12600), ".12-03:30", -12600},
      {"Africa/Monrovia", at(1960, 1, 1, 0, 0, 0, 0, -2670), "-00:44:30", -2670},
      {"UTC", at(2017, 8, 7, 1, 49, 30, 250000, 0), ".00025+00", 0},
  };
  PgPool pool(optionsFor("ruvo"));
  int64_t issue = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    DrawRecord stored = record(0, 9, c.time, "1 2", ++issue);
    ASSERT_TRUE(store(pool, stored));

    Result<PgTx> tx = pool.begin();
    ASSERT_TRUE(tx);
    // SET LOCAL lasts until the end of the transaction, so the find has to run in this same one,
    // and the pooled connection keeps no trace of the zone afterwards.
    ASSERT_TRUE(tx->query(std::string("SET LOCAL TimeZone = '") + c.zone + "'"));
    auto raw = tx->query("SELECT time::text FROM data WHERE issue = " + std::to_string(issue));
    ASSERT_TRUE(raw);
    // The server's own text is checked first. If its form were another one, the checks of the
    // parsed time below would pass or fail for the wrong reason.
    EXPECT_TRUE(raw->rows.at(0).at(0)->ends_with(c.textEnd)) << *raw->rows.at(0).at(0);
    DrawRecord probe = record(0, 9, {}, "", issue);
    Result<StoreOutcome> found = selectOrInsert(*tx, probe);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, StoreOutcome::kFound);
    EXPECT_EQ(probe.time.unixSeconds, c.time.unixSeconds);
    EXPECT_EQ(probe.time.nanos, c.time.nanos);
    EXPECT_EQ(probe.time.offsetSeconds, c.offset);
    ASSERT_TRUE(tx->commit());
  }
}

// A DateStyle set for the role or the database would have the server
// write stored times as "01/01/2027 16:04:22.142478 UTC", which nothing
// reads back; every session of the client asks for ISO in its startup
// message, which such settings do not override.
TEST_F(StoreTest, StoredTimesReadBackWhateverDateStyleTheRoleOrDatabaseSets) {
  const struct {
    const char* where;
    std::string set;
    std::string reset;
  } cases[] = {
      {"role", std::string("ALTER ROLE ") + kUser + " SET datestyle = 'SQL, DMY'",
       std::string("ALTER ROLE ") + kUser + " RESET datestyle"},
      {"database", "ALTER DATABASE ruvo SET datestyle = 'German'", "ALTER DATABASE ruvo RESET datestyle"},
      {"role in the database", std::string("ALTER ROLE ") + kUser + " IN DATABASE ruvo SET datestyle = 'Postgres, DMY'",
       std::string("ALTER ROLE ") + kUser + " IN DATABASE ruvo RESET datestyle"},
  };
  int64_t issue = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    ASSERT_TRUE(server_->exec(c.set));
    // Settings of a role or a database take effect when a session starts, so the pool is made
    // after the ALTER; a connection opened earlier would keep the old style.
    PgPool pool(optionsFor("ruvo"));
    // The fraction is a whole number of microseconds, the finest that PostgreSQL stores, so the
    // nanoseconds can be compared exactly.
    const Timestamp stored = at(2027, 1, 1, 16, 4, 22, 142478000, 8 * 3600);
    DrawRecord inserted = record(0, 4, stored, "1 2 3 4 5", ++issue);
    Result<StoreOutcome> first = store(pool, inserted);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, StoreOutcome::kInserted);

    DrawRecord probe = record(0, 4, {}, "", issue);
    Result<StoreOutcome> found = store(pool, probe);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, StoreOutcome::kFound);
    EXPECT_EQ(probe.time.unixSeconds, stored.unixSeconds);
    EXPECT_EQ(probe.time.nanos, stored.nanos);

    Result<PgTx> tx = pool.begin();
    ASSERT_TRUE(tx);
    // findStored only looks and does not insert. Its outer result tells whether the query worked,
    // and the optional inside tells whether there is such a row, so both are checked before the
    // record is read.
    Result<std::optional<DrawRecord>> looked = findStored(*tx, 4, issue);
    ASSERT_TRUE(looked) << looked.error().message;
    ASSERT_TRUE(looked->has_value());
    EXPECT_EQ((*looked)->id, inserted.id);
    EXPECT_EQ((*looked)->time.unixSeconds, stored.unixSeconds);
    ASSERT_TRUE(tx->commit());
    // The setting belongs to the shared server, so it is taken back before the next case and the
    // tests that follow.
    ASSERT_TRUE(server_->exec(c.reset));
  }
}

// An error in the select ends the attempt at once, without an insert or a retry: the second
// block's log goes from the select straight to the rollback that store sends.
TEST_F(StoreTest, FailuresOfTheSelect) {
  {
    PgPool pool(optionsFor("no_unique"));
    // Two rows with the key of the record to store, put in by the server's own exec and not
    // through the pool.
    ASSERT_TRUE(server_->exec(
        "INSERT INTO data (type, time, data, issue) VALUES (1, now(), '1', 5), (1, now(), '2', 5)", "no_unique"));
    DrawRecord twice = record(0, 1, exampleTime(), "3", 5);
    Result<StoreOutcome> outcome = store(pool, twice);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "pg: multiple rows in result set");
  }
  {
    PgPool pool(optionsFor("no_table"));
    DrawRecord missing = exampleRecord();
    size_t mark = server_->mark();
    Result<StoreOutcome> outcome = store(pool, missing);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "ERROR #42P01 relation \"data\" does not exist (addr=" + quotedAddr() + ")");
    EXPECT_EQ(server_->statementTexts(mark, kUser), (Statements{"BEGIN", kExampleSelect, "ROLLBACK"}));
  }
}

// The winner has inserted its row but not committed, so the loser's select does not see it and its
// insert has to wait on the unique key. Once the winner commits, that insert fails and PostgreSQL
// refuses further commands in the transaction. The select that follows therefore fails too, and it
// is this second error, 25P02, that the caller gets and not the unique violation.
TEST_F(StoreTest, AnInsertThatLosesAUniqueRaceAbortsTheTransaction) {
  PgPool pool(optionsFor("ruvo"));
  DrawRecord winner = record(0, 4, exampleTime(), "1 1 1 1 1", 3000);
  DrawRecord loser = record(0, 4, exampleTime(), "2 2 2 2 2", 3000);
  Result<PgTx> first = pool.begin();
  ASSERT_TRUE(first);
  ASSERT_EQ(selectOrInsert(*first, winner), StoreOutcome::kInserted);

  Result<PgTx> second = pool.begin();
  ASSERT_TRUE(second);
  // The backend's process id picks the loser out twice: in pg_stat_activity, to see it wait for
  // the lock, and in the log, where both transactions appear under the same user.
  auto pidRows = second->query("SELECT pg_backend_pid()");
  ASSERT_TRUE(pidRows);
  const std::string pid = *pidRows->rows.at(0).at(0);
  // Taken after the query for the process id, so that query stays out of the list compared at the
  // end.
  size_t mark = server_->mark();
  std::optional<Result<StoreOutcome>> raced;
  // The call blocks until the first transaction ends. On the test's own thread the commit below
  // would not be reached and both would wait for good.
  std::thread racer([&] { raced = selectOrInsert(*second, loser); });
  // The loser's insert waits for the winner's uncommitted row.
  bool waiting = false;
  // At most 200 rounds with pauses of 10 ms, so about two seconds and the time of the queries.
  // Committing before the loser waits would let its select find the row, and there would be no
  // race to test.
  for (int i = 0; i < 200 && !waiting; ++i) {
    auto rows =
        server_->exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + " AND wait_event_type = 'Lock'");
    waiting = rows && rows->at(0).at(0) == std::string("1");
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(first->commit());
  // The racer writes raced, so it may be read only after the join.
  racer.join();

  ASSERT_TRUE(raced.has_value());
  ASSERT_FALSE(*raced);
  EXPECT_EQ(raced->error().message,
            "ERROR #25P02 current transaction is aborted, commands ignored until end of transaction block (addr=" +
                quotedAddr() + ")");
  std::vector<std::string> loserStatements;
  for (const testing::LoggedStatement& entry : server_->statements(mark, kUser)) {
    if (std::to_string(entry.pid) == pid) loserStatements.push_back(entry.text);
  }
  // The last select is the one that fails. No second insert follows it, so the error ends the
  // attempts.
  EXPECT_EQ(loserStatements,
            (Statements{selectStatement(loser), insertStatement(loser, standardTextLiteral), selectStatement(loser)}));
  second->rollback();

  // Only the winner's row is left: the loser neither added a row nor changed the numbers.
  auto rows = server_->exec("SELECT data FROM data WHERE type = 4 AND issue = 3000", "ruvo");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).at(0), std::string("1 1 1 1 1"));
}

// The trigger makes each insert succeed without a row, so there is neither an id to read nor an
// error to report, which is why the message ends in "<nil>". The select of the next attempt finds
// nothing again, and after five rounds the store gives up.
TEST_F(StoreTest, FiveAttemptsWhenInsertsStoreNothing) {
  PgPool pool(optionsFor("skip_insert"));
  DrawRecord nothing = exampleRecord();
  size_t mark = server_->mark();
  auto start = std::chrono::steady_clock::now();
  Result<StoreOutcome> outcome = store(pool, nothing);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "pg: SelectOrInsert: select returns no rows (insert fails with err=\"<nil>\")");
  // In all 12 statements: the BEGIN, five pairs of select and insert, and the ROLLBACK that store
  // sends for the failure.
  Statements expected{"BEGIN"};
  for (int attempt = 0; attempt < 5; ++attempt) {
    expected.push_back(kExampleSelect);
    expected.push_back(kExampleInsert);
  }
  expected.push_back("ROLLBACK");
  EXPECT_EQ(server_->statementTexts(mark, kUser), expected);
  // The three random waits add up to less than 1.75 s.
  EXPECT_LT(took, 2.5);
}

}  // namespace
}  // namespace collector

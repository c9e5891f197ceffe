// The test PostgreSQL server itself, where crash tests lean on it: an
// immediate stop of a Durable server loses no committed row, and the server
// comes back on the same port; a primary's synchronous standby, promoted
// after the primary's immediate stop, has every row the primary committed;
// a server made read-only refuses writes in every new transaction.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <signal.h>

#include <string>

#include "support/pg_server.h"

namespace collector::testing {
namespace {

TEST(PgServerImmediateStop, ADurableServerKeepsEveryCommittedRowAndItsPort) {
  PgServer pg(durablePgOptions());
  ASSERT_TRUE(pg.start());
  ASSERT_TRUE(pg.createDatabase("ruvo"));
  ASSERT_TRUE(pg.applySchema("ruvo", SCHEMA_FILE));
  EXPECT_EQ(pg.exec("SHOW fsync")->at(0).at(0), "on");
  EXPECT_EQ(pg.exec("SHOW synchronous_commit")->at(0).at(0), "on");
  const int port = pg.port();

  constexpr int kRounds = 3;
  constexpr int kRowsPerRound = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // One transaction per row, as the collector commits them.
    for (int row = 0; row < kRowsPerRound; ++row) {
      const int issue = round * kRowsPerRound + row;
      ASSERT_TRUE(
          pg.exec("INSERT INTO data (type, issue, data) VALUES (4, " + std::to_string(issue) + ", 'x')", "ruvo"));
    }
    pg.stopImmediate();
    EXPECT_FALSE(pg.running());
    EXPECT_FALSE(pg.exec("SELECT 1"));
    ASSERT_TRUE(pg.start());
    EXPECT_EQ(pg.port(), port);
    auto count = pg.exec("SELECT count(*) FROM data", "ruvo");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->at(0).at(0), std::to_string((round + 1) * kRowsPerRound));
  }
  // The log shows the immediate stops and the recoveries after them.
  const std::string log = pg.logText();
  EXPECT_NE(log.find("received immediate shutdown request"), std::string::npos);
  EXPECT_NE(log.find("database system was not properly shut down; automatic recovery in progress"), std::string::npos);
}

TEST(PgServerImmediateStop, AFastServerRunsWithoutSyncing) {
  PgServer pg;
  ASSERT_TRUE(pg.start());
  EXPECT_EQ(pg.exec("SHOW fsync")->at(0).at(0), "off");
  EXPECT_EQ(pg.exec("SHOW synchronous_commit")->at(0).at(0), "off");
}

// The SQLSTATE of `sql` run by "postgres" in a session with the server's
// own defaults (exec() keeps its sessions writable); "" when it succeeds.
std::string plainSessionState(const PgServer& pg, const std::string& sql) {
  const std::string conninfo = "host=" + pg.host() + " port=" + std::to_string(pg.port()) +
                               " user=postgres dbname=ruvo sslmode=disable gssencmode=disable connect_timeout=5";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    return "no connection";
  }
  PGresult* result = PQexec(conn, sql.c_str());
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string out = state != nullptr ? state : "";
  PQclear(result);
  PQfinish(conn);
  return out;
}

std::string rowCount(const PgServer& pg) {
  auto count = pg.exec("SELECT count(*) FROM data", "ruvo");
  return count && !count->empty() ? count->at(0).at(0).value_or("NULL") : "no answer";
}

TEST(PgServerStandby, APromotedSynchronousStandbyHasEveryRowThePrimaryCommitted) {
  PgServer primary(durablePgOptions());
  PgServer standby(durablePgOptions());
  ASSERT_TRUE(startPrimaryWithStandby(primary, standby));
  EXPECT_GT(primary.pid(), 0);
  EXPECT_GT(standby.pid(), 0);
  EXPECT_NE(primary.port(), standby.port());
  EXPECT_EQ(primary.inRecovery(), false);
  EXPECT_EQ(standby.inRecovery(), true);
  auto replication = primary.exec("SELECT application_name, state, sync_state FROM pg_stat_replication");
  ASSERT_TRUE(replication);
  ASSERT_EQ(replication->size(), 1u);
  EXPECT_EQ(replication->at(0), (PgRow{kPgStandbyName, "streaming", "sync"}));

  // Made on the primary after the copy: the stream brings it over.
  ASSERT_TRUE(primary.createDatabase("ruvo"));
  ASSERT_TRUE(primary.applySchema("ruvo", SCHEMA_FILE));
  constexpr int kRows = 30;
  for (int issue = 0; issue < kRows; ++issue) {
    ASSERT_TRUE(
        primary.exec("INSERT INTO data (type, issue, data) VALUES (4, " + std::to_string(issue) + ", 'x')", "ruvo"));
  }
  // A hot standby reads, and refuses every write.
  EXPECT_EQ(plainSessionState(standby, "INSERT INTO data (type, issue, data) VALUES (4, 999, 'x')"), "25006");

  // The primary is lost without a checkpoint; what it acknowledged is on
  // the standby's disk.
  const pid_t oldPrimary = primary.pid();
  primary.stopImmediate();
  EXPECT_FALSE(primary.running());
  EXPECT_EQ(kill(oldPrimary, 0), -1);
  ASSERT_TRUE(standby.promote());
  EXPECT_EQ(standby.inRecovery(), false);
  EXPECT_EQ(rowCount(standby), std::to_string(kRows));
  EXPECT_EQ(plainSessionState(standby, "INSERT INTO data (type, issue, data) VALUES (4, 999, 'x')"), "");

  // Promoted, it stays a primary across its own restart.
  standby.stopImmediate();
  ASSERT_TRUE(standby.start());
  EXPECT_EQ(standby.inRecovery(), false);
  EXPECT_EQ(rowCount(standby), std::to_string(kRows + 1));

  // And back: the old primary rejoins, on its port, as the new one's
  // synchronous standby. Named before the copy, synchronous_standby_names
  // stays behind on the new primary: the copy, promoted, waits for no one.
  const int oldPort = primary.port();
  ASSERT_TRUE(standby.exec("ALTER SYSTEM SET synchronous_standby_names = 'collector_standby'"));
  ASSERT_TRUE(standby.exec("SELECT pg_reload_conf()"));
  ASSERT_TRUE(primary.startStandbyOf(standby, kPgStandbyName));
  EXPECT_EQ(primary.port(), oldPort);
  EXPECT_EQ(primary.inRecovery(), true);
  EXPECT_EQ(primary.exec("SHOW synchronous_standby_names")->at(0).at(0), "");
  ASSERT_TRUE(standby.requireSynchronousStandby(kPgStandbyName));
  ASSERT_TRUE(standby.exec("INSERT INTO data (type, issue, data) VALUES (4, 1000, 'x')", "ruvo"));
  standby.stopImmediate();
  ASSERT_TRUE(primary.promote());
  EXPECT_EQ(rowCount(primary), std::to_string(kRows + 2));
  EXPECT_EQ(plainSessionState(primary, "INSERT INTO data (type, issue, data) VALUES (4, 1001, 'x')"), "");
}

TEST(PgServerReadOnly, EveryNewTransactionRefusesWritesUntilTurnedBack) {
  PgServer pg;
  ASSERT_TRUE(pg.start());
  ASSERT_TRUE(pg.createDatabase("ruvo"));
  ASSERT_TRUE(pg.applySchema("ruvo", SCHEMA_FILE));
  const std::string insert = "INSERT INTO data (type, issue, data) VALUES (4, 1, 'x')";

  ASSERT_TRUE(pg.setReadOnly(true));
  EXPECT_EQ(plainSessionState(pg, insert), "25006");
  EXPECT_EQ(pg.inRecovery(), false);  // read-only, yet no standby
  // The helpers still write.
  EXPECT_TRUE(pg.exec("INSERT INTO data (type, issue, data) VALUES (4, 2, 'x')", "ruvo"));
  // It lasts across a restart, as ALTER SYSTEM does.
  pg.stop();
  ASSERT_TRUE(pg.start());
  EXPECT_EQ(plainSessionState(pg, insert), "25006");

  ASSERT_TRUE(pg.setReadOnly(false));
  EXPECT_EQ(plainSessionState(pg, insert), "");
  EXPECT_EQ(rowCount(pg), "2");
}

}  // namespace
}  // namespace collector::testing

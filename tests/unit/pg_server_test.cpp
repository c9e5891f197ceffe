// The test PostgreSQL server itself, where crash tests lean on it: an
// immediate stop of a Durable server loses no committed row, and the server
// comes back on the same port.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace collector::testing

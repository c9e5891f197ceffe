/*
 * Checks how the text of two PostgreSQL settings is read: how many standbys a commit waits for,
 * and which position column releases it.
 */
#include "collect/commit_proof.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

// The proof against a server is in ingest_test (IngestCommitInDoubt);
// here, what the server's settings are read to mean.
TEST(CommitProof, SynchronousStandbyNamesGiveTheStandbysACommitWaitsFor) {
  // A plain list waits for one standby whatever its length. The keyword's case and the spacing do
  // not matter, while FIRSTLY and a quoted "2" are standby names, not syntax.
  const struct {
    const char* names;
    int needed;
  } cases[] = {
      {"", 0},
      {"   ", 0},
      {"db2", 1},
      {"db2, db3", 1},
      {"*", 1},
      {"FIRST 1 (db2, db3)", 1},
      {"first 2 (db2, db3, db4)", 2},
      {"ANY 2 (db2, db3)", 2},
      {" any 3(db2,db3,db4) ", 3},
      {"2 (db2, db3)", 2},
      {"FIRSTLY", 1},
      {"\"2\"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(synchronousStandbysNeeded(c.names), c.needed) << c.names;
}

TEST(CommitProof, SynchronousCommitNamesThePositionThatReleasesACommit) {
  const struct {
    const char* level;
    const char* column;
  } cases[] = {
      {"on", "flush_lsn"},
      {"remote_write", "write_lsn"},
      {"remote_apply", "replay_lsn"},
      {"local", ""},
      {"off", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(standbyPositionColumn(c.level), c.column) << c.level;
  // Waiting takes both a standby count above zero and a column name; with either missing the watch
  // is not synchronous.
  CommitWatch watch;
  watch.standbyColumn = "flush_lsn";
  EXPECT_FALSE(watch.synchronous());
  watch.standbysNeeded = 1;
  EXPECT_TRUE(watch.synchronous());
  watch.standbyColumn = "";
  EXPECT_FALSE(watch.synchronous());
}

}  // namespace
}  // namespace collector

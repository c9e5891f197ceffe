// Whether a COMMIT in doubt (PgTx::commitInDoubt) is durable in the sense
// the server's operator configured, once its row has shown.
//
// Thread safety: the functions keep no state; a PgTx belongs to one thread.
// REQUIRES: `tx` is the row's lookup, a transaction that only reads; these
// statements read only too, so its COMMIT waits for no standby (and, for
// the same reason, proves nothing).
//
// With synchronous replication PostgreSQL writes a commit locally before
// it waits for its synchronous standbys, and a wait that is cancelled, or
// whose backend is terminated, leaves the row visible on the primary
// though no standby has it: a failover then takes it back. So a row seen
// there counts only once enough synchronous standbys report, in
// pg_stat_replication, a position at or past the server's WAL position
// read after the row showed (which covers the row's commit record). Their
// positions are visible only to a role with pg_read_all_stats (GRANT
// pg_monitor); without it nothing is proven.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "clients/pg_pool.h"

namespace collector {

// What the server said right after the row showed.
struct CommitWatch {
  std::string address;        // the server, "host:port"
  std::string walPosition;    // pg_current_wal_lsn(): at or past the row's commit record
  std::string standbyColumn;  // the pg_stat_replication column a commit waits on; empty: it waits on none
  int standbysNeeded = 0;     // synchronous standbys a commit waits for
  bool seesStandbys = false;  // the role may read the standbys' positions

  // Whether commits there wait for synchronous standbys.
  bool synchronous() const { return !standbyColumn.empty() && standbysNeeded > 0; }
};

// The server's WAL position and its synchronous replication, read on `tx`.
Result<CommitWatch> watchCommit(PgTx& tx);

// Whether `watch.standbysNeeded` synchronous standbys of the server of
// `tx` have reached `watch.walPosition`.
Result<bool> standbysHave(PgTx& tx, const CommitWatch& watch);

// How many synchronous standbys a commit waits for under
// synchronous_standby_names `names`: 0 when empty, the number of "FIRST n
// (...)", "ANY n (...)" and "n (...)", 1 for a plain list of names.
int synchronousStandbysNeeded(std::string_view names);

// The pg_stat_replication column whose position releases a commit under
// synchronous_commit `level` ("on": flush_lsn, "remote_write": write_lsn,
// "remote_apply": replay_lsn); empty for "local", "off" and anything else.
std::string_view standbyPositionColumn(std::string_view level);

}  // namespace collector

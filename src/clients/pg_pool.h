// PostgreSQL client: a pool of connections (pg_conn.h) and transactions on
// them. It writes nothing to the console.
//
// Thread safety: a PgPool may be used by any number of threads at once; its
// mutexes are never held while dialling, querying or closing. A PgTx
// belongs to one thread.
// REQUIRES: no transaction is open when the pool is destroyed.
//
// The pool is slot_pool.h's: at most `poolSize` connections open, reused
// most recently returned first; a caller waits up to `poolTimeout` for one,
// then gets "pg: connection pool timeout". A free connection idle for
// `idleTimeout` or more, or one whose socket shows that the server closed
// it, is closed at take-out and the next one tried; a sweep every
// `idleCheckFrequency` closes the expired ones, oldest first, and while no
// connection is free waits, without waking, for one to be given back. A
// connection is closed instead of returned after a network error, a
// time-out, a FATAL server error, or when it is not reusable (still in a
// transaction, or with bytes left unread). A closed connection gives up its
// slot only after it has been closed and its session has ended (why:
// slot_pool.h).
//
// What a server that hangs costs: at most `poolSize` sessions, never more.
// A statement that runs out of time fails at its deadline as before, but
// its connection keeps its slot, draining, until the session is at rest
// again: the pool sends the server a cancel request for it and closes the
// connection once the reply has come (or the connection has died). A
// COMMIT that runs out of time is never cancelled: PostgreSQL commits
// locally before it waits for a synchronous standby, and a cancelled wait
// would show rows that a failover then takes away. The caller gets the
// time-out, and commitInDoubt(); the connection keeps its slot until the
// server answers the COMMIT or the connection dies. While every slot
// drains, begin() waits and fails with "pg: connection pool timeout"
// like on a full pool. The destructor closes the connections still
// draining without waiting for their answers (a COMMIT among them stays
// uncancelled; the server ends its session when it next writes to it).
//
// With several servers (PgOptions::moreHosts) each new connection goes to
// the one that accepts writes; the pool keeps the address of the server its
// last dial reached and counts the dials that reached another one than the
// dial before, which is how a failover shows. A connection to a server that
// refuses writes (25006, or its own report) is closed, never given back.
//
// Threads of its own: one sweeps idle connections and one watches the
// draining ones (the destructor stops both); cancel requests run on
// threads of their own that share nothing with the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "clients/pg_conn.h"
#include "clients/slot_pool.h"

namespace collector {

class PgPool;

// One transaction on one pooled connection, from BEGIN to COMMIT or
// ROLLBACK. Move-only; a PgTx dropped while open rolls back.
class PgTx {
 public:
  PgTx(PgTx&&) noexcept;
  PgTx& operator=(PgTx&&) = delete;
  ~PgTx();

  // Sends one statement as a simple query and reads its whole reply.
  std::expected<PgResult, PgError> query(std::string_view sql);
  // "COMMIT"; the connection goes back to the pool (or is closed, or, when
  // the COMMIT ran out of time, is kept until the server answers it).
  Status commit();
  // After a failed commit(): whether the server may have committed all the
  // same. An error reply to COMMIT means it rolled back; a connection lost
  // or timed out on the way (a primary stopped mid-commit, one waiting for
  // its synchronous standby), or a FATAL error, says nothing either way.
  bool commitInDoubt() const { return commitInDoubt_; }
  // "ROLLBACK"; its outcome is ignored; the connection goes back.
  void rollback();
  // PgConn::literal on this transaction's connection; once the connection
  // is gone, standardTextLiteral().
  std::string literal(std::string_view text) const;
  // "host:port" of the server this transaction's connection reached; empty
  // once the connection is gone.
  std::string address() const;

 private:
  friend class PgPool;
  PgTx(PgPool* pool, std::unique_ptr<PgConn> conn);

  PgPool* pool_;
  std::unique_ptr<PgConn> conn_;  // null once given back
  bool commitInDoubt_ = false;
};

class PgPool {
 public:
  // Opens no connection; starts the idle sweep.
  explicit PgPool(PgOptions options);
  // REQUIRES: no PgTx of this pool is open.
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Takes a connection (opening one when needed) and sends "BEGIN".
  Result<PgTx> begin();

  using Stats = SlotPoolStats;
  Stats stats() const;

  // The server of the last successful dial and the changes of it.
  struct Server {
    std::string address;   // "host:port"; empty before the first dial
    uint64_t changes = 0;  // dials that reached another server than the dial before
  };
  Server server() const EXCLUDES(serverMu_);

  // Whether the pool was given several servers (a primary and its
  // standbys) rather than one.
  bool severalServers() const { return !options_.moreHosts.empty(); }

 private:
  friend class PgTx;

  Result<std::unique_ptr<PgConn>> dial() EXCLUDES(serverMu_);

  // Back to the pool, or closed when `close` is set or the connection is
  // not reusable, or kept draining when its statement (a COMMIT when
  // `commit` is set) was given up.
  void giveBack(std::unique_ptr<PgConn> conn, bool close, bool commit = false);

  const PgOptions options_;
  mutable Mutex serverMu_;
  Server server_ GUARDED_BY(serverMu_);
  SlotPool<std::unique_ptr<PgConn>> pool_;  // last: its sweep may run as soon as it is made
};

}  // namespace collector

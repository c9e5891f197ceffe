// PostgreSQL client: a pool of connections (pg_conn.h) and transactions on
// them.
//
// At most `poolSize` connections are open; free ones are reused most
// recently returned first; a caller waits up to `poolTimeout` for one,
// then gets "pg: connection pool timeout". A free connection idle for
// `idleTimeout` or more is closed at take-out and by a sweep every
// `idleCheckFrequency` (oldest first); while no connection is free the
// sweep has nothing to close and waits, without waking, for one to be
// given back. A connection is closed instead of returned after a network
// error, a time-out, a FATAL server error or with bytes left unread. A
// closed connection gives up its slot only after it has been closed (why:
// redis_pool.h). The client writes nothing to the console.
//
// Thread safety: a PgPool may be used by any number of threads at once. One
// mutex guards the free list, the open count and the stop flag; it is never
// held while dialling, querying or closing. A PgTx belongs to one thread. A
// background thread sweeps idle connections; the destructor stops it and
// must not run while a transaction is open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "clients/pg_conn.h"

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
  // "COMMIT"; the connection goes back to the pool (or is closed).
  Status commit();
  // "ROLLBACK"; its outcome is ignored; the connection goes back.
  void rollback();
  // PgConn::literal on this transaction's connection; once the connection
  // is gone, standardTextLiteral().
  std::string literal(std::string_view text) const;

 private:
  friend class PgPool;
  PgTx(PgPool* pool, std::unique_ptr<PgConn> conn);

  PgPool* pool_;
  std::unique_ptr<PgConn> conn_;  // null once given back
};

class PgPool {
 public:
  // Opens no connection; starts the idle sweep.
  explicit PgPool(PgOptions options);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Takes a connection (opening one when needed) and sends "BEGIN".
  Result<PgTx> begin();

  struct Stats {
    size_t open = 0;  // connections open (in use or idle), being opened or being closed
    size_t idle = 0;
    uint64_t waits = 0;     // take-outs that found no connection and no free slot, and waited
    uint64_t timeouts = 0;  // of those, the ones that gave up after poolTimeout
  };
  Stats stats() const;

 private:
  friend class PgTx;
  using Clock = std::chrono::steady_clock;

  struct IdleConn {
    std::unique_ptr<PgConn> conn;
    Clock::time_point usedAt;
  };

  Result<std::unique_ptr<PgConn>> take();
  // Back to the free list, or closed when `close` is set or the connection
  // is not reusable.
  void giveBack(std::unique_ptr<PgConn> conn, bool close);
  void discard(std::unique_ptr<PgConn> conn);
  void releaseSlot();
  void sweepLoop();

  const PgOptions options_;

  mutable std::mutex mu_;
  std::condition_variable available_;  // a free connection or a free slot
  std::condition_variable sweepWake_;  // stopping_ was set, or idle_ is no longer empty
  // Guarded by mu_:
  std::vector<IdleConn> idle_;  // oldest first; reuse takes the back
  size_t open_ = 0;             // idle, lent, being opened or being closed
  bool stopping_ = false;
  uint64_t waits_ = 0;
  uint64_t timeouts_ = 0;

  std::thread sweeper_;  // started last, in the constructor
};

}  // namespace collector

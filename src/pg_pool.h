// PostgreSQL client with a pool of connections, on libpq.
//
// Simple queries only: one statement a message, values inline. Connections
// run over TCP without TLS or GSS encryption; the startup message carries
// only user and database (start-up removes the PG* variables that libpq
// would otherwise add). Cleartext, MD5 and SCRAM-SHA-256 passwords are
// answered; any other request fails the connection with
// "pg: unknown authentication message response: %d".
//
// Pool: at most `poolSize` connections; free ones reused most recently
// returned first; a caller waits up to `poolTimeout` for one, then gets
// "pg: connection pool timeout". A free connection idle for `idleTimeout`
// or more is closed at take-out and by a sweep every `idleCheckFrequency`
// (oldest first). Before every statement read and write deadlines are armed
// `readTimeout`/`writeTimeout` ahead. A connection is closed instead of
// returned after a network error, a time-out, a FATAL server error or with
// bytes left unread. Server errors read "%s #%s %s (addr=%q)": severity,
// SQLSTATE, message, host:port. The client writes nothing to the console.
//
// Thread safety: a PgPool may be used by any number of threads at once (one
// mutex guards the free list and the counts). A PgTx belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace collector {

struct PgOptions {
  std::string host = "127.0.0.1";
  int port = 5432;
  std::string user;
  std::string password;
  std::string database = "ruvo";
  std::chrono::milliseconds dialTimeout{3000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  size_t poolSize = 20;
  std::chrono::milliseconds poolTimeout{3000};
  std::chrono::milliseconds idleTimeout{10000};
  std::chrono::milliseconds idleCheckFrequency{1000};
};

// Rows of one statement, every value as text (nullopt for NULL).
struct PgResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  int64_t rowsAffected = 0;  // from the command tag
};

// A server error keeps its SQLSTATE beside the formatted message.
struct PgError {
  Error error;
  std::string sqlstate;  // empty for errors that did not come from the server
};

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
  // A text as a SQL literal that stays a literal whatever the server's
  // standard_conforming_strings: with it on, quotes doubled and NUL bytes
  // left out, nothing else changed; with it off, escaped by libpq.
  std::string literal(std::string_view text) const;

 private:
  friend class PgPool;
  friend struct PgPoolState;
  struct Conn;
  PgTx(PgPool* pool, std::unique_ptr<Conn> conn);
  PgPool* pool_;
  std::unique_ptr<Conn> conn_;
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
    size_t open = 0;
    size_t idle = 0;
  };
  Stats stats() const;

 private:
  friend class PgTx;
  std::unique_ptr<struct PgPoolState> state_;
};

// The literal of `text` for a server with standard_conforming_strings on:
// single quotes around, every single quote doubled, NUL bytes left out,
// nothing else changed (a backslash stays one backslash).
std::string standardTextLiteral(std::string_view text);

// Removes every PG* variable from the process environment, so that libpq
// cannot add startup parameters behind the collector's back. Call once at
// start-up before any thread exists.
void clearPgEnvironment();

}  // namespace collector

// One PostgreSQL connection, on libpq: simple queries with deadlines, to
// one server or to the first of several that accepts writes.
//
// Thread safety: a PgConn belongs to one thread at a time; requestCancel()
// may be called on any connection (the cancel's thread shares nothing).
// REQUIRES: a happens-before edge when it changes threads (the pool's mutex
// gives one); never destroyed under a lock others wait for (the destructor
// waits on the network, up to kCloseWait).
//
// Several servers: given further hosts, the dial hands libpq the lists of
// hosts and ports and target_session_attrs=read-write, and libpq tries them
// in order, each within the dial's time (the dial blocks in libpq
// meanwhile), passing over the ones that refuse writes (a standby, or a
// server with default_transaction_read_only on) and, unlike libpq alone,
// the ones that refuse the login. Such a connection is no longer reusable
// once its server reports that it refuses writes. With one server the dial
// passes neither lists nor target_session_attrs.
//
// Simple queries only: one statement a message, values inline. A connection
// runs over TCP without GSS encryption, and without TLS unless `sslMode`
// asks for it ("require": encrypted; "verify-full": the server's
// certificate must also chain to `sslRootCert` and name the host). Its
// startup message carries user, database and the session settings that
// reading values depends on (options "-c datestyle=ISO,MDY": a role or
// database set to another DateStyle would otherwise make every stored time
// unreadable); start-up removes the PG* variables that libpq would
// otherwise add. Cleartext, MD5 and SCRAM-SHA-256 passwords are
// answered; any other request fails the dial with
// "pg: unknown authentication message response: %d". Before every
// statement read and write deadlines are armed `readTimeout`/`writeTimeout`
// ahead. Server errors read "%s #%s %s (addr=%q)": severity, SQLSTATE,
// message, host:port of the server reached; a statement that runs out of
// time fails with "read tcp host:port: i/o timeout" (or "write ...");
// pg_errors.h makes these texts and decides which failures close the
// connection. The connection writes nothing to the console.
//
// A statement given up at its deadline may still run on the server, which
// notices a closed socket only when it next reads or writes it:
// awaitingReply() says so, requestCancel() asks the server to cancel it,
// and replySettled() reads, without blocking, until its reply is complete
// or the connection is dead (TCP keepalives, 10 s idle then 3 probes 5 s
// apart, tell a host that vanished). Only then does closing the
// connection end its session. Destroying a connection sends Terminate,
// closes the socket and, for a connection at rest, waits (up to
// kCloseWait) until the server has closed its end too, which it does once
// the session has ended, so that the session is gone when the destructor
// returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/host_port.h"
#include "clients/pg_errors.h"

struct pg_conn;  // libpq's PGconn

namespace collector {

// The server, database and TLS mode of a connection that names none;
// also the defaults of COLLECTOR_DB_ADDR, COLLECTOR_DB_NAME and
// COLLECTOR_DB_SSLMODE (collect/settings_table.h).
inline constexpr std::string_view kPgDefaultHost = "127.0.0.1";
inline constexpr int kPgDefaultPort = 5432;
inline constexpr std::string_view kPgDefaultDatabase = "ruvo";
inline constexpr std::string_view kPgDefaultSslMode = "disable";

// Where and how to connect, and the pool's limits (read by PgPool).
struct PgOptions {
  std::string host{kPgDefaultHost};
  int port = kPgDefaultPort;
  // The servers after host:port, for a primary and its standbys; empty for
  // one server.
  std::vector<HostPort> moreHosts;
  std::string user;
  std::string password;
  std::string database{kPgDefaultDatabase};
  std::string sslMode{kPgDefaultSslMode};  // libpq's sslmode: "disable", "require" or "verify-full"
  std::string sslRootCert;                 // libpq's sslrootcert; empty: not passed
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

class PgConn {
 public:
  // Opens a connection within `options.dialTimeout`; the statement
  // deadlines of `options` apply to every later execute().
  static Result<std::unique_ptr<PgConn>> dial(const PgOptions& options);

  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Sends one statement as a simple query and reads its whole reply. The
  // first error of a reply is the one reported.
  std::expected<PgResult, PgFailure> execute(std::string_view sql);

  // Whether the connection may be used again: open, outside any
  // transaction, with no bytes waiting that nobody asked for, and, when it
  // was made to the one of several servers that accepts writes, with a
  // server that has not since said it refuses them.
  bool reusable() const;

  // "host:port" of the server this connection reached.
  const std::string& address() const { return addr_; }

  // The connection's socket, for the pool's look at an idle connection; -1
  // once libpq has dropped it.
  int socket() const;

  // Whether execute() gave a statement up at its deadline, before its whole
  // reply had come: the server may still be running it.
  bool awaitingReply() const { return awaitingReply_; }

  // Asks the server to cancel the statement given up (libpq's cancel
  // request, over a connection of its own). libpq's request blocks with no
  // deadline, so it is sent from a thread of its own, which needs nothing
  // of this connection and may outlive it. False when no request was sent.
  // REQUIRES: the statement given up is not a COMMIT: one waiting for a
  // synchronous standby has already committed locally, and a cancelled
  // wait makes its rows visible although the standby may never get them.
  bool requestCancel();

  // Reads what the server has sent, without blocking. True once the reply
  // of the statement given up is complete (the session is at rest again)
  // or the connection is dead; true at once when nothing was given up.
  bool replySettled();

  // A text as a SQL literal that stays a literal whatever the server's
  // standard_conforming_strings: with it on, standardTextLiteral(); with it
  // off, NUL bytes left out and the rest escaped by libpq.
  std::string literal(std::string_view text) const;

 private:
  PgConn(pg_conn* pg, const PgOptions& options);
  static Result<std::unique_ptr<PgConn>> dialFirstWritable(const PgOptions& options);

  pg_conn* const pg_;  // owned
  std::string addr_;   // "host:port", for error texts: the server reached, once connected
  const bool needsWrites_;
  const std::chrono::milliseconds readTimeout_;
  const std::chrono::milliseconds writeTimeout_;
  bool awaitingReply_ = false;
};

// The longest the destructor of a connection at rest waits for the server
// to close its end.
inline constexpr std::chrono::milliseconds kCloseWait{1000};

// The literal of `text` for a server with standard_conforming_strings on:
// single quotes around, every single quote doubled, NUL bytes left out,
// nothing else changed (a backslash stays one backslash).
std::string standardTextLiteral(std::string_view text);

}  // namespace collector

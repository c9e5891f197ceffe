// A real PostgreSQL 15 server for tests: a throw-away cluster in a temp
// directory, listening on 127.0.0.1 and a free port, logging every
// statement to a file the test can read back. A Durable server survives an
// immediate stop with every committed row, for crash tests.
//
// PostgreSQL refuses to run as root; when the tests run as root the cluster
// belongs to the "postgres" system user and initdb and postgres run as it.
//
// Authentication over TCP: the superuser "postgres" is trusted; every other
// user authenticates with the method it was created with (createUser).
// The postmaster is shut down when the thread that started it exits
// (PR_SET_PDEATHSIG): start servers from the test's main thread.
//
// Typical use:
//   PgServer server;
//   ASSERT_TRUE(server.start());
//   ASSERT_TRUE(server.createDatabase("ruvo"));
//   ASSERT_TRUE(server.createUser("collector", "pw", PgAuth::kScram));
//   ASSERT_TRUE(server.applySchema("ruvo", SCHEMA_FILE));
//   size_t mark = server.mark();
//   ... run the code under test ...
//   EXPECT_EQ(server.statementTexts(mark, "collector"), expected);
//
// A primary with a streaming standby (startPrimaryWithStandby): the
// standby is a PgServer whose cluster is a copy of the primary's, made with
// pg_basebackup -R, and which streams from it. With synchronous replication
// on the primary waits, at every commit, until the standby has flushed the
// commit to its disk: so a row committed on the primary survives the
// primary's loss and the standby's promotion. While the synchronous standby
// is down, commits on the primary (the superuser helpers' too) wait for it.
//
//   PgServer primary(durablePgOptions()), standby(durablePgOptions());
//   ASSERT_TRUE(startPrimaryWithStandby(primary, standby));
//   ... rows committed on primary are on standby's disk too ...
//   ASSERT_TRUE(standby.promote());   // accepts writes from now on
//   primary.stop();
//   // and back: the old primary, rebuilt as the new one's standby
//   ASSERT_TRUE(primary.startStandbyOf(standby, kPgStandbyName));
//   ASSERT_TRUE(standby.requireSynchronousStandby(kPgStandbyName));
//
// Thread safety: start/stop and the destructor belong to one thread. The
// query helpers (exec, statements, ...) may be called from any thread while
// the server runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace collector::testing {

// How a user created by PgServer::createUser must authenticate.
enum class PgAuth {
  kCleartext,  // pg_hba "password"
  kMd5,        // password stored as MD5, pg_hba "md5"
  kScram,      // password stored as SCRAM-SHA-256, pg_hba "scram-sha-256"
  kGss,        // pg_hba "gss": a request no password client can answer
};

// Whether a commit reaches the disk before the server reports it.
enum class PgDurability {
  kFast,     // fsync, synchronous_commit and full_page_writes off: quick,
             // but an immediate stop loses rows reported committed
  kDurable,  // all three on: every committed row survives stopImmediate()
};

// One row of a superuser query; nullopt for NULL.
using PgRow = std::vector<std::optional<std::string>>;

// One "LOG:  statement: ..." entry of the server log.
struct LoggedStatement {
  int pid = 0;
  std::string user;
  std::string database;
  std::string application;
  std::string text;
};

// What a server offers beyond plain TCP on 127.0.0.1.
struct PgServerOptions {
  // TLS (ssl=on) with this certificate and key (PEM files, copied into the
  // cluster). Users other than the superuser may then connect only over
  // TLS (pg_hba "hostssl"); the superuser's helpers stay without.
  std::string sslCertFile;
  std::string sslKeyFile;
  // Listen on ::1 as well, with the same pg_hba rules as 127.0.0.1.
  bool ipv6 = false;
  PgDurability durability = PgDurability::kFast;
};

// Options of a server whose committed rows survive stopImmediate().
PgServerOptions durablePgOptions();

class PgServer;

// The application_name the standby of startPrimaryWithStandby gives itself
// (and the primary's synchronous_standby_names).
inline constexpr char kPgStandbyName[] = "collector_standby";

// Starts `primary`, makes `standby` its streaming standby and turns on
// synchronous replication to it (synchronous_commit stays as `primary`'s
// durability sets it: on for a Durable server). Both must be fresh, and
// should be Durable for a test that stops either one immediately.
Status startPrimaryWithStandby(PgServer& primary, PgServer& standby);

class PgServer {
 public:
  static constexpr const char* kSuperuser = "postgres";

  // Picks a free port and makes the temporary directory; starts nothing.
  explicit PgServer(PgServerOptions options = {});
  // Stops the server and removes the cluster.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "127.0.0.1:port", as the client names the server in its errors.
  std::string address() const;
  // The folder of its Unix socket, where the superuser may connect without
  // a password (psql -h socketDir() -p port()).
  const std::string& socketDir() const { return dataDir_; }

  // The first start creates the cluster (initdb) and its group roles; each
  // start launches the postmaster and waits, at most 30 s, until it accepts
  // connections. The first start moves to a fresh port when the one picked
  // turns out to be taken; later starts keep port() and the data.
  Status start();
  // Ends the postmaster by its PID (fast shutdown: clients are
  // disconnected; SIGKILL after 10 s) and reaps it. Connections made before
  // are then dead.
  void stop();
  // Ends the postmaster as "pg_ctl stop -m immediate" does (SIGQUIT: no
  // checkpoint, the next start recovers from the WAL; SIGKILL after 10 s)
  // and reaps it. Only a Durable server keeps every committed row.
  void stopImmediate();
  bool running() const { return pid_ > 0; }
  // The postmaster's process id while it runs, -1 otherwise (for tests
  // that signal it themselves; stop() is still what reaps it).
  pid_t pid() const { return pid_; }

  // In place of the first start(), or on an old primary after a failover
  // (stopped first, its data thrown away, its port kept): makes this
  // cluster a copy of `primary`'s (pg_basebackup -R over TCP as the
  // superuser, which writes standby.signal and primary_conninfo naming
  // `applicationName`), starts it as a hot standby and waits, at most 30 s,
  // until the primary lists it as streaming. The copy takes the primary's
  // roles, databases and configuration (postgresql.auto.conf included) but
  // for synchronous_standby_names: promoted, it waits for no standby until
  // requireSynchronousStandby names one. Later start()s restart it as
  // whatever it is then: a standby, or a primary once promoted.
  // With `streamPort` (not 0) the copy and the stream go to
  // 127.0.0.1:streamPort instead of the primary's own port: a relay the
  // test can cut (tcp_relay.h).
  Status startStandbyOf(const PgServer& primary, const std::string& applicationName, int streamPort = 0);
  // On a primary: synchronous_standby_names = `applicationName` (ALTER
  // SYSTEM and a reload, so it survives restarts); then waits, at most 30
  // s, until pg_stat_replication shows that standby with sync_state "sync".
  Status requireSynchronousStandby(const std::string& applicationName) const;
  // On a primary: synchronous_standby_names = `names` (ALTER SYSTEM and a
  // reload; empty: RESET), whether or not such a standby exists; waits, at
  // most 30 s, until a new session sees it. Naming a standby that is not
  // there makes every commit wait (with synchronous_commit on: a Durable
  // server), until the standby comes or the name is reset.
  Status nameSynchronousStandbys(const std::string& names) const;
  // Ends a standby's recovery (pg_promote) and waits, at most 30 s, until
  // a new session can write: not in recovery, transaction_read_only off.
  Status promote() const;
  // Whether the server is in recovery (a standby): pg_is_in_recovery().
  Result<bool> inRecovery() const;
  // default_transaction_read_only on or off for every session (ALTER
  // SYSTEM and a reload; a session that is open applies it before its next
  // statement). Waits until a new session sees it. The superuser helpers
  // are not hindered: exec() starts its sessions with it off.
  Status setReadOnly(bool readOnly) const;

  // Runs `sql` (one or more statements) as the superuser over TCP in
  // database `db` and returns the rows of the last result.
  Result<std::vector<PgRow>> exec(const std::string& sql, const std::string& db = "postgres") const;
  Status createDatabase(const std::string& name) const;
  // CREATE ROLE with LOGIN and `password`, stored and checked per `method`.
  Status createUser(const std::string& name, const std::string& password, PgAuth method) const;
  // Runs the SQL file `schemaFile` (tests pass SCHEMA_FILE, the results
  // table of the deployment) in `db`.
  Status applySchema(const std::string& db, const std::string& schemaFile) const;
  // Gives `user` what the collector needs on the results table of `db`:
  // SELECT and INSERT on data and USAGE on its id sequence.
  Status grantCollectorAccess(const std::string& db, const std::string& user) const;
  // The collector's database as a deployment has it: `db` with the results
  // table of `schemaFile`, and `user` (SCRAM, `password`) with the rights
  // above on it.
  Status createResultsDatabase(const std::string& db, const std::string& schemaFile, const std::string& user,
                               const std::string& password) const;

  // The number of statements logged so far; pass it to statements() to
  // see only what came after.
  size_t mark() const;
  // Logged statements in order, from position `since` on, optionally only
  // those of `user`.
  std::vector<LoggedStatement> statements(size_t since = 0, const std::string& user = "") const;
  // Only the texts of statements(since, user).
  std::vector<std::string> statementTexts(size_t since, const std::string& user) const;
  // The whole server log as text.
  std::string logText() const;

 private:
  Status initCluster();
  Status launch();
  Status awaitReady();
  // Sends `signal` to the postmaster and reaps it.
  void stopWith(int signal);

  // Waits until `sql`, run as the superuser, answers one row whose first
  // value is `expected`; `what` names it in the error.
  Status awaitValue(const std::string& sql, const std::string& expected, const std::string& what) const;
  // The same in sessions started with `sessionOptions` (libpq's
  // "options"; exec() passes one that keeps its sessions writable).
  Status awaitSessionValue(const std::string& sql, const std::string& expected, const std::string& what,
                           const std::string& sessionOptions) const;
  Result<std::vector<PgRow>> superuserQuery(const std::string& sql, const std::string& db,
                                            const std::string& sessionOptions) const;

  const PgServerOptions options_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string baseDir_;  // temp directory holding data/ and the logs
  std::string dataDir_;
  std::string logFile_;
  pid_t pid_ = -1;
  bool initialized_ = false;
};

}  // namespace collector::testing

/*
 * Runs a private PostgreSQL cluster in a temporary directory, as a child of the test process. The
 * first start creates the cluster, writes its access rules, launches it and makes the group roles;
 * a standby instead copies a running primary. pid_ and initialized_ tell which of these steps are
 * still due. Administration goes through short superuser sessions, and changes that the server
 * applies in its own time are polled for until a new session sees them. Statement checks read the
 * server's log, so they rest on the logging options given at launch.
 */
#include "support/pg_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/ports.h"

namespace collector::testing {
namespace {

// The programs are started by full path because execv does not search PATH.
const char kBinDir[] = "/usr/lib/postgresql/15/bin";

// Every log line starts "<pid>|<user>|<database>|<application>|".
const char kLogLinePrefix[] = "%p|%u|%d|%a|";
// The leading bar is the one that closes the prefix, so what stands between the third bar and this
// mark is the application name.
const char kStatementMark[] = "|LOG:  statement: ";

// Group roles whose members pg_hba sends to one authentication method.
struct AuthGroup {
  PgAuth method;
  const char* role;
  const char* hbaMethod;
  const char* passwordEncryption;
};
// A user joins one of these roles in createUser, and initCluster writes a pg_hba line for each.
// The md5 method needs a password stored as an MD5 hash, hence its own encryption; "password"
// compares the clear text with whatever hash is stored.
const AuthGroup kAuthGroups[] = {
    {PgAuth::kCleartext, "collector_auth_cleartext", "password", "scram-sha-256"},
    {PgAuth::kMd5, "collector_auth_md5", "md5", "md5"},
    {PgAuth::kScram, "collector_auth_scram", "scram-sha-256", "scram-sha-256"},
    {PgAuth::kGss, "collector_auth_gss", "gss", "scram-sha-256"},
};

// Who the server processes run as: PostgreSQL will not run as root.
struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// For a test process that is not root the result has drop false, and the server runs as the same
// user. As root, the "postgres" account must exist, and its supplementary groups are collected
// here so that the forked child need not look them up.
Result<RunAs> serverUser() {
  RunAs who;
  if (geteuid() != 0) return who;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r("postgres", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return fail("running as root but there is no \"postgres\" user to run PostgreSQL as");
  }
  who.drop = true;
  who.uid = entry.pw_uid;
  who.gid = entry.pw_gid;
  int count = 64;
  who.groups.resize(static_cast<size_t>(count));
  // When 64 entries are too few, the call returns -1 and puts the needed number in count; the
  // second call then has room for them all.
  if (getgrouplist("postgres", who.gid, who.groups.data(), &count) < 0) {
    who.groups.resize(static_cast<size_t>(count));
    getgrouplist("postgres", who.gid, who.groups.data(), &count);
  }
  who.groups.resize(static_cast<size_t>(count));
  return who;
}

// Starts `argv` with standard output and error appended to `outFile`, as
// the server user. Everything the child needs is prepared here: between
// fork and exec it only makes system calls.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& outFile, const RunAs& who) {
  // A relaunch appends to the same log, so positions taken with mark() stay valid over a restart
  // of the server.
  int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return fail("cannot open " + outFile);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Taken before the fork, so that the child can compare it with its parent later.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(out);
    close(devNull);
    return fail("fork failed");
  }
  if (pid == 0) {
    dup2(devNull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (who.drop) {
      // The user changes last: once setuid has given up root, the process may no longer set its
      // groups.
      if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) {
        _exit(126);
      }
    }
    // After the credentials changed, which clears it: a postmaster whose
    // test process died shuts down at once instead of lingering.
    prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // If the test process died before prctl took effect, no death signal would ever come; a
    // changed parent shows that, and the child leaves instead of running on alone.
    if (getppid() != parent) _exit(125);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream buffers that the
    // child copied from the test process.
    _exit(127);
  }
  close(out);
  close(devNull);
  return pid;
}

// A file that cannot be read gives an empty text, which applySchema reports as an error and the
// log readers take as no output.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tail(const std::string& text, size_t bytes = 2000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// An identifier in double quotes, for names that tests choose.
std::string ident(const std::string& name) {
  // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Doubles single quotes, so it's becomes 'it''s'. Backslashes pass through unchanged, which relies
// on standard_conforming_strings being on, the server's default.
std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

PgServerOptions durablePgOptions() {
  PgServerOptions options;
  options.durability = PgDurability::kDurable;
  return options;
}

// Nothing is started here, and a constructor cannot return an error: if mkdtemp fails, baseDir_
// stays empty and initCluster or startStandbyOf reports it.
PgServer::PgServer(PgServerOptions options) : options_(std::move(options)) {
  port_ = freeLoopbackPort();
  char pattern[] = "/tmp/collector-pg-XXXXXX";
  if (mkdtemp(pattern) != nullptr) {
    baseDir_ = pattern;
    dataDir_ = baseDir_ + "/data";
    logFile_ = baseDir_ + "/postgres.log";
  }
}

PgServer::~PgServer() {
  // The server must be gone before its directory is removed, or it would go on writing there.
  stop();
  if (!baseDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(baseDir_, ignored);
  }
}

std::string PgServer::address() const { return host_ + ":" + std::to_string(port_); }

// Makes the data directory with initdb, installs the certificate if one is set, and replaces
// pg_hba.conf. It must run before launch, so that the server reads these rules at its first start
// and needs no reload.
Status PgServer::initCluster() {
  if (baseDir_.empty()) return fail("cannot create a temporary directory");
  Result<RunAs> who = serverUser();
  if (!who) return std::unexpected(who.error());
  // mkdtemp makes the directory for its creator alone (0700); without the new owner, initdb
  // running as postgres could not enter it.
  if (who->drop && chown(baseDir_.c_str(), who->uid, who->gid) != 0) {
    return fail("cannot give " + baseDir_ + " to the postgres user");
  }
  std::string initLog = baseDir_ + "/initdb.log";
  Result<pid_t> pid = spawn({std::string(kBinDir) + "/initdb", "-D", dataDir_, "-U", kSuperuser, "-A", "trust", "-E",
                             "UTF8", "--locale=C", "--no-sync"},
                            initLog, *who);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("initdb failed: " + tail(readFile(initLog)));

  if (!options_.sslCertFile.empty()) {
    // The server reads them as its own user; the key must be private.
    for (const auto& [from, to, mode] :
         {std::tuple{options_.sslCertFile, "server.crt", 0644}, std::tuple{options_.sslKeyFile, "server.key", 0600}}) {
      const std::string target = dataDir_ + "/" + to;
      std::error_code error;
      std::filesystem::copy_file(from, target, std::filesystem::copy_options::overwrite_existing, error);
      if (error || chmod(target.c_str(), mode) != 0 || (who->drop && chown(target.c_str(), who->uid, who->gid) != 0)) {
        return fail("cannot install " + from + " in the cluster");
      }
    }
  }

  // Rewriting in place keeps the file's owner.
  const char* const userConnection = options_.sslCertFile.empty() ? "host" : "hostssl";
  // PostgreSQL applies the first pg_hba line that matches, so the order counts: the superuser
  // comes before the groups, and the groups ("+" means members of the role) before the line for
  // everyone else. With a certificate, users get hostssl lines only, so their unencrypted
  // connections match nothing and are refused, while the superuser's still pass.
  std::vector<std::string> networks = {"127.0.0.1/32"};
  if (options_.ipv6) networks.push_back("::1/128");
  std::ofstream hba(dataDir_ + "/pg_hba.conf", std::ios::trunc);
  hba << "local all all trust\n";
  for (const std::string& network : networks) {
    hba << "host all " << kSuperuser << " " << network << " trust\n";
    for (const AuthGroup& group : kAuthGroups) {
      hba << userConnection << " all +" << group.role << " " << network << " " << group.hbaMethod << "\n";
    }
    hba << userConnection << " all all " << network << " scram-sha-256\n";
    // A standby's copy and its stream (startStandbyOf).
    hba << "host replication " << kSuperuser << " " << network << " trust\n";
  }
  if (!hba.good()) return fail("cannot write pg_hba.conf");
  return {};
}

// Returns once the server accepts connections. When the server exits early or misses the deadline,
// awaitReady has already reaped it and set pid_ to -1, so the caller may change port_ and launch
// again.
Status PgServer::launch() {
  Result<RunAs> who = serverUser();
  if (!who) return std::unexpected(who.error());
  std::vector<std::string> tls;
  if (!options_.sslCertFile.empty()) {
    tls = {"-c", "ssl=on",
           "-c", "ssl_cert_file=" + dataDir_ + "/server.crt",
           "-c", "ssl_key_file=" + dataDir_ + "/server.key"};
  }
  const bool durable = options_.durability == PgDurability::kDurable;
  // One value drives fsync, synchronous_commit and full_page_writes. With fsync off the server
  // skips the sync before recovery too, so recoverySync then has no effect.
  const char* const sync = durable ? "on" : "off";
  // Before it recovers from a crash the server syncs the data directory;
  // file by file that takes seconds on a fresh cluster, syncfs one call.
  const char* const recoverySync = durable ? "syncfs" : "fsync";
  // The logging options feed statements(): log_statement=all writes each simple query,
  // lc_messages=C keeps the words that kStatementMark looks for, and logging_collector=off leaves
  // the output on the standard error that spawn sends to logFile_.
  std::vector<std::string> argv = {std::string(kBinDir) + "/postgres",
                                   "-D",
                                   dataDir_,
                                   "-p",
                                   std::to_string(port_),
                                   "-c",
                                   "listen_addresses=" + host_ + (options_.ipv6 ? ",::1" : ""),
                                   "-c",
                                   "unix_socket_directories=" + dataDir_,
                                   "-c",
                                   std::string("fsync=") + sync,
                                   "-c",
                                   std::string("synchronous_commit=") + sync,
                                   "-c",
                                   std::string("full_page_writes=") + sync,
                                   "-c",
                                   "max_connections=80",
                                   "-c",
                                   std::string("recovery_init_sync_method=") + recoverySync,
                                   "-c",
                                   "shared_buffers=16MB",
                                   "-c",
                                   "lc_messages=C",
                                   "-c",
                                   "log_destination=stderr",
                                   "-c",
                                   "logging_collector=off",
                                   "-c",
                                   "log_statement=all",
                                   "-c",
                                   "log_connections=on",
                                   "-c",
                                   "log_disconnections=on",
                                   "-c",
                                   std::string("log_line_prefix=") + kLogLinePrefix};
  argv.insert(argv.end(), tls.begin(), tls.end());
  Result<pid_t> pid = spawn(argv, logFile_, *who);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  return awaitReady();
}

// Polls every 50 ms for up to 30 s. The child's exit is checked before each ping, so a server that
// failed at once, for instance because its port was taken, is reported with its log and without
// waiting for the deadline.
Status PgServer::awaitReady() {
  std::string portText = std::to_string(port_);
  const char* keys[] = {"host", "port", "dbname", "user", "sslmode", "gssencmode", "connect_timeout", nullptr};
  const char* values[] = {host_.c_str(), portText.c_str(), "postgres", kSuperuser, "disable", "disable", "2", nullptr};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail("postgres exited at start: " + tail(logText()));
    }
    // PQPING_OK means that connections are accepted; a server still starting up or recovering
    // rejects them and is asked again.
    if (PQpingParams(keys, values, 0) == PQPING_OK) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return fail("postgres did not accept connections within 30 s: " + tail(logText()));
}

// A running server is left as it is. Only the first start may move to another port; later ones
// relaunch the same data on the same port, so an address a test has already handed out still holds
// after a restart.
Status PgServer::start() {
  if (running()) return {};
  if (!initialized_) {
    Status made = initCluster();
    if (!made) return made;
    initialized_ = true;
    // The port was free a moment ago; another process may have taken it.
    Status up = launch();
    // Up to three more launches, four in all, each on a newly picked port.
    for (int attempt = 0; !up && attempt < 3; ++attempt) {
      port_ = freeLoopbackPort();
      up = launch();
    }
    if (!up) return up;
    std::string roles;
    // The group roles have to exist before createUser can name one in IN ROLE. NOLOGIN keeps them
    // from being used as accounts.
    for (const AuthGroup& group : kAuthGroups) roles += "CREATE ROLE " + ident(group.role) + " NOLOGIN;";
    Result<std::vector<PgRow>> created = exec(roles);
    if (!created) return std::unexpected(created.error());
    return {};
  }
  return launch();
}

void PgServer::stop() { stopWith(SIGINT); }  // fast shutdown

// SIGQUIT makes the postmaster quit without a shutdown checkpoint, so the next launch goes through
// crash recovery.
void PgServer::stopImmediate() { stopWith(SIGQUIT); }

// Does nothing when no server runs. On return the process has been reaped and pid_ is -1, even if
// it ignored the signal: after 10 s it gets SIGKILL.
void PgServer::stopWith(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // waitpid with WNOHANG returns 0 as long as the child still runs.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

Result<std::vector<PgRow>> PgServer::exec(const std::string& sql, const std::string& db) const {
  // Writable whatever setReadOnly() made the default.
  return superuserQuery(sql, db, "-c default_transaction_read_only=off");
}

// Each call opens and closes its own session, so a SET lasts only for the text it is sent with.
// Several statements in one text run as one implicit transaction, and PQexec returns the result of
// the last one. Commands that refuse a transaction, such as CREATE DATABASE and ALTER SYSTEM,
// therefore need a call of their own.
Result<std::vector<PgRow>> PgServer::superuserQuery(const std::string& sql, const std::string& db,
                                                    const std::string& sessionOptions) const {
  std::string portText = std::to_string(port_);
  const char* keys[] = {"host",    "port",       "dbname",          "user", "sslmode",
                        "options", "gssencmode", "connect_timeout", nullptr};
  const char* values[] = {host_.c_str(),          portText.c_str(), db.c_str(), kSuperuser, "disable",
                          sessionOptions.c_str(), "disable",        "5",        nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection and is copied before PQfinish frees it. PQfinish is
    // due after a failed connect as well.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    return fail("superuser connection failed: " + message);
  }
  PGresult* result = PQexec(conn, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    return fail(message);
  }
  std::vector<PgRow> rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    PgRow row;
    for (int c = 0; c < PQnfields(result); ++c) {
      // libpq returns an empty string for NULL too, so only this test keeps NULL (nullopt) apart
      // from an empty text.
      if (PQgetisnull(result, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

Status PgServer::awaitValue(const std::string& sql, const std::string& expected, const std::string& what) const {
  return awaitSessionValue(sql, expected, what, "-c default_transaction_read_only=off");
}

// Asks again every 50 ms in a new session and compares the first column of the first row as text.
// Failed queries and missing or NULL values count as not yet; the last one seen goes into the
// error, so a timeout tells what the server answered instead.
Status PgServer::awaitSessionValue(const std::string& sql, const std::string& expected, const std::string& what,
                                   const std::string& sessionOptions) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    Result<std::vector<PgRow>> rows = superuserQuery(sql, "postgres", sessionOptions);
    if (!rows) {
      last = rows.error().message;
    } else if (rows->empty() || rows->front().empty() || !rows->front().front()) {
      last = "no row";
    } else if (*rows->front().front() == expected) {
      return {};
    } else {
      last = *rows->front().front();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(what + " within 30 s: " + last);
}

// Replaces this server's data with a copy of the running `primary`, starts it as a standby and
// returns when the primary reports the stream. The primary must already accept connections. A
// non-zero streamPort takes the place of the primary's port, for the copy and for the later stream
// alike.
Status PgServer::startStandbyOf(const PgServer& primary, const std::string& applicationName, int streamPort) {
  if (baseDir_.empty()) return fail("cannot create a temporary directory");
  // Remembered now because initialized_ changes below: only a server that never ran may change its
  // port when the launch fails.
  const bool fresh = !initialized_;
  if (!fresh) {
    // An old primary rejoins: its data goes, its port stays.
    stop();
    std::error_code error;
    std::filesystem::remove_all(dataDir_, error);
    if (error) return fail("cannot remove " + dataDir_ + ": " + error.message());
    // Cleared as soon as the data is gone: if the copy fails, a later start creates a new cluster
    // instead of launching on an incomplete directory.
    initialized_ = false;
  }
  Result<RunAs> who = serverUser();
  if (!who) return std::unexpected(who.error());
  if (who->drop && chown(baseDir_.c_str(), who->uid, who->gid) != 0) {
    return fail("cannot give " + baseDir_ + " to the postgres user");
  }
  // -R keeps this connection's keys, application_name included, as the
  // standby's primary_conninfo. A fast checkpoint starts the copy at once.
  const int port = streamPort != 0 ? streamPort : primary.port();
  const std::string conninfo = "host=" + primary.host() + " port=" + std::to_string(port) + " user=" + kSuperuser +
                               " application_name=" + applicationName;
  const std::string backupLog = baseDir_ + "/basebackup.log";
  Result<pid_t> pid = spawn({std::string(kBinDir) + "/pg_basebackup", "-D", dataDir_, "-d", conninfo, "-R", "-X",
                             "stream", "-c", "fast", "--no-sync"},
                            backupLog, *who);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("pg_basebackup failed: " + tail(readFile(backupLog)));
  }
  // The copy leaves the primary's synchronous_standby_names behind:
  // promoted, this server waits for no standby until one is named.
  const std::string autoConf = dataDir_ + "/postgresql.auto.conf";
  // ALTER SYSTEM keeps its settings in this file, one per line. It is read completely before it is
  // opened for writing, which empties it.
  std::istringstream copied(readFile(autoConf));
  std::string kept;
  for (std::string line; std::getline(copied, line);) {
    if (!line.starts_with("synchronous_standby_names")) kept += line + "\n";
  }
  std::ofstream(autoConf, std::ios::trunc) << kept;  // in place: the owner stays
  initialized_ = true;
  Status up = launch();
  for (int attempt = 0; fresh && !up && attempt < 3; ++attempt) {
    port_ = freeLoopbackPort();
    up = launch();
  }
  if (!up) return up;
  // The primary is asked, not the standby: its pg_stat_replication shows "streaming" only when the
  // standby has caught up.
  return primary.awaitValue(
      "SELECT state FROM pg_stat_replication WHERE application_name = " + literal(applicationName), "streaming",
      "the standby " + applicationName + " did not stream from " + primary.address());
}

Status PgServer::requireSynchronousStandby(const std::string& applicationName) const {
  // Two calls, since ALTER SYSTEM may not share a text with another statement. It only writes the
  // setting to a file; pg_reload_conf makes the running server read it.
  for (const std::string& sql : {"ALTER SYSTEM SET synchronous_standby_names = " + literal(applicationName),
                                 std::string("SELECT pg_reload_conf()")}) {
    if (Result<std::vector<PgRow>> done = exec(sql); !done) return std::unexpected(done.error());
  }
  return awaitValue("SELECT sync_state FROM pg_stat_replication WHERE application_name = " + literal(applicationName),
                    "sync", "the standby " + applicationName + " did not become synchronous on " + address());
}

// Returns when new sessions show the new list, without waiting for any of the named standbys to
// connect. An empty `names` removes the setting, and SHOW then answers with an empty text, which
// equals `names` again.
Status PgServer::nameSynchronousStandbys(const std::string& names) const {
  const std::string set = names.empty() ? "ALTER SYSTEM RESET synchronous_standby_names"
                                        : "ALTER SYSTEM SET synchronous_standby_names = " + literal(names);
  for (const std::string& sql : {set, std::string("SELECT pg_reload_conf()")}) {
    if (Result<std::vector<PgRow>> done = exec(sql); !done) return std::unexpected(done.error());
  }
  return awaitValue("SHOW synchronous_standby_names", names,
                    "synchronous_standby_names did not become '" + names + "' on " + address());
}

Status PgServer::promote() const {
  // The arguments make the call wait up to 30 s for the promotion to finish; it answers "t" only
  // if it did.
  Result<std::vector<PgRow>> promoted = exec("SELECT pg_promote(true, 30)");
  if (!promoted) return std::unexpected(promoted.error());
  if (promoted->empty() || promoted->front().empty() || promoted->front().front() != "t") {
    return fail("pg_promote did not end recovery on " + address());
  }
  // A session with the server's own defaults: may it write?
  return awaitSessionValue("SELECT NOT pg_is_in_recovery() AND current_setting('transaction_read_only') = 'off'", "t",
                           address() + " did not accept writes after its promotion", "");
}

// True on a standby that has not been promoted, false on a primary; an error means that the
// question could not be answered.
Result<bool> PgServer::inRecovery() const {
  Result<std::vector<PgRow>> rows = exec("SELECT pg_is_in_recovery()");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty() || !rows->front().front()) return fail("pg_is_in_recovery: no answer");
  return *rows->front().front() == "t";
}

// Changes the default for the whole server. The check passes empty session options, because exec
// turns the default off for its own session and would not see the change.
Status PgServer::setReadOnly(bool readOnly) const {
  const std::string value = readOnly ? "on" : "off";
  for (const std::string& sql :
       {"ALTER SYSTEM SET default_transaction_read_only = " + value, std::string("SELECT pg_reload_conf()")}) {
    if (Result<std::vector<PgRow>> done = exec(sql); !done) return std::unexpected(done.error());
  }
  // The postmaster reloads on its own time; a new session forked after
  // that has the new default.
  return awaitSessionValue("SHOW default_transaction_read_only", value,
                           "default_transaction_read_only did not turn " + value + " on " + address(), "");
}

// The order matters: the copy needs a running primary, and the standby must stream before it is
// required, since with synchronous_commit on the primary's commits wait for the standby named.
Status startPrimaryWithStandby(PgServer& primary, PgServer& standby) {
  if (Status up = primary.start(); !up) return up;
  if (Status copied = standby.startStandbyOf(primary, kPgStandbyName); !copied) return copied;
  return primary.requireSynchronousStandby(kPgStandbyName);
}

Status PgServer::createDatabase(const std::string& name) const {
  Result<std::vector<PgRow>> done = exec("CREATE DATABASE " + ident(name));
  if (!done) return std::unexpected(done.error());
  return {};
}

// The SET and the CREATE ROLE travel in one text because the setting decides how this password is
// hashed and would be lost with the session. Membership in the group role then selects the method:
// an md5 user matches the "+collector_auth_md5" line in pg_hba.conf.
Status PgServer::createUser(const std::string& name, const std::string& password, PgAuth method) const {
  for (const AuthGroup& group : kAuthGroups) {
    if (group.method != method) continue;
    Result<std::vector<PgRow>> done =
        exec(std::string("SET password_encryption = '") + group.passwordEncryption + "';" + "CREATE ROLE " +
             ident(name) + " LOGIN PASSWORD " + literal(password) + " IN ROLE " + ident(group.role) + ";");
    if (!done) return std::unexpected(done.error());
    return {};
  }
  return fail("unknown authentication method");
}

// Needs the user and the tables to exist in `db`. INSERT alone is not enough where the id comes
// from a sequence, hence USAGE on it. The DO block looks for draw_evidence first, because a GRANT
// on a table that is absent would fail the whole text.
Status PgServer::grantCollectorAccess(const std::string& db, const std::string& user) const {
  // The evidence table as deploy/roles.sql grants it, where the schema made it.
  auto granted =
      exec("GRANT SELECT, INSERT ON data TO \"" + user + "\"; GRANT USAGE ON SEQUENCE data_id_seq TO \"" + user +
               "\"; DO $$ BEGIN IF to_regclass('draw_evidence') IS NOT NULL THEN "
               "GRANT INSERT ON draw_evidence TO \"" +
               user + "\"; GRANT USAGE ON SEQUENCE draw_evidence_id_seq TO \"" + user + "\"; END IF; END $$",
           db);
  if (!granted) return std::unexpected(granted.error());
  return {};
}

// The grants come last, as they name both the user and the tables; the first step that fails ends
// the sequence, and what was made before it stays.
Status PgServer::createResultsDatabase(const std::string& db, const std::string& schemaFile, const std::string& user,
                                       const std::string& password) const {
  if (Status created = createDatabase(db); !created) return created;
  if (Status made = createUser(user, password, PgAuth::kScram); !made) return made;
  if (Status applied = applySchema(db, schemaFile); !applied) return applied;
  return grantCollectorAccess(db, user);
}

// The file is sent as one text, so unless it controls transactions itself, an error in one
// statement undoes the ones before it.
Status PgServer::applySchema(const std::string& db, const std::string& schemaFile) const {
  std::string sql = readFile(schemaFile);
  if (sql.empty()) return fail("cannot read " + schemaFile);
  Result<std::vector<PgRow>> done = exec(sql, db);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::string PgServer::logText() const { return readFile(logFile_); }

// Reads the whole log anew at each call. Only simple queries are found, since the server logs
// those of the extended protocol with other words than kStatementMark.
std::vector<LoggedStatement> PgServer::statements(size_t since, const std::string& user) const {
  // An entry is a prefixed line followed by its continuation lines, which
  // the server starts with a tab.
  std::vector<LoggedStatement> all;
  bool inStatement = false;
  std::istringstream log(logText());
  std::string line;
  while (std::getline(log, line)) {
    if (!line.empty() && line[0] == '\t') {
      // The tab is the server's addition and is cut off, which restores the line break of the
      // original query. Continuation lines of other entries are dropped.
      if (inStatement) all.back().text += "\n" + line.substr(1);
      continue;
    }
    inStatement = false;
    size_t mark = line.find(kStatementMark);
    if (mark == std::string::npos) continue;
    // For "4711|collector|ruvo|app|LOG:  statement: SELECT 1" the bars are at 4, 14 and 19 and the
    // mark is at 23, so the application is the three characters from 20 and the text starts at 41,
    // after the 18 of the mark.
    size_t p1 = line.find('|');
    size_t p2 = p1 == std::string::npos ? p1 : line.find('|', p1 + 1);
    size_t p3 = p2 == std::string::npos ? p2 : line.find('|', p2 + 1);
    if (p3 == std::string::npos || p3 > mark) continue;
    LoggedStatement entry;
    entry.pid = std::atoi(line.substr(0, p1).c_str());
    entry.user = line.substr(p1 + 1, p2 - p1 - 1);
    entry.database = line.substr(p2 + 1, p3 - p2 - 1);
    entry.application = line.substr(p3 + 1, mark - p3 - 1);
    entry.text = line.substr(mark + sizeof(kStatementMark) - 1);
    all.push_back(std::move(entry));
    inStatement = true;
  }
  std::vector<LoggedStatement> wanted;
  // `since` counts the statements of all users, as mark() does, so the filter by user must come
  // after it. A value past the end gives an empty list.
  for (size_t i = since; i < all.size(); ++i) {
    if (user.empty() || all[i].user == user) wanted.push_back(all[i]);
  }
  return wanted;
}

// Take it before the action under test and pass it as `since` to see only what came later.
size_t PgServer::mark() const { return statements().size(); }

std::vector<std::string> PgServer::statementTexts(size_t since, const std::string& user) const {
  std::vector<std::string> texts;
  for (LoggedStatement& entry : statements(since, user)) texts.push_back(std::move(entry.text));
  return texts;
}

}  // namespace collector::testing

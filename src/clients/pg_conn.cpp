#include "clients/pg_conn.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/host_port.h"
#include "base/text.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

// Waits until `fd` is ready for `events` or `deadline` passes: 1 ready,
// 0 time-out, -1 error.
int waitFor(int fd, short events, Clock::time_point deadline) {
  if (fd < 0) return -1;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd watch{fd, events, 0};
    int ready = poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready > 0) return 1;
  }
}

// The connection broke while a statement was under way. The server often
// said why before it closed (a FATAL error); libpq keeps that in its
// message text, verbose so that the SQLSTATE is there too. Whatever results
// libpq still holds are drained; once it has dropped the socket PQgetResult
// cannot block.
PgFailure brokenConnection(PGconn* pg, const char* fallback, const std::string& addr) {
  PgFailure failure = pgBrokenConnection(PQerrorMessage(pg), fallback, addr);
  if (PQsocket(pg) < 0) {
    for (int i = 0; i < 16; ++i) {
      ResultPtr result(PQgetResult(pg));
      if (result == nullptr) break;
    }
  }
  return failure;
}

PgFailure serverFailure(const PGresult* result, const std::string& addr) {
  return pgServerFailure(
      PgServerFields{PQresultErrorField(result, PG_DIAG_SQLSTATE),
                     PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED),
                     PQresultErrorField(result, PG_DIAG_SEVERITY), PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)},
      addr);
}

PgResult readResult(const PGresult* result) {
  PgResult out;
  int fields = PQnfields(result);
  for (int c = 0; c < fields; ++c) out.columns.emplace_back(PQfname(result, c));
  for (int r = 0; r < PQntuples(result); ++r) {
    std::vector<std::optional<std::string>> row;
    for (int c = 0; c < fields; ++c) {
      if (PQgetisnull(result, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c))));
      }
    }
    out.rows.push_back(std::move(row));
  }
  const char* affected = PQcmdTuples(const_cast<PGresult*>(result));
  // An empty tag count (a command that reports none) reads as 0.
  out.rowsAffected = affected != nullptr ? parseInt64(affected).value_or(0) : 0;
  return out;
}

void ignoreNotice(void*, const char*) {}

// The settings every session gets in its startup message, whatever the
// role or database sets: stored times are read in ISO form.
const char kSessionOptions[] = "-c datestyle=ISO,MDY";

// A dead peer (a host gone without a word) shows as a dead connection
// after about 25 s of silence, not after the system's two hours: a
// connection kept until its server answers is then freed.
const char kKeepalivesIdle[] = "10";
const char kKeepalivesInterval[] = "5";
const char kKeepalivesCount[] = "3";

// Cancel requests under way in the process, each on a thread of its own;
// beyond this many, a server that answers none of them gets no more.
constexpr int kMaxCancelsUnderWay = 64;
std::atomic<int> cancelsUnderWay{0};

// Waits until the peer has closed its end of `fd`, or `timeout` passes.
// Bytes that still come are read and dropped.
void awaitPeerClose(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  char buffer[512];
  while (waitFor(fd, POLLIN | POLLRDHUP, deadline) > 0) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

// Every server of `options`, host:port first.
std::vector<HostPort> serversOf(const PgOptions& options) {
  std::vector<HostPort> servers = {HostPort{options.host, options.port}};
  servers.insert(servers.end(), options.moreHosts.begin(), options.moreHosts.end());
  return servers;
}

// The keys and values libpq gets for a dial to `servers`: with several,
// the lists of hosts and ports and target_session_attrs=read-write.
class DialKeys {
 public:
  DialKeys(const PgOptions& options, const std::vector<HostPort>& servers, bool needsWrites) {
    for (const HostPort& server : servers) {
      if (!hosts_.empty()) {
        hosts_ += ',';
        ports_ += ',';
      }
      hosts_ += server.host;
      ports_ += std::to_string(server.port);
    }
    auto seconds = std::chrono::ceil<std::chrono::seconds>(options.dialTimeout).count();
    connectTimeout_ = std::to_string(seconds < 1 ? 1 : seconds);
    // Only these reach libpq; the startup message carries user, database
    // and the session's settings. TLS only when asked for; GSS encryption
    // and channel binding never.
    keys_ = {"host",
             "port",
             "dbname",
             "user",
             "password",
             "options",
             "sslmode",
             "gssencmode",
             "channel_binding",
             "connect_timeout",
             "keepalives_idle",
             "keepalives_interval",
             "keepalives_count"};
    values_ = {hosts_.c_str(),
               ports_.c_str(),
               options.database.c_str(),
               options.user.c_str(),
               options.password.c_str(),
               kSessionOptions,
               options.sslMode.c_str(),
               "disable",
               "disable",
               connectTimeout_.c_str(),
               kKeepalivesIdle,
               kKeepalivesInterval,
               kKeepalivesCount};
    if (!options.sslRootCert.empty()) {
      keys_.push_back("sslrootcert");
      values_.push_back(options.sslRootCert.c_str());
    }
    if (needsWrites) {
      keys_.push_back("target_session_attrs");
      values_.push_back("read-write");
    }
    keys_.push_back(nullptr);
    values_.push_back(nullptr);
  }
  DialKeys(const DialKeys&) = delete;
  DialKeys& operator=(const DialKeys&) = delete;

  const char* const* keys() const { return keys_.data(); }
  const char* const* values() const { return values_.data(); }

 private:
  std::string hosts_;
  std::string ports_;
  std::string connectTimeout_;
  std::vector<const char*> keys_;
  std::vector<const char*> values_;  // pointing into the strings above and into the options
};

// The server a connection reached, as PQhost and PQport name it.
std::string connectedAddress(const PGconn* pg) {
  const char* host = PQhost(pg);
  const char* port = PQport(pg);
  if (host == nullptr || port == nullptr) return "";
  return HostPort{host, static_cast<int>(parseInt64(port).value_or(0))}.text();
}

// Whether the server has said, in its parameter reports, that it refuses
// writes: a standby, or default_transaction_read_only turned on.
bool refusesWrites(const PGconn* pg) {
  for (const char* parameter : {"default_transaction_read_only", "in_hot_standby"}) {
    const char* value = PQparameterStatus(pg, parameter);
    if (value != nullptr && std::strcmp(value, "on") == 0) return true;
  }
  return false;
}

}  // namespace

PgConn::PgConn(PGconn* pg, const PgOptions& options)
    : pg_(pg),
      addr_(HostPort{options.host, options.port}.text()),
      needsWrites_(!options.moreHosts.empty()),
      readTimeout_(options.readTimeout),
      writeTimeout_(options.writeTimeout) {}

// A session at rest ends on the Terminate that PQfinish sends, and
// PostgreSQL keeps its end of the socket open until the session's process
// has exited, so that a client can wait for that: a copy of the socket
// shows it. A session still busy would not read the Terminate; closing is
// all there is then.
PgConn::~PgConn() {
  int watch = -1;
  if (!awaitingReply_ && PQstatus(pg_) == CONNECTION_OK && PQsocket(pg_) >= 0) {
    watch = fcntl(PQsocket(pg_), F_DUPFD_CLOEXEC, 0);
  }
  PQfinish(pg_);
  if (watch >= 0) {
    awaitPeerClose(watch, kCloseWait);
    ::close(watch);
  }
}

Result<std::unique_ptr<PgConn>> PgConn::dial(const PgOptions& options) {
  if (!options.moreHosts.empty()) return dialFirstWritable(options);
  const DialKeys dialKeys(options, serversOf(options), false);
  PGconn* pg = PQconnectStartParams(dialKeys.keys(), dialKeys.values(), 0);
  if (pg == nullptr) return fail(kPgOutOfMemory);
  std::unique_ptr<PgConn> conn(new PgConn(pg, options));
  if (PQstatus(pg) == CONNECTION_BAD) return std::unexpected(pgStartupError(PQerrorMessage(pg), conn->addr_));
  PQsetNoticeProcessor(pg, ignoreNotice, nullptr);
  // Messages that carry the SQLSTATE, for errors that libpq reports as
  // text only.
  PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);

  const Clock::time_point deadline = Clock::now() + options.dialTimeout;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return std::unexpected(pgStartupError(PQerrorMessage(pg), conn->addr_));
    int ready = waitFor(PQsocket(pg), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (ready == 0) return std::unexpected(pgDialTimeoutError(options.host, options.port));
    if (ready < 0) return std::unexpected(pgStartupError(PQerrorMessage(pg), conn->addr_));
    state = PQconnectPoll(pg);
  }
  if (PQsetnonblocking(pg, 1) != 0) return std::unexpected(pgStartupError(PQerrorMessage(pg), conn->addr_));
  return conn;
}

// libpq moves on to the next server only when it waits for a connection
// itself (connect_timeout applies to each server in turn there, and to
// none in PQconnectPoll): so this dial blocks in libpq, for at most the
// dial's time for each server. libpq gives up on the rest of its list when
// a server refuses the login itself (a standby still starting up or
// without hot standby, one that has not yet replayed the role, an old
// primary shutting down); the dial then goes on with the servers after
// that one, so that none of them keeps the others out.
Result<std::unique_ptr<PgConn>> PgConn::dialFirstWritable(const PgOptions& options) {
  const std::vector<HostPort> servers = serversOf(options);
  std::string reasons;
  size_t from = 0;
  while (from < servers.size()) {
    const DialKeys dialKeys(
        options, std::vector<HostPort>(servers.begin() + static_cast<std::ptrdiff_t>(from), servers.end()), true);
    PGconn* pg = PQconnectdbParams(dialKeys.keys(), dialKeys.values(), 0);
    if (pg == nullptr) return fail(kPgOutOfMemory);
    std::unique_ptr<PgConn> conn(new PgConn(pg, options));
    if (PQstatus(pg) == CONNECTION_OK) {
      conn->addr_ = connectedAddress(pg);
      PQsetNoticeProcessor(pg, ignoreNotice, nullptr);
      PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
      if (PQsetnonblocking(pg, 1) != 0) return std::unexpected(pgStartupError(PQerrorMessage(pg), conn->addr_));
      return conn;
    }
    reasons += PQerrorMessage(pg);
    // Where libpq stopped: the last server of the list, or one that
    // refused the login.
    const std::string stopped = connectedAddress(pg);
    size_t at = from;
    while (at < servers.size() && servers[at].text() != stopped) ++at;
    from = at + 1;
  }
  return std::unexpected(pgEveryServerFailed(reasons, servers.size()));
}

std::expected<PgResult, PgFailure> PgConn::execute(std::string_view sql) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point writeDeadline = start + writeTimeout_;
  const Clock::time_point readDeadline = start + readTimeout_;
  const std::string text(sql);
  if (!PQsendQuery(pg_, text.c_str())) {
    return std::unexpected(brokenConnection(pg_, kPgCannotSend, addr_));
  }

  for (;;) {
    int flushed = PQflush(pg_);
    if (flushed == 0) break;
    if (flushed < 0) return std::unexpected(brokenConnection(pg_, kPgCannotSend, addr_));
    // Reading while writing keeps a server that answers early from
    // blocking on a full socket.
    int ready = waitFor(PQsocket(pg_), POLLOUT | POLLIN, writeDeadline);
    if (ready == 0) {
      awaitingReply_ = true;
      return std::unexpected(pgTimeoutFailure("write", addr_));
    }
    if (ready < 0 || !PQconsumeInput(pg_)) return std::unexpected(brokenConnection(pg_, kPgConnectionLost, addr_));
  }

  std::optional<PgResult> rows;
  std::optional<PgFailure> failure;
  for (;;) {
    while (PQisBusy(pg_)) {
      int ready = waitFor(PQsocket(pg_), POLLIN, readDeadline);
      if (ready == 0) {
        awaitingReply_ = true;
        return std::unexpected(pgTimeoutFailure("read", addr_));
      }
      if (ready < 0 || !PQconsumeInput(pg_)) {
        return std::unexpected(brokenConnection(pg_, kPgConnectionLost, addr_));
      }
    }
    ResultPtr result(PQgetResult(pg_));
    if (result == nullptr) break;
    ExecStatusType status = PQresultStatus(result.get());
    if (failure) {
      // The first error of a reply is the one reported.
    } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      rows = readResult(result.get());
    } else if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
      const char* sqlstate = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      if (sqlstate == nullptr) {
        // Made by libpq itself: the connection broke.
        failure = pgBrokenConnection(PQresultErrorMessage(result.get()), kPgConnectionLost, addr_);
      } else {
        failure = serverFailure(result.get(), addr_);
      }
    } else {
      // COPY and the like: nothing the collector sends asks for them.
      return std::unexpected(pgLocalFailure(kPgUnexpectedReply));
    }
  }
  if (failure) {
    if (PQstatus(pg_) == CONNECTION_BAD) failure->closeConnection = true;
    return std::unexpected(*failure);
  }
  if (!rows) return std::unexpected(pgLocalFailure(kPgEmptyReply));
  return *rows;
}

bool PgConn::reusable() const {
  if (PQstatus(pg_) != CONNECTION_OK || PQtransactionStatus(pg_) != PQTRANS_IDLE) return false;
  if (needsWrites_ && refusesWrites(pg_)) return false;
  // Bytes (or the end of the stream) waiting on a connection that should
  // be quiet.
  pollfd watch{PQsocket(pg_), POLLIN, 0};
  return poll(&watch, 1, 0) == 0;
}

int PgConn::socket() const { return PQsocket(pg_); }

bool PgConn::requestCancel() {
  if (!awaitingReply_ || PQstatus(pg_) != CONNECTION_OK) return false;
  if (cancelsUnderWay.fetch_add(1) >= kMaxCancelsUnderWay) {
    --cancelsUnderWay;
    return false;
  }
  PGcancel* cancel = PQgetCancel(pg_);
  if (cancel == nullptr) {
    --cancelsUnderWay;
    return false;
  }
  try {
    std::thread([cancel] {
      char reason[256];
      // Its outcome shows on the connection: the statement's reply comes.
      (void)PQcancel(cancel, reason, sizeof reason);
      PQfreeCancel(cancel);
      --cancelsUnderWay;
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    --cancelsUnderWay;
    return false;
  }
  return true;
}

bool PgConn::replySettled() {
  if (!awaitingReply_) return true;
  // A statement given up while being written is still sent: the server
  // waits for the rest of it.
  if (PQstatus(pg_) != CONNECTION_OK || PQflush(pg_) < 0 || !PQconsumeInput(pg_)) return true;
  while (!PQisBusy(pg_)) {
    ResultPtr result(PQgetResult(pg_));
    if (result == nullptr) {
      awaitingReply_ = false;
      return true;
    }
  }
  return PQstatus(pg_) != CONNECTION_OK;
}

std::string PgConn::literal(std::string_view text) const {
  const char* conforming = PQparameterStatus(pg_, "standard_conforming_strings");
  if (conforming != nullptr && std::strcmp(conforming, "on") == 0) return standardTextLiteral(text);
  // Backslashes are escapes here: let libpq, which knows the server's
  // settings and encoding, double what must be doubled.
  std::string clean;
  for (char c : text) {
    if (c != '\0') clean += c;
  }
  std::string escaped(clean.size() * 2 + 1, '\0');
  int error = 0;
  size_t length = PQescapeStringConn(pg_, escaped.data(), clean.data(), clean.size(), &error);
  escaped.resize(length);
  return "'" + escaped + "'";
}

std::string standardTextLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace collector

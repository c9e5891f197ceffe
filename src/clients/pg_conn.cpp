#include "clients/pg_conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

PgConn::PgConn(PGconn* pg, const PgOptions& options)
    : pg_(pg),
      addr_(HostPort{options.host, options.port}.text()),
      readTimeout_(options.readTimeout),
      writeTimeout_(options.writeTimeout) {}

PgConn::~PgConn() { PQfinish(pg_); }

Result<std::unique_ptr<PgConn>> PgConn::dial(const PgOptions& options) {
  const std::string port = std::to_string(options.port);
  auto seconds = std::chrono::ceil<std::chrono::seconds>(options.dialTimeout).count();
  const std::string connectTimeout = std::to_string(seconds < 1 ? 1 : seconds);
  // Only these reach libpq; the startup message carries user and database.
  // TLS only when asked for; GSS encryption and channel binding never.
  std::vector<const char*> keys = {"host",    "port",       "dbname",          "user",           "password",
                                   "sslmode", "gssencmode", "channel_binding", "connect_timeout"};
  std::vector<const char*> values = {options.host.c_str(),
                                     port.c_str(),
                                     options.database.c_str(),
                                     options.user.c_str(),
                                     options.password.c_str(),
                                     options.sslMode.c_str(),
                                     "disable",
                                     "disable",
                                     connectTimeout.c_str()};
  if (!options.sslRootCert.empty()) {
    keys.push_back("sslrootcert");
    values.push_back(options.sslRootCert.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* pg = PQconnectStartParams(keys.data(), values.data(), 0);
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
    if (ready == 0) return std::unexpected(pgTimeoutFailure("write", addr_));
    if (ready < 0 || !PQconsumeInput(pg_)) return std::unexpected(brokenConnection(pg_, kPgConnectionLost, addr_));
  }

  std::optional<PgResult> rows;
  std::optional<PgFailure> failure;
  for (;;) {
    while (PQisBusy(pg_)) {
      int ready = waitFor(PQsocket(pg_), POLLIN, readDeadline);
      if (ready == 0) return std::unexpected(pgTimeoutFailure("read", addr_));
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
  // Bytes (or the end of the stream) waiting on a connection that should
  // be quiet.
  pollfd watch{PQsocket(pg_), POLLIN, 0};
  return poll(&watch, 1, 0) == 0;
}

int PgConn::socket() const { return PQsocket(pg_); }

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

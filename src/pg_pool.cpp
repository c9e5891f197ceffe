/*
 * Runs SQL transactions over pooled libpq connections. PgPool::begin takes a connection from
 * PgPoolState, either an idle one or a newly dialled one, wraps it in a PgTx and sends BEGIN;
 * commit, rollback or the destructor hands it back. Statements go through execute, which drives
 * libpq without blocking so that its own deadlines hold, and turns each failure into an error text
 * plus a verdict on whether the connection must close. One mutex guards the idle list and the
 * count of open connections, and it is released around network work. A background thread closes
 * connections that have been idle too long.
 */
#include "pg_pool.h"

#include <libpq-fe.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "models.h"
#include "text.h"

// The process environment as POSIX exposes it; clearPgEnvironment walks it.
extern char** environ;

namespace collector {

using Clock = std::chrono::steady_clock;

// One open connection. Destroying it sends Terminate and closes the socket.
struct PgTx::Conn {
  // Owned by this object and finished in the destructor, which is why copying is deleted.
  PGconn* pg = nullptr;
  // Set by giveBack when the connection joins the idle list, and meaningful only while it is
  // there.
  Clock::time_point usedAt;

  explicit Conn(PGconn* connection) : pg(connection) {}
  ~Conn() { PQfinish(pg); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

namespace {

// Fixed texts for failures that arise in the pool itself, with no server involved.
const char kPoolTimeout[] = "pg: connection pool timeout";
const char kTxClosed[] = "pg: transaction is closed";

// A failed statement, and whether its connection must be closed (network
// error, time-out, FATAL server error).
struct Failure {
  // What the caller of PgTx::query gets to see; the flag below stays inside this file and decides
  // whether query gives up the connection.
  PgError error;
  bool closeConnection = false;
};

// libpq messages end in a newline and may run over several lines; the first one carries the
// reason.
std::string firstLine(std::string text) {
  size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.pop_back();
  return text;
}

// Yields, for example, ERROR #23505 followed by the message and the quoted address.
std::string serverErrorText(std::string_view severity, std::string_view sqlstate, std::string_view message,
                            const std::string& addr) {
  return std::string(severity) + " #" + std::string(sqlstate) + " " + std::string(message) +
         " (addr=" + quoteText(addr) + ")";
}

// Waits until `fd` is ready for `events` or `deadline` passes: 1 ready,
// 0 time-out, -1 error.
int waitFor(int fd, short events, Clock::time_point deadline) {
  if (fd < 0) return -1;
  for (;;) {
    // Rounded up, so a remaining fraction of a millisecond waits 1 ms instead of counting as
    // expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd watch{fd, events, 0};
    int ready = poll(&watch, 1, static_cast<int>(left.count()));
    // A signal cut the wait short; the time left is computed again, so interruptions do not extend
    // the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready > 0) return 1;
  }
}

// Bytes (or the end of the stream) waiting on a connection that should be
// quiet.
bool hasUnreadInput(PGconn* pg) {
  pollfd watch{PQsocket(pg), POLLIN, 0};
  // Does not wait. A poll error also counts as unread input, which makes giveBack close the
  // connection.
  return poll(&watch, 1, 0) != 0;
}

// A server error as libpq writes it with verbose messages:
// "SEVERITY:  SQLSTATE: message".
struct ServerErrorLine {
  std::string severity;
  std::string sqlstate;
  std::string message;
};

// For "FATAL:  57P01: terminating connection" the colon is at 5, the code at 8 to 12 and the
// message starts at 15. A severity with anything but capital A to Z is refused, so ordinary libpq
// texts, and severities translated into other letters, come back as nullopt.
std::optional<ServerErrorLine> parseServerErrorLine(const std::string& line) {
  size_t colon = line.find(":  ");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (line[i] < 'A' || line[i] > 'Z') return std::nullopt;
  }
  size_t code = colon + 3;
  // Checks the length first, which keeps the index reads below and the final substr within the
  // line. An empty message is accepted.
  if (line.size() < code + 7 || line[code + 5] != ':' || line[code + 6] != ' ') return std::nullopt;
  for (size_t i = code; i < code + 5; ++i) {
    bool ok = (line[i] >= '0' && line[i] <= '9') || (line[i] >= 'A' && line[i] <= 'Z');
    if (!ok) return std::nullopt;
  }
  return ServerErrorLine{line.substr(0, colon), line.substr(code, 5), line.substr(code + 7)};
}

// Text in the server's form closes the connection only for FATAL or PANIC. Anything else is taken
// as libpq's own report of trouble: it closes the connection and leaves the SQLSTATE empty.
Failure failureFromText(const std::string& text, const char* fallback, const std::string& addr) {
  std::string line = firstLine(text);
  if (std::optional<ServerErrorLine> server = parseServerErrorLine(line)) {
    bool fatal = server->severity == "FATAL" || server->severity == "PANIC";
    return Failure{
        PgError{Error{serverErrorText(server->severity, server->sqlstate, server->message, addr)}, server->sqlstate},
        fatal};
  }
  return Failure{PgError{Error{line.empty() ? fallback : line}, ""}, true};
}

// The result must carry a SQLSTATE, since a null one cannot be turned into a string; execute
// checks this before calling.
Failure serverFailure(const PGresult* result, const std::string& addr) {
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  // The untranslated severity comes first, because the comparison with FATAL and PANIC fails on a
  // localized word. Servers that do not send it fall back to the other field.
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  if (severity == nullptr) severity = "ERROR";
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  bool fatal = std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0;
  return Failure{PgError{Error{serverErrorText(severity, sqlstate, message ? message : "", addr)}, sqlstate}, fatal};
}

// The connection broke while a statement was under way. The server often
// said why before it closed (a FATAL error); libpq keeps that in its
// message text, verbose so that the SQLSTATE is there too. Whatever results
// libpq still holds are drained; once it has dropped the socket PQgetResult
// cannot block.
Failure brokenConnection(PGconn* pg, const char* fallback, const std::string& addr) {
  // Copies the text before any further libpq call can change it.
  Failure failure = failureFromText(PQerrorMessage(pg), fallback, addr);
  if (PQsocket(pg) < 0) {
    // The bound ends the draining even if libpq keeps producing results.
    for (int i = 0; i < 16; ++i) {
      PGresult* result = PQgetResult(pg);
      if (result == nullptr) break;
      PQclear(result);
    }
  }
  failure.closeConnection = true;
  return failure;
}

// The direction is "read" or "write". The connection must close because a late reply would
// otherwise be taken for the answer to the next statement.
Failure timeoutFailure(const char* direction, const std::string& addr) {
  return Failure{PgError{Error{std::string(direction) + " tcp " + addr + ": i/o timeout"}, ""}, true};
}

// Copies everything out, so the caller may clear the result straight afterwards; it stays the
// caller's to clear.
PgResult readResult(const PGresult* result) {
  PgResult out;
  int fields = PQnfields(result);
  for (int c = 0; c < fields; ++c) out.columns.emplace_back(PQfname(result, c));
  for (int r = 0; r < PQntuples(result); ++r) {
    std::vector<std::optional<std::string>> row;
    for (int c = 0; c < fields; ++c) {
      // PQgetvalue returns an empty string for NULL, so this test is what tells the two apart.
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

// Sends one simple query and reads its whole reply within the deadlines.
std::expected<PgResult, Failure> execute(PGconn* pg, std::string_view sql, const PgOptions& options,
                                         const std::string& addr) {
  // Both deadlines count from here, so time spent sending also uses up the read time-out.
  const Clock::time_point start = Clock::now();
  const Clock::time_point writeDeadline = start + options.writeTimeout;
  const Clock::time_point readDeadline = start + options.readTimeout;
  // PQsendQuery needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  if (!PQsendQuery(pg, text.c_str())) {
    return std::unexpected(brokenConnection(pg, "pg: cannot send the statement", addr));
  }

  // The connection is non-blocking, so PQsendQuery may leave part of the statement in libpq's
  // buffer. PQflush returns 0 once all of it is out and 1 while some remains.
  for (;;) {
    int flushed = PQflush(pg);
    if (flushed == 0) break;
    if (flushed < 0) return std::unexpected(brokenConnection(pg, "pg: cannot send the statement", addr));
    // Reading while writing keeps a server that answers early from
    // blocking on a full socket.
    int ready = waitFor(PQsocket(pg), POLLOUT | POLLIN, writeDeadline);
    if (ready == 0) return std::unexpected(timeoutFailure("write", addr));
    if (ready < 0 || !PQconsumeInput(pg)) return std::unexpected(brokenConnection(pg, "pg: connection lost", addr));
  }

  std::optional<PgResult> rows;
  std::optional<Failure> failure;
  // Runs until PQgetResult returns null, even after an error: libpq accepts no new statement
  // before that, and the connection may still be needed for ROLLBACK.
  for (;;) {
    // PQgetResult blocks while libpq is busy, so input is gathered here first, under the deadline.
    while (PQisBusy(pg)) {
      int ready = waitFor(PQsocket(pg), POLLIN, readDeadline);
      if (ready == 0) return std::unexpected(timeoutFailure("read", addr));
      if (ready < 0 || !PQconsumeInput(pg)) {
        return std::unexpected(brokenConnection(pg, "pg: connection lost", addr));
      }
    }
    PGresult* result = PQgetResult(pg);
    if (result == nullptr) break;
    ExecStatusType status = PQresultStatus(result);
    if (failure) {
      // The first error of a reply is the one reported.
    } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      // With several results in one reply, the last successful one is kept.
      rows = readResult(result);
    } else if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
      const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      // An error sent by the server carries a SQLSTATE, so its absence separates a lost connection
      // from a rejected statement.
      if (sqlstate == nullptr) {
        // Made by libpq itself: the connection broke.
        failure = failureFromText(PQresultErrorMessage(result), "pg: connection lost", addr);
        failure->closeConnection = true;
      } else {
        failure = serverFailure(result, addr);
      }
    } else {
      // COPY and the like: nothing the collector sends asks for them.
      PQclear(result);
      // Returns without reading the rest of the reply, hence the flag that closes the connection.
      return std::unexpected(Failure{PgError{Error{"pg: unexpected reply to a simple query"}, ""}, true});
    }
    PQclear(result);
  }
  if (failure) {
    // An error that would normally leave the connection usable still closes it if libpq has
    // already marked it bad.
    if (PQstatus(pg) == CONNECTION_BAD) failure->closeConnection = true;
    return std::unexpected(*failure);
  }
  if (!rows) return std::unexpected(Failure{PgError{Error{"pg: empty reply"}, ""}, true});
  return *rows;
}

// The authentication request codes of the messages by which libpq gives up
// on a method it cannot or will not answer.
std::optional<int> unsupportedAuthentication(const std::string& message) {
  // Handles the numbered form: "authentication method 13 not supported" gives 13, as atoi stops at
  // the space. The SCM_CRED text also contains this phrase, but "not" follows instead of a digit,
  // so it falls through to the table.
  static const char kGeneric[] = "authentication method ";
  size_t at = message.find(kGeneric);
  if (at != std::string::npos && message.find(" not supported", at) != std::string::npos) {
    const char* digits = message.c_str() + at + sizeof(kGeneric) - 1;
    if (*digits >= '0' && *digits <= '9') return std::atoi(digits);
  }
  struct Known {
    const char* text;
    int code;
  };
  static const Known kKnown[] = {
      {"Kerberos 4 authentication not supported", 1},
      {"Kerberos 5 authentication not supported", 2},
      {"Crypt authentication not supported", 4},
      {"SCM_CRED authentication method not supported", 6},
      {"GSSAPI", 7},
      {"GSS authentication", 7},
      {"SSPI", 9},
  };
  // The first match wins, and entries match anywhere in the message.
  for (const Known& known : kKnown) {
    if (message.find(known.text) != std::string::npos) return known.code;
  }
  return std::nullopt;
}

// The error of a connection that failed to open. libpq reports it as text
// only: "connection to server at ... failed: " and the reason.
Error startupError(PGconn* pg, const std::string& addr) {
  // The authentication check sees the whole message; the server's error is then looked for in the
  // first line alone.
  std::string message = PQerrorMessage(pg);
  if (std::optional<int> code = unsupportedAuthentication(message)) {
    return Error{"pg: unknown authentication message response: " + std::to_string(*code)};
  }
  std::string line = firstLine(message);
  size_t at = line.find("failed: ");
  if (at != std::string::npos) {
    // The 8 is the length of "failed: ". If what follows is not in the server's form, the full
    // line is reported instead.
    if (std::optional<ServerErrorLine> server = parseServerErrorLine(line.substr(at + 8))) {
      return Error{serverErrorText(server->severity, server->sqlstate, server->message, addr)};
    }
  }
  return Error{line.empty() ? "pg: connection failed" : line};
}

// Replaces libpq's default processor, which prints notices to stderr.
void ignoreNotice(void*, const char*) {}

}  // namespace

// The part of the pool shared by callers and the sweeper thread. The mutex guards idle, open and
// stopping; options and addr are constant and are read without it.
struct PgPoolState {
  explicit PgPoolState(PgOptions opts)
      : options(std::move(opts)), addr(options.host + ":" + std::to_string(options.port)) {}

  Result<std::unique_ptr<PgTx::Conn>> dial();
  Result<std::unique_ptr<PgTx::Conn>> take();
  void giveBack(std::unique_ptr<PgTx::Conn> conn, bool close);
  void sweep();

  // Must stay declared before addr, whose initializer reads host and port from it after the
  // argument has been moved away.
  const PgOptions options;
  const std::string addr;

  mutable std::mutex mu;
  std::condition_variable changed;  // a connection came back or a slot freed
  // Separate from `changed`, so that a notify_one meant for a waiting caller cannot be used up by
  // the sweeper.
  std::condition_variable stopSweep;
  std::vector<std::unique_ptr<PgTx::Conn>> idle;  // oldest first; reuse takes the back
  size_t open = 0;                                // idle, lent and being opened
  bool stopping = false;
  std::thread sweeper;
};

// Opens one connection within the dial time-out.
Result<std::unique_ptr<PgTx::Conn>> PgPoolState::dial() {
  const std::string port = std::to_string(options.port);
  // libpq takes whole seconds here: 2500 ms becomes 3, and anything below one second becomes 1.
  // The loop further down applies the exact time-out itself.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(options.dialTimeout).count();
  const std::string connectTimeout = std::to_string(seconds < 1 ? 1 : seconds);
  // Only these reach libpq; the startup message carries user and database.
  const char* keys[] = {
      "host", "port", "dbname", "user", "password", "sslmode", "gssencmode", "channel_binding", "connect_timeout",
      nullptr};
  const char* values[] = {options.host.c_str(),
                          port.c_str(),
                          options.database.c_str(),
                          options.user.c_str(),
                          options.password.c_str(),
                          "disable",
                          "disable",
                          "disable",
                          connectTimeout.c_str(),
                          nullptr};
  // The final 0 makes libpq take dbname as a plain name instead of expanding it as a connection
  // string.
  PGconn* pg = PQconnectStartParams(keys, values, 0);
  if (pg == nullptr) return fail("pg: out of memory");
  // Owned from here on, so the early returns below also finish the connection. Their error text is
  // built before that happens.
  auto conn = std::make_unique<PgTx::Conn>(pg);
  if (PQstatus(pg) == CONNECTION_BAD) return std::unexpected(startupError(pg, addr));
  PQsetNoticeProcessor(pg, ignoreNotice, nullptr);
  // Messages that carry the SQLSTATE, for errors that libpq reports as
  // text only.
  PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);

  const Clock::time_point deadline = Clock::now() + options.dialTimeout;
  // libpq asks callers to begin as if the last poll had returned WRITING.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return std::unexpected(startupError(pg, addr));
    // The socket is fetched anew each round, as libpq may switch to another one while connecting.
    int ready = waitFor(PQsocket(pg), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (ready == 0) {
      return fail("connection to server at \"" + options.host + "\", port " + port + " failed: timeout expired");
    }
    if (ready < 0) return std::unexpected(startupError(pg, addr));
    state = PQconnectPoll(pg);
  }
  // Done once connected; execute relies on it, since a blocking send would ignore the write
  // deadline.
  if (PQsetnonblocking(pg, 1) != 0) return std::unexpected(startupError(pg, addr));
  return conn;
}

Result<std::unique_ptr<PgTx::Conn>> PgPoolState::take() {
  // Fixed once, so repeated wake-ups do not lengthen the wait. Dialling is bounded separately by
  // dialTimeout, so a call can take longer than poolTimeout.
  const Clock::time_point deadline = Clock::now() + options.poolTimeout;
  std::vector<std::unique_ptr<PgTx::Conn>> stale;  // closed after the lock is let go
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    // The back holds the most recently returned connection. Expired ones are dropped until a fresh
    // one turns up or the list is empty.
    while (!idle.empty()) {
      std::unique_ptr<PgTx::Conn> conn = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() - conn->usedAt >= options.idleTimeout) {
        stale.push_back(std::move(conn));
        --open;
        continue;
      }
      lock.unlock();
      return conn;
    }
    if (open < options.poolSize) {
      // Reserves the slot before unlocking; otherwise callers dialling at the same time could
      // together exceed poolSize.
      ++open;
      lock.unlock();
      // Expired sessions are closed before a new one is opened in their place.
      stale.clear();
      Result<std::unique_ptr<PgTx::Conn>> conn = dial();
      if (!conn) {
        lock.lock();
        // The dial failed, so the reserved slot is released and one waiter may try it.
        --open;
        changed.notify_one();
      }
      return conn;
    }
    // A time-out alone is not enough to give up: a connection or slot that came free at the last
    // moment sends the loop round once more.
    if (changed.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() && open >= options.poolSize) {
      lock.unlock();
      return fail(kPoolTimeout);
    }
  }
}

void PgPoolState::giveBack(std::unique_ptr<PgTx::Conn> conn, bool close) {
  if (!close) {
    // Reuse requires a healthy connection outside any transaction and with nothing left to read. A
    // failed ROLLBACK is therefore caught here, even when the caller passed close = false.
    close = PQstatus(conn->pg) != CONNECTION_OK || PQtransactionStatus(conn->pg) != PQTRANS_IDLE ||
            hasUnreadInput(conn->pg);
  }
  // A connection is finished before its slot is freed, so that whoever
  // takes the slot finds the old session gone.
  if (close) conn.reset();
  std::lock_guard<std::mutex> lock(mu);
  if (close) {
    --open;
  } else {
    // Stamped under the lock just before push_back, which keeps the list ordered by time; sweep
    // depends on that order.
    conn->usedAt = Clock::now();
    idle.push_back(std::move(conn));
  }
  changed.notify_one();
}

void PgPoolState::sweep() {
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping) {
    // Wakes early when the destructor sets stopping, so shutdown does not wait out the interval.
    stopSweep.wait_for(lock, options.idleCheckFrequency, [this] { return stopping; });
    if (stopping) break;
    const Clock::time_point now = Clock::now();
    // The list is ordered oldest first, so the expired connections form a prefix and counting
    // stops at the first fresh one.
    size_t expired = 0;
    while (expired < idle.size() && now - idle[expired]->usedAt >= options.idleTimeout) ++expired;
    if (expired == 0) continue;
    std::vector<std::unique_ptr<PgTx::Conn>> closing(std::make_move_iterator(idle.begin()),
                                                     std::make_move_iterator(idle.begin() + expired));
    idle.erase(idle.begin(), idle.begin() + expired);
    open -= expired;
    // Several slots may have been freed at once, so all waiters are woken.
    changed.notify_all();
    // PQfinish talks to the network, so closing happens without the lock. The loop condition then
    // checks stopping again.
    lock.unlock();
    closing.clear();  // oldest first
    lock.lock();
  }
}

PgPool::PgPool(PgOptions options) : state_(std::make_unique<PgPoolState>(std::move(options))) {
  // The thread holds a raw pointer to the heap-allocated state, which stays valid because the
  // destructor joins the thread first.
  state_->sweeper = std::thread([state = state_.get()] { state->sweep(); });
}

// Idle connections close when state_ is destroyed, after the join. A PgTx keeps a plain pointer to
// its pool, so it must end before the pool does.
PgPool::~PgPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->stopSweep.notify_all();
  state_->sweeper.join();
}

PgPool::Stats PgPool::stats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return Stats{state_->open, state_->idle.size()};
}

Result<PgTx> PgPool::begin() {
  Result<std::unique_ptr<PgTx::Conn>> conn = state_->take();
  if (!conn) return std::unexpected(conn.error());
  PgTx tx(this, std::move(*conn));
  std::expected<PgResult, PgError> begun = tx.query("BEGIN");
  if (!begun) {
    // If the failure already closed the connection, query has emptied conn_. Otherwise it goes
    // back here, and giveBack decides whether it can be reused.
    if (tx.conn_) state_->giveBack(std::move(tx.conn_), false);
    return std::unexpected(begun.error().error);
  }
  return tx;
}

PgTx::PgTx(PgPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

// The source is left with a null conn_, so its destructor does not roll back.
PgTx::PgTx(PgTx&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}

PgTx::~PgTx() {
  if (conn_) rollback();
}

// An ordinary server error leaves the transaction holding its connection, so the caller can still
// roll back. A failure that closes the connection ends the transaction, and later calls return the
// "transaction is closed" error.
std::expected<PgResult, PgError> PgTx::query(std::string_view sql) {
  if (!conn_) return std::unexpected(PgError{Error{kTxClosed}, ""});
  PgPoolState& state = *pool_->state_;
  std::expected<PgResult, Failure> result = execute(conn_->pg, sql, state.options, state.addr);
  if (result) return std::move(*result);
  if (result.error().closeConnection) state.giveBack(std::move(conn_), true);
  return std::unexpected(std::move(result.error().error));
}

// Gives up the connection whether or not COMMIT succeeds, so the object cannot be used for further
// statements.
Status PgTx::commit() {
  std::expected<PgResult, PgError> done = query("COMMIT");
  if (conn_) pool_->state_->giveBack(std::move(conn_), false);
  if (!done) return std::unexpected(done.error().error);
  return {};
}

// May be called on a finished transaction: query then returns an error that is dropped, and there
// is no connection to hand back.
void PgTx::rollback() {
  (void)query("ROLLBACK");
  if (conn_) pool_->state_->giveBack(std::move(conn_), false);
}

std::string PgTx::literal(std::string_view text) const {
  // Without a connection the setting is taken as "on", so the libpq branch below runs only with a
  // live one.
  const char* conforming = conn_ ? PQparameterStatus(conn_->pg, "standard_conforming_strings") : "on";
  if (conforming != nullptr && std::strcmp(conforming, "on") == 0) return standardTextLiteral(text);
  // Backslashes are escapes here: let libpq, which knows the server's
  // settings and encoding, double what must be doubled.
  std::string clean;
  // Drops NUL bytes, as standardTextLiteral does, so both branches treat them alike.
  for (char c : text) {
    if (c != '\0') clean += c;
  }
  // PQescapeStringConn may double every byte and adds a terminator: 3 bytes need room for 7. The
  // returned length leaves the terminator out.
  std::string escaped(clean.size() * 2 + 1, '\0');
  int error = 0;
  size_t length = PQescapeStringConn(conn_->pg, escaped.data(), clean.data(), clean.size(), &error);
  escaped.resize(length);
  return "'" + escaped + "'";
}

// For example, it's becomes 'it''s', and an empty text becomes ''.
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

void clearPgEnvironment() {
  // Names are collected first because unsetenv alters the array being walked.
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    // An entry has the form NAME=value; the name ends before the first equals sign.
    if (variable.starts_with("PG")) names.emplace_back(variable.substr(0, variable.find('=')));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

}  // namespace collector

/*
 * Lends one pooled connection to each transaction and settles what becomes of it afterwards.
 * begin() takes a connection, sends BEGIN and hands it over in a PgTx, whose calls run on it until
 * one of them passes it to PgPool::giveBack(). A null conn_ marks a transaction that is over:
 * query() and commit() then fail, and the destructor does nothing.
 */
#include "clients/pg_pool.h"

namespace collector {
namespace {

const char kPoolTimeout[] = "pg: connection pool timeout";
const char kTxClosed[] = "pg: transaction is closed";

SlotPoolOptions slotOptions(const PgOptions& options) {
  return SlotPoolOptions{options.poolSize, options.poolTimeout, options.idleTimeout, options.idleCheckFrequency,
                         kPoolTimeout};
}

}  // namespace

// The slots are made from options_, since the parameter has been moved from by then. The dial
// callback holds `this` and uses options_, serverMu_ and server_, so pool_ must stay declared
// after them.
PgPool::PgPool(PgOptions options)
    : options_(std::move(options)),
      pool_(
          slotOptions(options_), [this] { return dial(); },
          [](const std::unique_ptr<PgConn>& conn) { return conn->socket(); },
          [](std::unique_ptr<PgConn>& conn) { return conn->replySettled(); }) {}

PgPool::~PgPool() = default;

PgPool::Stats PgPool::stats() const { return pool_.stats(); }

PgPool::Server PgPool::server() const {
  MutexLock lock(serverMu_);
  return server_;
}

// The lock is taken only after the dial, which may block. Reaching a, b, b, a in turn leaves
// `changes` at 2: the first dial is not counted.
Result<std::unique_ptr<PgConn>> PgPool::dial() {
  Result<std::unique_ptr<PgConn>> conn = PgConn::dial(options_);
  if (!conn) return conn;
  const std::string& reached = (*conn)->address();
  MutexLock lock(serverMu_);
  if (server_.address != reached) {
    if (!server_.address.empty()) ++server_.changes;
    server_.address = reached;
  }
  return conn;
}

Result<PgTx> PgPool::begin() {
  Result<std::unique_ptr<PgConn>> conn = pool_.take();
  if (!conn) return std::unexpected(conn.error());
  PgTx tx(this, std::move(*conn));
  std::expected<PgResult, PgError> begun = tx.query("BEGIN");
  if (!begun) {
    // Still set only when BEGIN failed without closing the connection. Giving it back here keeps
    // tx's destructor from sending a ROLLBACK.
    if (tx.conn_) giveBack(std::move(tx.conn_), false);
    return std::unexpected(begun.error().error);
  }
  return tx;
}

// Whether a connection can serve again is decided here, as it comes back;
// whether the server has since closed it, by the pool at take-out. One
// whose statement was given up keeps its slot until the server has
// answered: a statement is cancelled first, a COMMIT never (pg_conn.h).
void PgPool::giveBack(std::unique_ptr<PgConn> conn, bool close, bool commit) {
  // Tested before `close`, which a time-out sets too: the other order would discard a connection
  // whose statement may still be running.
  if (conn->awaitingReply()) {
    if (!commit) (void)conn->requestCancel();
    pool_.drain(std::move(conn));
  } else if (close || !conn->reusable()) {
    pool_.discard(std::move(conn));
  } else {
    pool_.giveBack(std::move(conn));
  }
}

PgTx::PgTx(PgPool* pool, std::unique_ptr<PgConn> conn) : pool_(pool), conn_(std::move(conn)) {}

PgTx::PgTx(PgTx&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), commitInDoubt_(other.commitInDoubt_) {}

PgTx::~PgTx() {
  if (conn_) rollback();
}

std::expected<PgResult, PgError> PgTx::query(std::string_view sql) {
  if (!conn_) return std::unexpected(PgError{Error{kTxClosed}, ""});
  std::expected<PgResult, PgFailure> result = conn_->execute(sql);
  if (result) return std::move(*result);
  // Leaves conn_ null, so later statements fail with kTxClosed. After a plain server error the
  // transaction keeps its connection and still has to be ended.
  if (result.error().closeConnection) pool_->giveBack(std::move(conn_), true);
  return std::unexpected(std::move(result.error().error));
}

Status PgTx::commit() {
  if (!conn_) return std::unexpected(Error{kTxClosed});
  std::expected<PgResult, PgFailure> done = conn_->execute("COMMIT");
  // A failure that closes the connection came without the server's word
  // on the transaction.
  commitInDoubt_ = !done && done.error().closeConnection;
  pool_->giveBack(std::move(conn_), commitInDoubt_, true);
  if (!done) return std::unexpected(std::move(done.error().error.error));
  return {};
}

void PgTx::rollback() {
  (void)query("ROLLBACK");
  // query() has already given the connection back if ROLLBACK failed in a way that closes it.
  if (conn_) pool_->giveBack(std::move(conn_), false);
}

std::string PgTx::literal(std::string_view text) const {
  return conn_ ? conn_->literal(text) : standardTextLiteral(text);
}

std::string PgTx::address() const { return conn_ ? conn_->address() : std::string(); }

}  // namespace collector

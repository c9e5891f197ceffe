#include "clients/pg_pool.h"

#include <iterator>

namespace collector {
namespace {

const char kPoolTimeout[] = "pg: connection pool timeout";
const char kTxClosed[] = "pg: transaction is closed";

}  // namespace

PgPool::PgPool(PgOptions options) : options_(std::move(options)) {
  sweeper_ = std::thread([this] { sweepLoop(); });
}

PgPool::~PgPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  sweepWake_.notify_all();
  sweeper_.join();
}

PgPool::Stats PgPool::stats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, idle_.size(), waits_, timeouts_};
}

Result<PgTx> PgPool::begin() {
  Result<std::unique_ptr<PgConn>> conn = take();
  if (!conn) return std::unexpected(conn.error());
  PgTx tx(this, std::move(*conn));
  std::expected<PgResult, PgError> begun = tx.query("BEGIN");
  if (!begun) {
    if (tx.conn_) giveBack(std::move(tx.conn_), false);
    return std::unexpected(begun.error().error);
  }
  return tx;
}

// Most recently returned first; a connection idle too long is closed and
// the next one tried. With none free, a slot is reserved and a new
// connection dialled outside the lock.
Result<std::unique_ptr<PgConn>> PgPool::take() {
  const Clock::time_point deadline = Clock::now() + options_.poolTimeout;
  bool waited = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      IdleConn free = std::move(idle_.back());
      idle_.pop_back();
      const bool expired = Clock::now() - free.usedAt >= options_.idleTimeout;
      lock.unlock();
      if (!expired) return std::move(free.conn);
      discard(std::move(free.conn));
      lock.lock();
      continue;
    }
    if (open_ < options_.poolSize) {
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<PgConn>> conn = PgConn::dial(options_);
      if (!conn) releaseSlot();  // dial() has already closed what it opened
      return conn;
    }
    if (!waited) {
      waited = true;
      ++waits_;
    }
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.poolSize) {
      ++timeouts_;
      return fail(kPoolTimeout);
    }
  }
}

void PgPool::giveBack(std::unique_ptr<PgConn> conn, bool close) {
  if (close || !conn->reusable()) {
    discard(std::move(conn));
    return;
  }
  bool firstFree;
  {
    std::lock_guard lock(mu_);
    idle_.push_back(IdleConn{std::move(conn), Clock::now()});  // under the lock, so idle_ stays in time order
    firstFree = idle_.size() == 1;
  }
  available_.notify_one();
  if (firstFree) sweepWake_.notify_one();  // the sweep has something to look at again
}

// Closes first, then frees the slot (why: redis_pool.h).
void PgPool::discard(std::unique_ptr<PgConn> conn) {
  conn.reset();
  releaseSlot();
}

void PgPool::releaseSlot() {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  available_.notify_one();
}

// Every idleCheckFrequency while free connections exist. With none there
// is nothing a sweep could close, so it waits for one to be given back
// rather than waking the process every second for nothing; a connection
// still goes at the first sweep after it has been idle for idleTimeout.
void PgPool::sweepLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    sweepWake_.wait(lock, [this] { return stopping_ || !idle_.empty(); });
    if (sweepWake_.wait_for(lock, options_.idleCheckFrequency, [this] { return stopping_; })) return;
    const Clock::time_point now = Clock::now();
    size_t expired = 0;
    while (expired < idle_.size() && now - idle_[expired].usedAt >= options_.idleTimeout) ++expired;
    if (expired == 0) continue;
    std::vector<IdleConn> closing(std::make_move_iterator(idle_.begin()),
                                  std::make_move_iterator(idle_.begin() + expired));
    idle_.erase(idle_.begin(), idle_.begin() + expired);
    lock.unlock();
    closing.clear();  // oldest first
    lock.lock();
    open_ -= expired;
    available_.notify_all();
  }
}

PgTx::PgTx(PgPool* pool, std::unique_ptr<PgConn> conn) : pool_(pool), conn_(std::move(conn)) {}

PgTx::PgTx(PgTx&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}

PgTx::~PgTx() {
  if (conn_) rollback();
}

std::expected<PgResult, PgError> PgTx::query(std::string_view sql) {
  if (!conn_) return std::unexpected(PgError{Error{kTxClosed}, ""});
  std::expected<PgResult, PgFailure> result = conn_->execute(sql);
  if (result) return std::move(*result);
  if (result.error().closeConnection) pool_->giveBack(std::move(conn_), true);
  return std::unexpected(std::move(result.error().error));
}

Status PgTx::commit() {
  std::expected<PgResult, PgError> done = query("COMMIT");
  if (conn_) pool_->giveBack(std::move(conn_), false);
  if (!done) return std::unexpected(done.error().error);
  return {};
}

void PgTx::rollback() {
  (void)query("ROLLBACK");
  if (conn_) pool_->giveBack(std::move(conn_), false);
}

std::string PgTx::literal(std::string_view text) const {
  return conn_ ? conn_->literal(text) : standardTextLiteral(text);
}

}  // namespace collector

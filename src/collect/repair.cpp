#include "collect/repair.h"

#include "collect/store.h"

namespace collector {
namespace {

// More games than any companion has: past it the watches start afresh.
constexpr size_t kMaxWatches = 64;

}  // namespace

Repairer::Repairer(PgPool& postgres, const Announcer& announcer, const NoticeQueue& notices, Clock::duration after)
    : postgres_(postgres), announcer_(announcer), notices_(notices), after_(after) {}

bool Repairer::due(int64_t game, int64_t issue) const {
  const Clock::time_point now = Clock::now();
  MutexLock lock(mu_);
  if (watches_.size() >= kMaxWatches && !watches_.contains(game)) watches_.clear();
  Watch& watch = watches_[game];
  if (watch.issue != issue || watch.since == Clock::time_point()) {
    watch = Watch{issue, now, std::nullopt};
    if (now - started_ >= after_) return false;
    watch.lookedUp = now;  // young: this process has not seen the draw's past
    return true;
  }
  if (now - watch.since < after_) return false;
  if (watch.lookedUp && now - *watch.lookedUp < after_) return false;
  watch.lookedUp = now;
  return true;
}

bool Repairer::pendingUncached(int64_t game, int64_t issue) const {
  // A held notice is on its way: its holder delivers or queues it.
  if (notices_.holds(Notice{game, issue}) || !due(game, issue)) return false;
  Result<PgTx> tx = postgres_.begin();
  if (!tx) return true;
  Result<std::optional<DrawRecord>> stored = findStored(*tx, game, issue);
  if (!stored) {
    tx->rollback();
    return true;
  }
  if (Status committed = tx->commit(); !committed) return true;
  const std::optional<DrawRecord>& row = *stored;
  if (row.has_value() && storedLongAgo(row->time)) announcer_.requeue(*row);
  return true;
}

}  // namespace collector

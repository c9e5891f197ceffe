// Ingestion: the one door through which source runs hand over a draw. It
// stores the draw at most once, under the draw's ingest lock, and announces
// it when this call inserted the row.
//
// Thread safety: ingest runs in any number of tasks at once.
// REQUIRES: the objects an Ingester is given are safe for concurrent use
// and outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "clients/pg_pool.h"
#include "clients/redis_pool.h"
#include "collect/announce.h"
#include "collect/commit_proof.h"
#include "collect/evidence.h"
#include "collect/models.h"
#include "collect/pending_draws.h"
#include "observe/metrics.h"
#include "observe/recent_count.h"

namespace collector {

// A lock held by someone else without a break for a polling period, and
// for at least this long, is given up: a key set without an expiry would
// otherwise keep every run for that draw waiting for ever.
inline constexpr std::chrono::seconds kLockHeldGiveUpFloor{10};

// How long a COMMIT in doubt is looked after: a primary stopped mid-commit
// takes seconds to come back, and a standby that synchronous replication
// waits for reconnects within five (wal_retrieve_retry_interval). Past it,
// the repair finds the row once the companion has kept its draw pending
// for kAnnounceGrace.
inline constexpr std::chrono::seconds kCommitSettleLimit{10};

class Ingester {
 public:
  // `pending` hears of every draw handed over, and tells how long a row
  // has been known here. `evidence` is null unless COLLECTOR_EVIDENCE is on.
  Ingester(RedisPool& redis, PgPool& postgres, const Announcer& announcer, Metrics& metrics, RecentCount& storedDraws,
           std::chrono::milliseconds pollInterval, PendingDraws& pending, const EvidenceKeeper* evidence = nullptr);

  // Stores `record` at most once under the ingest lock
  // "caiji_<game>_<lockText>" and a transaction (select, then insert when
  // no row exists). When this call inserted and committed the row it counts
  // it, prints the source line (when `source` is not empty) and announces
  // it; a row found stored long ago is requeued for its notice
  // (storedLongAgo). Before the COMMIT of an insert the draw is recorded
  // as in doubt in the state file, and settled once the outcome is known. A game-1
  // row found stored with other digits than `record` is reported
  // (reportDisagreement, agreement.h) and left alone, notice and all. The lock is
  // released as the last action on every way out. A lock command that
  // fails for a polling period, or a lock held elsewhere for a polling
  // period (and kLockHeldGiveUpFloor), ends the call with one give-up line
  // and nothing stored. A COMMIT of an insert whose outcome is in doubt
  // (PgTx::commitInDoubt) is settled by looking the row up again for up to
  // kCommitSettleLimit: a row with the id the insert was given is this
  // call's, and is counted and announced as if the COMMIT had answered.
  // With an EvidenceKeeper, an inserted row's `evidence` (when given) is
  // kept after its announcement, still under the lock.
  //
  // start returns once an inserted row's notice is under way: the notice
  // waits for the companion on the fetch loop, and what follows it (the
  // doubt settled, the evidence, the lock released) runs on a task
  // (Announcer::announce). Every other way through ends in the caller's
  // task. ingest is the same, and returns at the very end; never on the
  // fetch loop's thread, which it would wait for.
  void start(DrawRecord record, const std::string& source, const std::string& lockText,
             std::optional<Evidence> evidence = std::nullopt) const;
  void ingest(DrawRecord record, const std::string& source, const std::string& lockText,
              const Evidence* evidence = nullptr) const;

 private:
  class Stored;

  // start, and `ended` (when set) runs once at the very end, wherever that
  // comes.
  void run(DrawRecord record, const std::string& source, const std::string& lockText, std::optional<Evidence> evidence,
           std::function<void()> ended) const;
  bool takeLock(const std::string& lockKey, const std::string& keyPart) const;
  // How one look at a COMMIT in doubt ends: the row is this call's and
  // proven; not yet known; another call's row; or this call's, but nothing
  // the server can show will prove it.
  enum class Settling { kOurs, kNotYet, kNotOurs, kUnproven };
  bool insertTookEffect(const DrawRecord& inserted) const;
  Settling settleOn(PgTx& tx, const DrawRecord& inserted, std::optional<CommitWatch>& watch) const;

  RedisPool& redis_;
  PgPool& postgres_;
  const Announcer& announcer_;
  Metrics& metrics_;
  RecentCount& storedDraws_;
  const std::chrono::milliseconds pollInterval_;
  PendingDraws& pending_;
  const EvidenceKeeper* const evidence_;
};

}  // namespace collector

#include "collect/ingest.h"

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

#include "base/console.h"
#include "base/task.h"
#include "collect/agreement.h"
#include "collect/commit_proof.h"
#include "collect/ingest_lock.h"
#include "collect/store.h"
#include "sources/result_shape.h"

namespace collector {
namespace {

// What peers see: the reasons of the give-up line.
constexpr std::string_view kLockGaveUpReason =
    "the lock command kept failing for a polling period; nothing stored, the next polling period tries again";
constexpr std::string_view kLockHeldTooLongReason =
    "the lock was held by someone else for a polling period; nothing stored, the next polling period tries again";

constexpr std::chrono::milliseconds kLockRetryPause{200};
constexpr std::chrono::seconds kCommitSettlePause{1};

// How long one condition of the lock loop has lasted without a break.
class Streak {
 public:
  // Marks the condition as met now; returns for how long it has been met.
  std::chrono::steady_clock::duration extend() {
    const auto now = std::chrono::steady_clock::now();
    if (!on_) since_ = now;
    on_ = true;
    return now - since_;
  }
  void end() { on_ = false; }

 private:
  bool on_ = false;
  std::chrono::steady_clock::time_point since_;
};

// Waits for the ingest lock. A lock command that keeps failing (Redis
// unreachable) is given up after one polling period, so that calls cannot
// pile up while Redis is down. A lock held by another call is waited for,
// since a well-behaved holder keeps it at most 1 s; but a key that some
// other writer set without an expiry would be waited for for ever, one more
// waiting task every polling period, so a lock held without a break for a
// polling period (and at least kLockHeldGiveUpFloor) is given up too. Either
// way the next polling period starts a fresh run.
}  // namespace

bool Ingester::takeLock(const std::string& lockKey, const std::string& keyPart) const {
  const auto heldLimit = std::max<std::chrono::steady_clock::duration>(pollInterval_, kLockHeldGiveUpFloor);
  Streak failing;
  Streak held;
  for (;;) {
    Result<bool> taken = tryIngestLock(redis_, lockKey);
    if (!taken) {
      held.end();
      println(tag::kLockFailed, keyPart, " ", taken.error());
      metrics_.lockFailed();
      if (failing.extend() >= pollInterval_) {
        println(tag::kLockGaveUp, keyPart, kLockGaveUpReason);
        metrics_.lockGaveUp();
        return false;
      }
    } else if (!*taken) {
      failing.end();
      println(tag::kLockHeld, keyPart);
      metrics_.lockWaited();
      if (held.extend() >= heldLimit) {
        println(tag::kLockGaveUp, keyPart, kLockHeldTooLongReason);
        metrics_.lockGaveUp();
        return false;
      }
    } else {
      return true;
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

// The server may have committed the insert after all, or may still do so
// (a commit waiting for a synchronous standby is seen by others only once
// the standby has it, or once its wait was cancelled). Every second, until
// kCommitSettleLimit, the row is looked up on a connection of its own: the
// id the insert was given makes it this call's; another id is another
// collector's row. With one server that settles it. With several, a
// failover can take back a row that only its primary has, so the row must
// also be proven on the server where it showed (commit_proof.h); where
// nothing can prove it (no synchronous replication, or a role that cannot
// see the standbys) the draw is left to be stored again, and the unique
// key keeps it once. A lookup that fails, or finds no row or no proof yet,
// waits for the next one. Silent: the COMMIT's line has been printed, and
// the store's lines follow when the row is settled as this call's.
bool Ingester::insertTookEffect(const DrawRecord& inserted) const {
  const auto deadline = std::chrono::steady_clock::now() + kCommitSettleLimit;
  std::optional<CommitWatch> watch;
  for (;;) {
    if (Result<PgTx> tx = postgres_.begin()) {
      const Settling settling = settleOn(*tx, inserted, watch);
      tx->rollback();
      if (settling != Settling::kNotYet) return settling == Settling::kOurs;
    }
    if (std::chrono::steady_clock::now() + kCommitSettlePause > deadline) return false;
    std::this_thread::sleep_for(kCommitSettlePause);
  }
}

// One look on `tx`. `watch` keeps what the server said when the row first
// showed there, so that later looks on that server only ask the standbys:
// a position read again under a steady stream of commits might never be
// reached.
Ingester::Settling Ingester::settleOn(PgTx& tx, const DrawRecord& inserted, std::optional<CommitWatch>& watch) const {
  if (!watch || watch->address != tx.address()) {
    Result<std::optional<DrawRecord>> stored = findStored(tx, inserted.game, inserted.issue);
    if (!stored) return Settling::kNotYet;
    const std::optional<DrawRecord>& row = *stored;
    if (!row.has_value()) return Settling::kNotYet;
    if (row->id != inserted.id) return Settling::kNotOurs;
    if (!postgres_.severalServers()) return Settling::kOurs;
    Result<CommitWatch> seen = watchCommit(tx);
    if (!seen) return Settling::kNotYet;
    if (!seen->synchronous() || !seen->seesStandbys) return Settling::kUnproven;
    watch = std::move(*seen);
  }
  Result<bool> proven = standbysHave(tx, *watch);
  return proven && *proven ? Settling::kOurs : Settling::kNotYet;
}

Ingester::Ingester(RedisPool& redis, PgPool& postgres, const Announcer& announcer, Metrics& metrics,
                   RecentCount& storedDraws, std::chrono::milliseconds pollInterval, PendingDraws& pending,
                   const EvidenceKeeper* evidence)
    : redis_(redis),
      postgres_(postgres),
      announcer_(announcer),
      metrics_(metrics),
      storedDraws_(storedDraws),
      pollInterval_(pollInterval),
      pending_(pending),
      evidence_(evidence) {}

// What is left of an inserted draw once its notice is delivered or queued:
// the doubt ended, the evidence kept and, last of all, the lock released.
// Runs once, when finished, or else when it goes (the notice's work ended
// early): the lock is never left to its expiry, nor a waiting caller
// stranded.
class Ingester::Stored {
 public:
  Stored(const Ingester& ingester, DrawRecord record, std::optional<Evidence> evidence,
         std::unique_ptr<IngestLockRelease> release, std::shared_ptr<Continuation> ended)
      : ingester_(ingester),
        record_(std::move(record)),
        evidence_(std::move(evidence)),
        ended_(std::move(ended)),
        release_(std::move(release)) {}
  ~Stored() {
    try {
      finish();
    } catch (...) {
      // The lock and the caller are let go below all the same.
    }
  }
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;

  void finish() {
    if (finished_) return;
    finished_ = true;
    ingester_.announcer_.commitSettled(Notice{record_.game, record_.issue});
    if (ingester_.evidence_ != nullptr && evidence_) ingester_.evidence_->keep(record_, *evidence_);
    release_.reset();
    ended_.reset();
  }

 private:
  const Ingester& ingester_;
  const DrawRecord record_;
  const std::optional<Evidence> evidence_;
  bool finished_ = false;
  // Let go in this order, the lock first, whichever way the draw ends.
  std::shared_ptr<Continuation> ended_;
  std::unique_ptr<IngestLockRelease> release_;
};

void Ingester::start(DrawRecord record, const std::string& source, const std::string& lockText,
                     std::optional<Evidence> evidence) const {
  run(std::move(record), source, lockText, std::move(evidence), {});
}

void Ingester::ingest(DrawRecord record, const std::string& source, const std::string& lockText,
                      const Evidence* evidence) const {
  auto ended = std::make_shared<std::latch>(1);
  run(std::move(record), source, lockText, evidence != nullptr ? std::optional<Evidence>(*evidence) : std::nullopt,
      [ended] { ended->count_down(); });
  ended->wait();
}

void Ingester::run(DrawRecord record, const std::string& source, const std::string& lockText,
                   std::optional<Evidence> evidence, std::function<void()> ended) const {
  // Declared first, so that every way out of this call below lets the
  // caller go after the lock, unless the stored draw's tail takes it.
  auto end = std::make_shared<Continuation>(std::move(ended));
  pending_.shown(record.game, record.issue);
  const std::string keyPart = ingestLockPart(record.game, lockText);
  const std::string lockKey = ingestLockKey(keyPart);
  if (!takeLock(lockKey, keyPart)) return;
  auto release = std::make_unique<IngestLockRelease>(redis_, lockKey);
  Result<PgTx> tx = postgres_.begin();
  if (!tx) {
    printLine(tag::kDatabaseError.priority, tx.error());
    metrics_.storeFailed(record.game);
    return;
  }
  // What this source shows; a row found stored is read into the record.
  const std::string shown = record.numbers;
  Result<StoreOutcome> outcome = selectOrInsert(*tx, record);
  if (!outcome) {
    printLine(tag::kStoreFailed.priority, std::string(tag::kStoreFailed.text) + outcome.error().message);
    metrics_.storeFailed(record.game);
    tx->rollback();
    return;
  }
  // A process killed while the COMMIT waits leaves the draw to the next
  // start of this state folder, which looks it up at once (repair.h).
  const bool inserting = *outcome == StoreOutcome::kInserted;
  if (inserting) announcer_.commitPending(Notice{record.game, record.issue});
  if (Status committed = tx->commit(); !committed) {
    printLine(tag::kCommitFailed.priority, std::string(tag::kCommitFailed.text) + committed.error().message);
    const bool settled = inserting && tx->commitInDoubt() && insertTookEffect(record);
    if (!settled) {
      announcer_.commitSettled(Notice{record.game, record.issue});
      metrics_.storeFailed(record.game);
      return;
    }
  }
  if (*outcome == StoreOutcome::kFound) {
    // Game 1's other source stored it first. Other digits are reported,
    // and neither the row nor its notice is touched: correcting a result
    // the companion may have settled on is for someone to decide.
    if (record.game == kAgreementGame && !sameResult(record.game, shown, record.numbers)) {
      Disagreement seen;
      seen.game = record.game;
      seen.issue = record.issue;
      seen.heldText = record.numbers;
      seen.other = source;
      seen.otherText = shown;
      reportDisagreement(metrics_, seen);
      return;
    }
    // The companion still reports this draw pending (else no adapter would
    // run). A row stored long ago means its notice was lost - a crash
    // between COMMIT and the notice, a COMMIT whose outcome was unknown, a
    // collector elsewhere that died with the notice queued - so it is
    // queued again. A young row is the other adapter's or collector's,
    // whose notice is on its way.
    if (storedLongAgo(record.time, pending_.rowFound(record.game, record.issue))) announcer_.requeue(record);
    return;
  }
  storedDraws_.add();
  metrics_.drawStored(record.game, record.issue, metrics_.sourceSlot(source), record.time.unixSeconds);
  if (!source.empty()) println(tag::kStored, source);
  // The notice's queued record ends the doubt; the lock is released once
  // the notice is delivered or queued.
  auto stored = std::make_shared<Stored>(*this, record, std::move(evidence), std::move(release), std::move(end));
  announcer_.announce(record, [stored] { stored->finish(); });
}

}  // namespace collector

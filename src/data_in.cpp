#include "data_in.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "console.h"
#include "done.h"
#include "store.h"

namespace collector {
namespace {

// What peers and operators see: the lock key, the lock commands and the
// console lines of ingestion.
constexpr std::string_view kLockKeyPrefix = "caiji_";
constexpr std::string_view kLockFailedTag = "dataIn() client_lock ,false, ";
constexpr std::string_view kLockHeldTag = "redisClient.HSetNX boo == false, ";
constexpr std::string_view kLockGaveUpTag = "dataIn() client_lock gave up:";
constexpr std::string_view kLockGaveUpReason =
    "the lock command kept failing for a polling period; nothing stored, the next polling period tries again";
constexpr std::string_view kLockHeldTooLongReason =
    "the lock was held by someone else for a polling period; nothing stored, the next polling period tries again";
constexpr std::string_view kStoreFailedTag = "dataIn()96:";
constexpr std::string_view kCommitFailedTag = "dataIn()103:";
constexpr std::string_view kSourceTag = "来源：";

constexpr std::chrono::milliseconds kLockRetryPause{200};

// Deletes the ingest lock when the call ends, whichever way it ends. It is
// declared before anything else that the call holds, so it runs last.
class LockRelease {
 public:
  LockRelease(RedisPool& redis, std::string key) : redis_(redis), key_(std::move(key)) {}
  ~LockRelease() {
    try {
      (void)redis_.command({"del", key_});  // reply ignored: the key expires by itself
    } catch (...) {
    }
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  RedisPool& redis_;
  std::string key_;
};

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
bool takeLock(const Runtime& rt, const std::string& lockKey, const std::string& keyPart) {
  const auto heldLimit = std::max<std::chrono::steady_clock::duration>(rt.settings.pollInterval, kLockHeldGiveUpFloor);
  Streak failing;
  Streak held;
  for (;;) {
    Result<RedisReply> reply = rt.redisClient->command({"set", lockKey, "", "ex", "1", "nx"});
    if (!reply) {
      held.end();
      println(kLockFailedTag, keyPart, " ", reply.error());
      rt.metrics->lockFailed();
      if (failing.extend() >= rt.settings.pollInterval) {
        println(kLockGaveUpTag, keyPart, kLockGaveUpReason);
        rt.metrics->lockGaveUp();
        return false;
      }
    } else if (reply->kind == RedisReply::Kind::Nil) {
      failing.end();
      println(kLockHeldTag, keyPart);
      rt.metrics->lockWaited();
      if (held.extend() >= heldLimit) {
        println(kLockGaveUpTag, keyPart, kLockHeldTooLongReason);
        rt.metrics->lockGaveUp();
        return false;
      }
    } else {
      return true;
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

}  // namespace

void dataIn(const Runtime& rt, data record, const std::string& src, const std::string& issue) {
  const std::string keyPart = decimalText(record.Type) + "_" + issue;
  const std::string lockKey = std::string(kLockKeyPrefix) + keyPart;
  if (!takeLock(rt, lockKey, keyPart)) return;
  LockRelease release(*rt.redisClient, lockKey);

  Result<PgTx> tx = rt.Db->begin();
  if (!tx) {
    println(tx.error());
    rt.metrics->storeFailed(record.Type);
    return;
  }
  Result<StoreOutcome> outcome = selectOrInsert(*tx, record);
  if (!outcome) {
    println(std::string(kStoreFailedTag) + outcome.error().message);
    rt.metrics->storeFailed(record.Type);
    tx->rollback();
    return;
  }
  if (Status committed = tx->commit(); !committed) {
    println(std::string(kCommitFailedTag) + committed.error().message);
    rt.metrics->storeFailed(record.Type);
    return;
  }
  if (*outcome == StoreOutcome::Found) {
    // The companion still reports this draw pending (else no adapter would
    // run). A row stored long ago means its notice was lost - a crash
    // between COMMIT and the notice, a COMMIT whose outcome was unknown, a
    // collector elsewhere that died with the notice queued - so it is
    // queued again. A young row is the other adapter's or collector's,
    // whose notice is on its way.
    if (storedLongAgo(record.Time)) requeueNotice(rt, record);
    return;
  }
  rt.storedDraws.add();
  rt.metrics->drawStored(record.Type, record.Issue, rt.metrics->sourceSlot(src), record.Time.unixSeconds);
  if (!src.empty()) println(kSourceTag, src);
  done(rt, record);
}

}  // namespace collector

#include "data_in.h"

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

// Waits for the ingest lock. A lock held by another call is waited for
// without limit; a lock command that keeps failing (Redis unreachable) is
// given up after one polling period, so that calls cannot pile up while
// Redis is down. The next polling period starts a fresh run.
bool takeLock(const Runtime& rt, const std::string& lockKey, const std::string& keyPart) {
  bool failing = false;
  std::chrono::steady_clock::time_point failingSince;
  for (;;) {
    Result<RedisReply> reply = rt.redisClient->command({"set", lockKey, "", "ex", "1", "nx"});
    if (!reply) {
      println(kLockFailedTag, keyPart, " ", reply.error());
      auto now = std::chrono::steady_clock::now();
      if (!failing) failingSince = now;
      failing = true;
      if (now - failingSince >= rt.settings.pollInterval) {
        println(kLockGaveUpTag, keyPart, kLockGaveUpReason);
        return false;
      }
    } else if (reply->kind == RedisReply::Kind::Nil) {
      failing = false;
      println(kLockHeldTag, keyPart);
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
    return;
  }
  Result<StoreOutcome> outcome = selectOrInsert(*tx, record);
  if (!outcome) {
    println(std::string(kStoreFailedTag) + outcome.error().message);
    tx->rollback();
    return;
  }
  if (Status committed = tx->commit(); !committed) {
    println(std::string(kCommitFailedTag) + committed.error().message);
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
  if (!src.empty()) println(kSourceTag, src);
  done(rt, record);
}

}  // namespace collector

// The ingest lock: the Redis key "caiji_<game>_<lock text>" under which a
// draw's statements reach the database, taken with
// "set <key> "" ex 1 nx" and deleted when the holder is done. Ingestion
// waits for it (ingest.h); the repair tries it once (repair.h).
//
// Thread safety: the functions keep no state; an IngestLockRelease belongs
// to the task that took the lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clients/redis_pool.h"

namespace collector {

// "<game>_<lockText>": the key's part that the lock lines name.
std::string ingestLockPart(int64_t game, std::string_view lockText);
// "caiji_" and the part.
std::string ingestLockKey(std::string_view keyPart);

// One attempt at the lock `key`: true when this call took it, false when
// someone else holds it, an error when the command failed.
Result<bool> tryIngestLock(RedisPool& redis, const std::string& key);

// Deletes the ingest lock when it goes, whichever way the holder's call
// ends. Declare it before anything else the call holds, so that it runs
// last.
class IngestLockRelease {
 public:
  IngestLockRelease(RedisPool& redis, std::string key) : redis_(redis), key_(std::move(key)) {}
  ~IngestLockRelease();
  IngestLockRelease(const IngestLockRelease&) = delete;
  IngestLockRelease& operator=(const IngestLockRelease&) = delete;

 private:
  RedisPool& redis_;
  std::string key_;
};

}  // namespace collector

#include "collect/ingest_lock.h"

#include "base/text.h"

namespace collector {
namespace {

// What peers see: the key's prefix and its expiry.
constexpr std::string_view kLockKeyPrefix = "caiji_";
constexpr const char* kLockSeconds = "1";

}  // namespace

std::string ingestLockPart(int64_t game, std::string_view lockText) {
  return decimalText(game) + "_" + std::string(lockText);
}

std::string ingestLockKey(std::string_view keyPart) { return std::string(kLockKeyPrefix) + std::string(keyPart); }

Result<bool> tryIngestLock(RedisPool& redis, const std::string& key) {
  Result<RedisReply> reply = redis.command({"set", key, "", "ex", kLockSeconds, "nx"});
  if (!reply) return std::unexpected(reply.error());
  return reply->kind != RedisReply::Kind::kNil;
}

IngestLockRelease::~IngestLockRelease() {
  try {
    (void)redis_.command({"del", key_});  // reply ignored: the key expires by itself
  } catch (...) {
  }
}

}  // namespace collector

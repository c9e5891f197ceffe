// The process-wide objects and the settings, created once at start-up and
// shared by every task for the life of the process. Tests build their own
// Runtime pointed at their own servers.
//
// Thread safety: the members are set before any task starts and never
// replaced; the objects they point to are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fetch.h"
#include "notice_queue.h"
#include "pg_pool.h"
#include "redis_pool.h"
#include "settings.h"

namespace collector {

struct Runtime;

// The period text shared, read-only, by the adapters of one dispatch.
using Period = std::shared_ptr<const std::string>;

// An adapter entry point: (runtime, gameType, period).
using Adapter = std::function<void(const Runtime&, int64_t, const Period&)>;

// The adapters that the status query may start, by source.
struct AdapterTable {
  Adapter cqssc_portal;
  Adapter cqssc_official;
  Adapter tjssc_stats;
  Adapter xzssc_official;
  Adapter pk10_official;
};

struct Runtime {
  Settings settings;
  std::unique_ptr<NoticeQueue> notice;
  std::unique_ptr<RedisPool> redisClient;
  std::unique_ptr<PgPool> Db;
  AdapterTable adapters;
  // Limits of every page fetch; the production values unless a test
  // shortens the pauses.
  FetchLimits fetchLimits;
};

}  // namespace collector

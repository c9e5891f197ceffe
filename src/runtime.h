// The process-wide objects and the settings, created once at start-up and
// shared by every task for the life of the process. Tests build their own
// Runtime pointed at their own servers.
//
// Thread safety: the members are set before any task starts and never
// replaced; the objects they point to are safe for concurrent use.
#pragma once

#include <memory>
#include <vector>

#include "fetch.h"
#include "metrics.h"
#include "metrics_server.h"
#include "notice_log.h"
#include "notice_queue.h"
#include "pg_pool.h"
#include "recent_count.h"
#include "redis_pool.h"
#include "settings.h"
#include "sources.h"

namespace collector {

struct Runtime {
  Settings settings;
  std::unique_ptr<NoticeQueue> notice;
  // The durable record of queued notices; null only in tests that keep
  // their notices in memory.
  std::unique_ptr<NoticeLog> noticeLog;
  std::unique_ptr<RedisPool> redisClient;
  std::unique_ptr<PgPool> Db;
  // The sources that dispatch may start: sourceTable() in the daemon.
  std::vector<Source> sources;
  // Limits of every page fetch; the production values unless a test
  // shortens the pauses.
  FetchLimits fetchLimits;
  // The draws this process stored, for the service manager's status line.
  // Counted through the const Runtime that every task holds: it is made
  // for concurrent adds.
  mutable RecentCount storedDraws;
  // What the collector did, counted where it happens; always present.
  std::unique_ptr<Metrics> metrics;
  // The metrics endpoint and status page; null unless COLLECTOR_METRICS_ADDR
  // is set. Last, so that it stops before the objects it reads go.
  std::unique_ptr<MetricsServer> metricsServer;
};

}  // namespace collector

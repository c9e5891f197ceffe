// The process-wide objects and the stages of a draw's road, assembled once
// at start-up by assembleRuntime and shared by every task for the life of
// the process. The daemon and the tests assemble them the same way.
//
// Thread safety: the members are set before any task starts and never
// replaced; the objects they point to are safe for concurrent use.
#pragma once

#include <memory>
#include <vector>

#include "clients/fetch.h"
#include "clients/pg_pool.h"
#include "clients/redis_pool.h"
#include "collect/agreement.h"
#include "collect/announce.h"
#include "collect/ingest.h"
#include "collect/notice_log.h"
#include "collect/notice_queue.h"
#include "collect/pending_draws.h"
#include "collect/repair.h"
#include "collect/settings.h"
#include "collect/source_run.h"
#include "collect/status_query.h"
#include "observe/metrics.h"
#include "observe/recent_count.h"
#include "sources/source_table.h"

namespace collector {

// The capacity of the notice queue.
inline constexpr size_t kNoticeCapacity = 10000;

struct Runtime {
  Settings settings;
  // The sources that dispatch may start: sourceTable() in the daemon.
  std::vector<Source> sources;
  // Limits of every page fetch: the production values, with the fetch
  // time-out of the settings, unless a test shortens the pauses.
  FetchLimits fetchLimits;
  std::unique_ptr<NoticeQueue> notices;
  // The durable record of queued notices; null where the state disk had
  // no room for the folder at start-up, and in tests that keep
  // their notices in memory.
  std::unique_ptr<NoticeLog> noticeLog;
  std::unique_ptr<RedisPool> redis;
  std::unique_ptr<PgPool> postgres;
  // What the collector did, counted where it happens.
  std::unique_ptr<Metrics> metrics;
  // The draws this process stored, for the service manager's status line.
  RecentCount storedDraws;
  // What this process has seen of each game's pending draw.
  PendingDraws pendingDraws;

  // The stages, each holding what it uses of the above: status -> source
  // run -> ingest -> announce.
  std::unique_ptr<Announcer> announcer;
  std::unique_ptr<Ingester> ingester;
  // Game 1's sources held against each other before the store; null
  // unless settings.game1Agree.
  std::unique_ptr<Agreement> agreement;
  // Each stored draw's evidence; null unless settings.evidence.
  std::unique_ptr<EvidenceKeeper> evidence;
  std::unique_ptr<SourceRunner> sourceRunner;
  std::unique_ptr<Repairer> repairer;
  std::unique_ptr<StatusQuery> statusQuery;
};

// What assembleRuntime is given beyond the settings.
struct RuntimeParts {
  std::vector<Source> sources;
  FetchLimits fetchLimits;
  size_t noticeCapacity = kNoticeCapacity;
  // The opened state folder (NoticeLog::open): its log and the notices
  // earlier runs left undelivered, which go first into the queue. A null
  // log keeps notices in memory only.
  std::unique_ptr<NoticeLog> noticeLog;
  std::vector<Notice> undelivered;
  // The draws the state folder left in doubt, for the repair.
  std::vector<Notice> inDoubt;
  // How long a draw stays pending before the repair looks it up.
  std::chrono::steady_clock::duration repairAfter = kAnnounceGrace;
};

// The client options that the settings give.
RedisOptions redisOptions(const Settings& settings);
PgOptions pgOptions(const Settings& settings);

// The metrics registry with a slot for each game and each source of
// `sources`.
std::unique_ptr<Metrics> metricsFor(const std::vector<Source>& sources);

// Where a source's redirects may not lead: the companion's status and
// notice endpoints (their host and port). The companion's own fetches
// keep the policy's other rules only: it may redirect within itself.
RedirectPolicy sourceRedirectPolicy(const Settings& settings);

// Builds every process-wide object and stage from `settings` and `parts`.
// Opens no connection, starts no task and prints nothing.
std::unique_ptr<Runtime> assembleRuntime(Settings settings, RuntimeParts parts);

// What the registry does not count but the metrics endpoint reads when
// asked: the pools, the notice queue, the tasks and the process.
Readings readingsOf(const Runtime& rt);

}  // namespace collector

/*
 * Turns the settings into client options, wires the process-wide objects into one Runtime and
 * gathers the figures the metrics endpoint asks for. assembleRuntime builds from the bottom up:
 * the queue, the clients and the metrics first, then the stages, each after the objects it is
 * handed. The optional stages are passed as plain pointers, null when their setting is off.
 */
#include "collect/runtime.h"

#include <algorithm>

#include "base/clock.h"
#include "base/console.h"
#include "base/task.h"
#include "observe/process_stats.h"

namespace collector {

RedisOptions redisOptions(const Settings& settings) {
  RedisOptions options;
  options.host = settings.redisAddr.host;
  options.port = settings.redisAddr.port;
  options.username = settings.redisUsername;
  options.password = settings.redisPassword;
  options.sentinels = settings.redisSentinels;
  options.masterName = settings.redisMasterName;
  options.sentinelPassword = settings.redisSentinelPassword;
  return options;
}

PgOptions pgOptions(const Settings& settings) {
  PgOptions options;
  // Guards front() and begin() + 1, which are undefined on an empty list. Of three addresses the
  // first becomes the host and the other two go to moreHosts.
  if (!settings.dbAddrs.empty()) {
    options.host = settings.dbAddrs.front().host;
    options.port = settings.dbAddrs.front().port;
    options.moreHosts.assign(settings.dbAddrs.begin() + 1, settings.dbAddrs.end());
  }
  options.user = settings.dbUser;
  options.password = settings.dbPassword;
  options.database = settings.dbName;
  options.sslMode = settings.dbSslMode;
  options.sslRootCert = settings.dbSslRootCert;
  return options;
}

std::unique_ptr<Metrics> metricsFor(const std::vector<Source>& sources) {
  std::vector<int64_t> games;
  std::vector<std::string> labels;
  for (const Source& source : sources) {
    // Several sources may serve one game, so games are listed once while labels get one entry per
    // source: sources of games 3, 1, 3 give games 1, 3 and three labels.
    if (std::find(games.begin(), games.end(), source.gameType) == games.end()) games.push_back(source.gameType);
    labels.emplace_back(source.label);
  }
  std::sort(games.begin(), games.end());
  return std::make_unique<Metrics>(std::move(games), std::move(labels));
}

RedirectPolicy sourceRedirectPolicy(const Settings& settings) {
  RedirectPolicy policy;
  // A URL that yields no endpoint adds nothing to the policy.
  for (const std::string* url : {&settings.statusUrl, &settings.noticeUrl})
    if (std::optional<HostPort> endpoint = urlEndpoint(*url)) policy.protectedEndpoints.push_back(*endpoint);
  return policy;
}

std::unique_ptr<Runtime> assembleRuntime(Settings settings, RuntimeParts parts) {
  // Stages keep references into this object, such as the repairer's to pendingDraws; on the heap
  // its address stays the same when the pointer is returned.
  auto rt = std::make_unique<Runtime>();
  // From here on the settings are read through rt->settings, since the parameter has been moved
  // from.
  rt->settings = std::move(settings);
  rt->sources = std::move(parts.sources);
  rt->fetchLimits = parts.fetchLimits;
  // The undelivered notices are loaded in the order given, which becomes the queue's order. With
  // room for 10000 and 10050 different notices, 50 are only counted as waiting on disk.
  rt->notices = std::make_unique<NoticeQueue>(parts.noticeCapacity);
  rt->noticeLog = std::move(parts.noticeLog);
  // As many as the queue holds; the rest wait in the state file.
  for (const Notice& notice : parts.undelivered) rt->notices->load(notice);
  rt->redis = std::make_unique<RedisPool>(redisOptions(rt->settings));
  rt->postgres = std::make_unique<PgPool>(pgOptions(rt->settings));
  rt->metrics = metricsFor(rt->sources);

  const Settings& s = rt->settings;
  rt->announcer = std::make_unique<Announcer>(*rt->notices, rt->noticeLog.get(), *rt->redis, *rt->metrics,
                                              rt->fetchLimits, s.noticeUrl);
  // Must come before the ingester, which takes the pointer as it stands: made later, the keeper
  // would never reach it. The same holds for the agreement and the source runner.
  if (s.evidence) rt->evidence = std::make_unique<EvidenceKeeper>(*rt->postgres, *rt->metrics);
  rt->ingester = std::make_unique<Ingester>(*rt->redis, *rt->postgres, *rt->announcer, *rt->metrics, rt->storedDraws,
                                            s.pollInterval, rt->pendingDraws, rt->evidence.get());
  if (s.game1Agree) rt->agreement = std::make_unique<Agreement>(s.game1AgreeWait);
  // A copy, so that the redirect policy binds the source fetches alone; the announcer and the
  // status query are given the unchanged limits.
  FetchLimits sourceLimits = rt->fetchLimits;
  sourceLimits.redirects = sourceRedirectPolicy(s);
  rt->sourceRunner = std::make_unique<SourceRunner>(s.sourceHosts, sourceLimits, *rt->metrics, *rt->ingester,
                                                    rt->agreement.get(), s.evidence);
  rt->repairer = std::make_unique<Repairer>(*rt->redis, *rt->postgres, *rt->announcer, *rt->notices, rt->pendingDraws,
                                            std::move(parts.inDoubt), parts.repairAfter);
  rt->statusQuery = std::make_unique<StatusQuery>(s.statusUrl, rt->fetchLimits, *rt->redis, *rt->metrics, rt->sources,
                                                  *rt->sourceRunner, *rt->repairer);
  return rt;
}

// The figures are read one after another, not at a single instant, so those of different objects
// may disagree slightly.
Readings readingsOf(const Runtime& rt) {
  Readings readings;
  readings.now = unixNanosNow() / 1000000000;
  readings.staleAfter = rt.settings.staleAfter;
  readings.evidence = rt.settings.evidence;
  // Open and idle come from one stats call, so their difference is consistent: 8 open with 3 idle
  // reads as 5 in use.
  const RedisPool::Stats redis = rt.redis->stats();
  // Both pools are made with their options' default size.
  readings.redis =
      PoolReading{redis.open, redis.open - redis.idle, redis.waits, redis.timeouts, RedisOptions{}.poolSize};
  readings.redisMasterChanges = rt.redis->masterChanges();
  const PgPool::Stats postgres = rt.postgres->stats();
  readings.postgres = PoolReading{postgres.open, postgres.open - postgres.idle, postgres.waits, postgres.timeouts,
                                  PgOptions{}.poolSize};
  const PgPool::Server server = rt.postgres->server();
  readings.dbServer = server.address;
  readings.dbServerChanges = server.changes;
  const NoticeQueue::Backlog backlog = rt.notices->backlog();
  readings.noticesWaiting = backlog.waiting;
  // Can be unset while notices wait, since those on disk only have no queueing time; the field
  // then keeps its default. The age is taken on the steady clock because the queue stamps its
  // entries with it.
  if (backlog.oldestSince)
    readings.oldestNoticeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *backlog.oldestSince).count();
  readings.liveTasks = liveTasks();
  readings.consoleLinesDropped = consoleLinesDropped();
  readings.process = readProcess();
  return readings;
}

}  // namespace collector

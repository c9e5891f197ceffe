/*
 * Translates a test's options into Settings and RuntimeParts, assembles a Runtime from them and
 * empties its dispatch list. A separate wait polls the count of live tasks.
 */
#include "support/test_runtime.h"

#include "base/task.h"
#include "support/sigpipe.h"
#include "support/wait.h"

namespace collector::testing {

std::unique_ptr<Runtime> makeTestRuntime(const TestRuntimeOptions& options) {
  ignoreSigpipe();  // as the daemon's main does before it builds these objects
  Settings s;
  s.statusUrl = options.companionBaseUrl + "/apiMyself/";
  s.noticeUrl = options.companionBaseUrl + "/dataInNotice/";
  s.redisAddr = {"127.0.0.1", options.redisPort};
  s.dbAddrs = {{"127.0.0.1", options.pgPort}};
  // Order is kept, pgPort first: pgPort 5001 with morePgPorts {5002, 5003} lists 5001, 5002, 5003.
  for (int port : options.morePgPorts) s.dbAddrs.push_back({"127.0.0.1", port});
  s.dbUser = options.dbUser;
  s.dbPassword = options.dbPassword;
  s.pollInterval = options.pollInterval;
  s.stateDir = options.stateDir;
  s.game1Agree = options.game1Agree;
  s.game1AgreeWait = options.game1AgreeWait;
  s.evidence = options.evidence;
  // Each label gets a loopback address, so a source the test has not set is not aimed at an
  // outside host.
  for (const Source& source : sourceTable()) s.sourceHosts[std::string(source.label)] = "127.0.0.1:9";

  RuntimeParts parts;
  parts.sources = sourceTable();  // the registry gets a slot for every shipped source
  parts.fetchLimits.pauseAfterFailure = options.fetchPause;
  parts.noticeCapacity = options.noticeCapacity;
  parts.repairAfter = options.repairAfter;
  if (!options.stateDir.empty()) {
    Result<NoticeLog::Opened> state = NoticeLog::open(options.stateDir);
    if (state) {
      parts.noticeLog = std::move(state->log);
      parts.undelivered = std::move(state->live);
      parts.inDoubt = std::move(state->inDoubt);
    }
  }
  std::unique_ptr<Runtime> rt = assembleRuntime(std::move(s), std::move(parts));
  rt->sources.clear();  // dispatch reads this vector: a test sets the rows it wants
  return rt;
}

bool waitForTasks(std::chrono::milliseconds timeout) {
  // Tests for a live count of zero, not for a list taken at the call, so a task started meanwhile
  // prolongs the wait.
  return waitUntil([] { return liveTasks() == 0; }, timeout);
}

}  // namespace collector::testing

#include "support/test_runtime.h"

#include "init.h"
#include "support/sigpipe.h"
#include "support/wait.h"
#include "task.h"

namespace collector::testing {

std::unique_ptr<Runtime> makeTestRuntime(const TestRuntimeOptions& options) {
  ignoreSigpipe();  // as the daemon's main does before it builds these objects
  auto rt = std::make_unique<Runtime>();
  Settings& s = rt->settings;
  s.getOpenDataApiUrl = options.companionBaseUrl + "/apiMyself/";
  s.dataNotice = options.companionBaseUrl + "/dataInNotice/";
  s.redisAddr = {"127.0.0.1", options.redisPort};
  s.dbAddr = {"127.0.0.1", options.pgPort};
  s.dbUser = options.dbUser;
  s.dbPassword = options.dbPassword;
  s.pollInterval = options.pollInterval;
  for (const Source& source : sourceTable()) s.sourceHosts[std::string(source.label)] = "127.0.0.1:9";
  rt->fetchLimits.pauseAfterFailure = options.fetchPause;
  s.stateDir = options.stateDir;
  rt->notice = std::make_unique<NoticeQueue>(options.noticeCapacity);
  if (!options.stateDir.empty()) {
    Result<NoticeLog::Opened> state = NoticeLog::open(options.stateDir);
    if (state) {
      rt->noticeLog = std::move(state->log);
      for (const Notice& notice : state->live) rt->notice->load(notice);
    }
  }

  rt->metrics = metricsFor(sourceTable());
  rt->redisClient = std::make_unique<RedisPool>(redisOptions(s));
  rt->Db = std::make_unique<PgPool>(pgOptions(s));
  return rt;
}

bool waitForTasks(std::chrono::milliseconds timeout) {
  return waitUntil([] { return liveTasks() == 0; }, timeout);
}

}  // namespace collector::testing

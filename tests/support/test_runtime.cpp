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
  s.sourceCqsscOfficial = s.sourceCqsscPortal = s.sourceTjsscStats = s.sourceXzsscOfficial = s.sourcePk10Official =
      "127.0.0.1:9";
  rt->fetchLimits.pauseAfterFailure = options.fetchPause;
  rt->notice = std::make_unique<NoticeQueue>(options.noticeCapacity);

  rt->redisClient = std::make_unique<RedisPool>(redisOptions(s));
  rt->Db = std::make_unique<PgPool>(pgOptions(s));
  return rt;
}

bool waitForTasks(std::chrono::milliseconds timeout) {
  return waitUntil([] { return liveTasks() == 0; }, timeout);
}

}  // namespace collector::testing

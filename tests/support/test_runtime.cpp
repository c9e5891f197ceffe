#include "support/test_runtime.h"

#include <thread>

#include "init.h"
#include "task.h"

namespace collector::testing {

std::unique_ptr<Runtime> makeTestRuntime(const TestRuntimeOptions& options) {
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
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (liveTasks() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace collector::testing

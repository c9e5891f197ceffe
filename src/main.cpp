// draw-collector: every polling period asks the companion service which
// draw is pending for each game, collects pending draws from their public
// sources, stores each once and announces it. Runs until it is killed.
#include <csignal>
#include <cstdio>
#include <memory>

#include "adapters.h"
#include "console.h"
#include "done.h"
#include "fetch.h"
#include "init.h"
#include "pg_pool.h"
#include "settings.h"
#include "task.h"

using namespace collector;

int main() {
  // A peer that closes a socket (or a console pipe that goes away) must
  // give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists: the environment must not add parameters to
  // the database startup message, and the HTTP library and User-Agent list
  // are set up once.
  clearPgEnvironment();
  fetchInit();

  Result<Settings> settings = loadSettings(processEnv);
  if (!settings) {
    std::fprintf(stderr, "draw-collector: %s\n", settings.error().message.c_str());
    return 2;
  }

  // The process-wide objects live until the process ends.
  Runtime& rt = *new Runtime{};
  rt.settings = std::move(*settings);
  rt.adapters = realAdapters();
  rt.notice = std::make_unique<NoticeQueue>(10000);
  redisInit(rt);
  dbInit(rt);
  const Runtime* runtime = &rt;
  startTask("loopDoneNotice", [runtime] { loopDoneNotice(*runtime); });
  pollForever(rt);
}

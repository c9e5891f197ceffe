// draw-collector: every polling period asks the companion service which
// draw is pending for each game, collects pending draws from their public
// sources, stores each once and announces it. Runs until it is killed.
#include <cstdio>
#include <string>

#include "done.h"
#include "init.h"
#include "poll_loop.h"
#include "ready.h"
#include "service_notify.h"
#include "task.h"

using namespace collector;

namespace {

// One tick: a status task per game, none waited for.
void startTick(const Runtime& rt) {
  const Runtime* runtime = &rt;
  for (const char* gameId : kGamesPolled) {
    startTask(std::string("getCron ") + gameId, [runtime, gameId] { getCron(*runtime, gameId); });
  }
}

// Starts a tick every polling period, forever (poll_loop.h), and tells a
// listening service manager how the last one went.
void pollForever(const Runtime& rt, const ServiceNotifier& notifier) {
  pollLoop(rt.settings.pollInterval, notifier, [&rt, &notifier](uint64_t tick) {
    startTick(rt);
    if (notifier.enabled()) notifier.status(statusText(tick, rt.storedDraws.lastHour(), rt.notice->size()));
    return true;
  });
}

}  // namespace

int main() {
  Result<Runtime*> rt = startUp(processEnv);
  if (!rt) {
    std::fprintf(stderr, "draw-collector: %s\n", rt.error().message.c_str());
    return 2;
  }
  const Runtime* runtime = *rt;
  startTask("loopDoneNotice", [runtime] { loopDoneNotice(*runtime); });
  const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
  notifier.ready();
  pollForever(*runtime, notifier);
  return 0;  // not reached: the daemon's tick never stops the loop
}

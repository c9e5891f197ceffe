// draw-collector: every polling period asks the companion service which
// draw is pending for each game, collects pending draws from their public
// sources, stores each once and announces it. Runs until it is killed.
#include <cstdio>
#include <string>
#include <thread>

#include "done.h"
#include "init.h"
#include "ready.h"
#include "task.h"

using namespace collector;

namespace {

// The game ids of one tick, in the order their status tasks start.
const char* const kGamesPolled[] = {"1", "7", "9", "4"};

// One tick: a status task per game, none waited for.
void startTick(const Runtime& rt) {
  const Runtime* runtime = &rt;
  for (const char* gameId : kGamesPolled) {
    startTask(std::string("getCron ") + gameId, [runtime, gameId] { getCron(*runtime, gameId); });
  }
}

// Waits one polling period, starts a tick, and again, forever. A fresh wait
// follows each tick, so drift is not made up and a slow task never delays
// the next tick.
[[noreturn]] void pollForever(const Runtime& rt) {
  for (;;) {
    std::this_thread::sleep_for(rt.settings.pollInterval);
    startTick(rt);
  }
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
  pollForever(*runtime);
}

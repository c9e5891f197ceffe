// draw-collector: every polling period asks the companion service which
// draw is pending for each game, collects pending draws from their public
// sources, stores each once and announces it. Runs until it is killed;
// --version and --help print and exit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/init.h"
#include "app/poll_loop.h"
#include "app/service_notify.h"
#include "app/usage.h"
#include "base/console.h"
#include "base/journal.h"
#include "base/task.h"
#include "collect/status_query.h"

using namespace collector;

namespace {

// One tick: a status query per game on the fetch loop, none waited for;
// only a pending draw's dispatch takes a task.
void startTick(const Runtime& rt) {
  for (const char* gameId : kGamesPolled) rt.statusQuery->start(gameId);
}

// Starts a tick every polling period, forever (poll_loop.h), and tells a
// listening service manager how the last one went.
void pollForever(const Runtime& rt, const ServiceNotifier& notifier) {
  const Tick tick = [&rt, &notifier](uint64_t number) {
    retryConsole();  // the note of dropped lines, should no line come
    startTick(rt);
    if (notifier.enabled()) notifier.status(statusText(number, rt.storedDraws.lastHour(), rt.notices->size()));
    return true;
  };
  pollLoop(rt.settings.pollInterval, notifier, tick, taskStallLimit(rt.fetchLimits, rt.settings.pollInterval));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = answerArguments(argc, argv, "draw-collector", COLLECTOR_VERSION, usageText))
    return std::fflush(stdout) == 0 ? *status : 1;
  warnOfUnknownSettings("draw-collector");
  std::expected<Daemon*, StartUpFailure> daemon = startUp(processEnv, COLLECTOR_VERSION);
  if (!daemon) {
    // In the journal the line is an error, so that `journalctl -p err` and
    // `systemctl status` show why the unit failed.
    const std::string_view prefix = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))
                                        ? priorityPrefix(LinePriority::kError)
                                        : std::string_view();
    std::fprintf(stderr, "%.*sdraw-collector: %s\n", static_cast<int>(prefix.size()), prefix.data(),
                 daemon.error().message.c_str());
    return daemon.error().exitStatus;
  }
  const Runtime* runtime = (*daemon)->runtime.get();
  const Announcer* announcer = runtime->announcer.get();
  startLongLivedTask("loopDoneNotice", [announcer] { announcer->retryForever(); });
  const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
  notifier.ready();
  pollForever(*runtime, notifier);
  return 0;  // not reached: the daemon's tick never stops the loop
}

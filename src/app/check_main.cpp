// draw-collector-check: the pre-flight check of a deployment (check.h).
// Answers --version and --help before reading any setting. Reads the same
// environment as the daemon; exits 0 when no check failed, 1 when one
// did, and 2 when a setting is refused: then, as the daemon does, one line
// on standard error names the variable, and the check goes on with every
// peer whose settings are sound.
#include <cstdio>

#include "app/check.h"
#include "app/init.h"
#include "app/usage.h"

using namespace collector;

int main(int argc, char** argv) {
  if (std::optional<int> status =
          answerArguments(argc, argv, "draw-collector-check", COLLECTOR_VERSION, checkUsageText))
    return std::fflush(stdout) == 0 ? *status : 1;
  processSetUp();
  const SettingsRead read = readCheckedSettings(processEnv);
  for (const SettingRefusal& refusal : read.refused)
    std::fprintf(stderr, "draw-collector-check: %s\n", refusal.error.message.c_str());
  return runChecks(read, unknownSettings(processEnvNames()));
}

// draw-collector-check: the pre-flight check of a deployment (check.h).
// Reads the same environment as the daemon; exits 0 when no check failed,
// 1 when one did, and 2 with one line naming the variable when the
// settings do not load, as the daemon does.
#include <cstdio>

#include "app/check.h"
#include "app/init.h"

using namespace collector;

int main() {
  processSetUp();
  Result<Settings> settings = readSettings(processEnv);
  if (!settings) {
    std::fprintf(stderr, "draw-collector-check: %s\n", settings.error().message.c_str());
    return 2;
  }
  return runChecks(*settings);
}

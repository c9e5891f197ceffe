// A Runtime for tests: the process-wide objects pointed at the test's own
// servers, with short fetch pauses unless a test asks for the real ones.
//
// Thread safety: build it on the test's thread before any task starts; it
// must outlive every task that was given it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collect/runtime.h"

namespace collector::testing {

struct TestRuntimeOptions {
  std::string companionBaseUrl = "http://127.0.0.1:9";  // status and notice endpoints below it
  int redisPort = 9;
  int pgPort = 9;
  // The servers listed after pgPort's (COLLECTOR_DB_ADDR's list), all on
  // 127.0.0.1.
  std::vector<int> morePgPorts;
  std::string dbUser = "collector";
  std::string dbPassword;
  size_t noticeCapacity = 10000;
  std::chrono::milliseconds fetchPause{50};
  std::chrono::milliseconds pollInterval{12000};
  // How long a draw stays pending before the repair looks it up. The
  // daemon's is kAnnounceGrace (15 s); a test's is four times that unless
  // it asks otherwise, so that the repair keeps out of tests about other
  // things.
  std::chrono::milliseconds repairAfter{60000};
  // The state folder of the durable notice queue; "" keeps notices in
  // memory only.
  std::string stateDir;
  // Game 1's sources must agree before a draw is stored, and how long one
  // source alone is waited for.
  bool game1Agree = false;
  std::chrono::seconds game1AgreeWait{600};
  // Each stored draw's evidence kept (COLLECTOR_EVIDENCE=1).
  bool evidence = false;
};

// settings.statusUrl = companionBaseUrl + "/apiMyself/",
// settings.noticeUrl = companionBaseUrl + "/dataInNotice/", every source
// host "127.0.0.1:9" until a test sets it; no sources to dispatch to until
// a test sets rt->sources.
std::unique_ptr<Runtime> makeTestRuntime(const TestRuntimeOptions& options);

// Waits until every task started so far has ended (source runs hold the
// Runtime they were given); false after `timeout`.
bool waitForTasks(std::chrono::milliseconds timeout);

}  // namespace collector::testing

// What the system tests that run the shipped daemon against the sandbox
// share: a folder for its run, and what they read back: the draws stored
// and announced, the daemon's output and metrics, and how it ended.
//
// Thread safety: plain functions, on the test's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/collector_process.h"
#include "support/environment.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace collector::testing {

using DrawKey = std::pair<int64_t, int64_t>;  // type, issue

// A temporary folder for one run of the daemon: its state folder (made,
// 0700), the database password in a file, and the file its output goes
// to.
class DaemonFolder {
 public:
  explicit DaemonFolder(const std::string& dbPassword);

  std::string stateDir() const { return dir_.file("state"); }
  std::string dbPasswordFile() const { return dir_.file("db-password"); }
  std::string outFile() const { return dir_.file("collector.out"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // DaemonSettings with the state folder and the password file set.
  DaemonSettings settings() const;

 private:
  TempDir dir_;
};

// The rows of the results table of `server` (database ruvo), counted by
// draw; a table that cannot be read fails the test and counts nothing.
std::map<DrawKey, int> storedDraws(const PgServer& server);

// The draws whose notice the companion accepted, from the sandbox's
// notices() (any list of values with type, issue and refused).
template <typename Notices>
std::set<DrawKey> acceptedNotices(const Notices& notices) {
  std::set<DrawKey> draws;
  for (const auto& notice : notices)
    if (!notice.refused) draws.insert({notice.type, notice.issue});
  return draws;
}

// The whole file; "" when it cannot be read.
std::string fileText(const std::string& path);
// The last `bytes` of `text`.
std::string tail(const std::string& text, size_t bytes = 4000);

// The value of the sample written exactly as `series` in a metrics page;
// "" when absent.
std::string metricSample(const std::string& page, const std::string& series);

// Ends a daemon that must still be running with SIGTERM, and checks that
// it ended by that signal alone and that its output holds no alarm: an
// exception that ended it, a sanitizer's report, a runtime error, nor any
// of `alarms`.
void expectStoppedBySigterm(CollectorProcess& collector, const std::vector<std::string>& alarms = {});

}  // namespace collector::testing

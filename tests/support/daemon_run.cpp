/*
 * Prepares the folder a daemon run works in, and reads back what the run left: rows through the
 * server's superuser query, output and metrics as plain text. The closing check signals the daemon
 * first and reads its output file only after the process is reaped, so the text is complete.
 */
#include "support/daemon_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace collector::testing {

DaemonFolder::DaemonFolder(const std::string& dbPassword) {
  EXPECT_EQ(mkdir(stateDir().c_str(), 0700), 0) << stateDir();
  std::ofstream(dbPasswordFile()) << dbPassword << "\n";
}

DaemonSettings DaemonFolder::settings() const {
  DaemonSettings settings;
  settings.dbPasswordFile = dbPasswordFile();
  settings.stateDir = stateDir();
  return settings;
}

std::map<DrawKey, int> storedDraws(const PgServer& server) {
  std::map<DrawKey, int> draws;
  auto rows = server.exec("SELECT type, issue FROM data", "ruvo");
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
  if (!rows) return draws;
  // A new key starts at 0, so a draw stored twice shows as 2 and a test can see duplicates.
  for (const PgRow& row : *rows) ++draws[{std::stoll(*row.at(0)), std::stoll(*row.at(1))}];
  return draws;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tail(const std::string& text, size_t bytes) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// The blank after the series keeps longer names out: "up" matches "up 1" and returns "1", but does
// not match "up_total 5".
std::string metricSample(const std::string& page, const std::string& series) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  return "";
}

void expectStoppedBySigterm(CollectorProcess& collector, const std::vector<std::string>& alarms) {
  const auto output = [&] { return "collector output:\n" + tail(fileText(collector.outFile())); };
  EXPECT_FALSE(collector.endedByItself()) << output();
  const std::optional<int> ended = collector.end(SIGTERM);
  ASSERT_TRUE(ended);
  // Death by the signal itself is required: a daemon that caught SIGTERM and exited with 0 would
  // fail here.
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << output();
  const std::string out = fileText(collector.outFile());
  std::vector<std::string> all = {"ended by an exception", "Sanitizer", "runtime error"};
  all.insert(all.end(), alarms.begin(), alarms.end());
  for (const std::string& alarm : all) EXPECT_EQ(out.find(alarm), std::string::npos) << alarm << "\n" << output();
}

}  // namespace collector::testing

// scripts/run-local.sh as a newcomer runs it: started at a terminal (its
// own process group, Ctrl-C not ignored), watched until every game has a
// success line, interrupted as Ctrl-C does, and then nothing it started may
// still run. It builds into this test's own build folder, which is up to
// date when the tests run, so its build step does nothing.
//
// Sanitizer builds skip it: the script runs the same Release programs in
// any folder, and the other tests cover the sanitized code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace collector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kCollectLimit = 180s;
constexpr auto kStopLimit = 60s;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The game types of the success lines in `output`: a success line holds
// " 成功入库： ", a tab, a space and the type.
std::set<std::string> gamesCollected(const std::string& output) {
  static const std::string kMark = " 成功入库： \t ";
  std::set<std::string> games;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + kMark.size());
    games.insert(rest.substr(0, rest.find(' ')));
  }
  return games;
}

// "name pid" lines of the script's PID file.
std::map<pid_t, std::string> startedProcesses(const std::string& pidFile) {
  std::map<pid_t, std::string> started;
  std::istringstream lines(readFile(pidFile));
  std::string name;
  pid_t pid = 0;
  while (lines >> name >> pid) started[pid] = name;
  return started;
}

// Processes whose process group or session is one of `leaders`, read from
// /proc/<pid>/stat ("pid (comm) state ppid pgrp session ...").
std::vector<std::string> processesLedBy(const std::set<pid_t>& leaders) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string stat = readFile(entry.path() / "stat");
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    if (!(fields >> state >> parent >> group >> session)) continue;
    if (state == "Z" || state == "X") continue;
    if (leaders.contains(group) || leaders.contains(session)) found.push_back(stat.substr(0, close + 1));
  }
  return found;
}

// The command name of a running process ("" when there is none).
std::string commandOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = stat.find(" (");
  const size_t close = stat.rfind(") ");
  if (open == std::string::npos || close == std::string::npos || stat.substr(close + 2, 1) == "Z") return "";
  return stat.substr(open + 2, close - open - 2);
}

bool exited(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

TEST(RunLocalScript, CollectsEveryGameAndCtrlCLeavesNothingRunning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the run-local script is tested in the plain build";
#endif
  const fs::path sourceDir = fs::path(SCHEMA_FILE).parent_path().parent_path();
  const fs::path buildDir = fs::path(COLLECTOR_BINARY).parent_path();
  char dirPattern[] = "/tmp/run-local-test-XXXXXX";
  ASSERT_NE(mkdtemp(dirPattern), nullptr);
  const std::string dir = dirPattern;
  const std::string outFile = dir + "/output";
  const std::string pidFile = dir + "/pids";

  // The environment of a newcomer's shell: no COLLECTOR_* settings.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("COLLECTOR_")) env.emplace_back(*entry);
  }
  env.push_back("RUN_LOCAL_BUILD_DIR=" + buildDir.string());
  env.push_back("RUN_LOCAL_PID_FILE=" + pidFile);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // As a shell starts a foreground job: a process group of its own, the
  // stop signals at their defaults and none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, stop);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  const std::string script = (sourceDir / "scripts/run-local.sh").string();
  char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/bash", &actions, &attributes, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  // Whatever happens below, nothing the script started outlives the test.
  // A PID is signalled only while it still names what the script started.
  struct Reaper {
    pid_t script;
    std::string dir;
    bool scriptReaped = false;
    ~Reaper() {
      if (!scriptReaped) {
        kill(-script, SIGKILL);
        waitpid(script, nullptr, 0);
      }
      for (const auto& [started, name] : startedProcesses(dir + "/pids")) {
        if (commandOf(started) == name) kill(started, SIGKILL);
      }
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } reaper{pid, dir};

  const std::set<std::string> everyGame{"1", "4", "7", "9"};
  int status = 0;
  bool ended = false;
  const auto collectDeadline = std::chrono::steady_clock::now() + kCollectLimit;
  while (std::chrono::steady_clock::now() < collectDeadline && gamesCollected(readFile(outFile)) != everyGame) {
    ended = exited(pid, status);
    reaper.scriptReaped = ended;
    if (ended) break;
    std::this_thread::sleep_for(500ms);
  }
  const std::string collected = readFile(outFile);
  ASSERT_FALSE(ended) << "the script ended by itself:\n" << collected;
  ASSERT_EQ(gamesCollected(collected), everyGame) << collected;
  EXPECT_NE(collected.find("来源： "), std::string::npos);

  // Ctrl-C: SIGINT to the terminal's foreground process group.
  ASSERT_EQ(kill(-pid, SIGINT), 0);
  const auto stopDeadline = std::chrono::steady_clock::now() + kStopLimit;
  while (std::chrono::steady_clock::now() < stopDeadline && !(ended = reaper.scriptReaped = exited(pid, status))) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ended) << "the script did not stop within 60 s:\n" << readFile(outFile);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;

  const std::map<pid_t, std::string> started = startedProcesses(pidFile);
  std::set<std::string> names;
  std::set<pid_t> leaders{pid};
  for (const auto& [startedPid, name] : started) {
    names.insert(name);
    leaders.insert(startedPid);
    EXPECT_TRUE(kill(startedPid, 0) == -1 && errno == ESRCH) << name << " " << startedPid << " still runs";
  }
  EXPECT_EQ(names, (std::set<std::string>{"redis-server", "postgres", "draw-sandbox", "draw-collector"}));
  EXPECT_EQ(processesLedBy(leaders), std::vector<std::string>{}) << "left in a group or session of the script's";
}

}  // namespace
}  // namespace collector

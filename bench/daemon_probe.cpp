/*
 * Starts a child process and then measures it from outside by pid alone: CPU time comes from the
 * process's clock, memory and threads from its status text, open files from its descriptor
 * directory. The readers keep nothing between calls, so a benchmark may sample in any order. The
 * database set-up is a chain in which the first failing step ends the rest.
 */
#include "daemon_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace collector::bench {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The pointers borrow from `argv` and `env`, and are gathered before the fork so that the child
  // makes only system calls.
  std::vector<char*> args, vars;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& var : env) vars.push_back(const_cast<char*>(var.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The setting survives an ordinary execve, and fires when the thread that forked ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int nowhere = open("/dev/null", O_WRONLY);
    if (nowhere >= 0) dup2(nowhere, STDOUT_FILENO);
    execve(args[0], args.data(), vars.data());
    // Skips the parent's exit handlers and stdio buffers, copied by the fork. The caller already
    // has a pid, so a failed exec shows only as exit status 127.
    _exit(127);
  }
  return pid;
}

double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

long openFiles(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

Status setUpResultsDatabase(testing::PgServer& pg) {
  if (Status s = pg.start(); !s) return s;
  if (Status s = pg.createDatabase("ruvo"); !s) return s;
  if (Status s = pg.createUser("collector", "pw", testing::PgAuth::kMd5); !s) return s;
  if (Status s = pg.applySchema("ruvo", SCHEMA_FILE); !s) return s;
  return pg.grantCollectorAccess("ruvo", "collector");
}

}  // namespace collector::bench

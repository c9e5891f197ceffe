// A program started as operators start it: a child process with exactly
// the given arguments and environment, its standard output and standard
// error read through pipes.
//
// Thread safety: one owner. The destructor kills (SIGKILL) and reaps a
// child that is still running: only the process this object started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace collector::testing {

struct ChildExit {
  int status = -1;  // the exit status; -1 when a signal ended the child
  std::string out;  // all of standard output
  std::string err;  // all of standard error
};

class ChildProcess {
 public:
  // argv[0] is the program's path. ok() tells whether it started.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env);
  // The same with standard output `stdoutFd` (a pipe or terminal the test
  // holds), which wait() then does not read.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, int stdoutFd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads both pipes until the child closes them and reaps it; nullopt
  // when that takes longer than `timeout` (the child is then killed).
  std::optional<ChildExit> wait(std::chrono::milliseconds timeout);

 private:
  void kill();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace collector::testing

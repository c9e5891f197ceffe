// The shipped daemon as a child process, with exactly the given
// environment, started as often as a test needs (each start is a new
// life). Standard output and standard error of every life are appended to
// one file; standard input is /dev/null. The child is killed with SIGKILL
// if the test process dies, and by the destructor: only the process this
// object started.
//
// Thread safety: one owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace collector::testing {

class CollectorProcess {
 public:
  // `binary` is the daemon's path (COLLECTOR_BINARY in the tests).
  CollectorProcess(std::string binary, std::vector<std::string> env, std::string outFile);
  ~CollectorProcess();
  CollectorProcess(const CollectorProcess&) = delete;
  CollectorProcess& operator=(const CollectorProcess&) = delete;

  // Starts a new life; fails while one runs.
  Status start();

  // Sends `signal`, reaps the process and returns its wait status; nullopt
  // when it does not run.
  std::optional<int> end(int signal);

  // The wait status of a life that ended by itself, reaped; nullopt while
  // it runs, and when none was started.
  std::optional<int> endedByItself();

  // Whether a life was started and not yet reaped.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int lives() const { return lives_; }
  const std::string& outFile() const { return outFile_; }

 private:
  std::string binary_;
  std::vector<std::string> env_;
  std::string outFile_;
  pid_t pid_ = -1;
  int lives_ = 0;
};

}  // namespace collector::testing

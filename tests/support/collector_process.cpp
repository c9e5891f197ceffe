/*
 * Starts the daemon with fork and exec and tracks it through pid_, which is positive from start
 * until the process is reaped. Both end and endedByItself reap it and reset pid_, after which
 * start may begin the next life.
 */
#include "support/collector_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace collector::testing {

CollectorProcess::CollectorProcess(std::string binary, std::vector<std::string> env, std::string outFile)
    : binary_(std::move(binary)), env_(std::move(env)), outFile_(std::move(outFile)) {}

CollectorProcess::~CollectorProcess() { (void)end(SIGKILL); }

Status CollectorProcess::start() {
  if (running()) return fail("already running");
  // Built before fork, because allocating memory in the child is not safe when the parent has
  // other threads.
  std::vector<char*> envp;
  for (std::string& entry : env_) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {binary_.data(), nullptr};
  const int out = open(outFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || devNull < 0) {
    if (out >= 0) close(out);
    if (devNull >= 0) close(devNull);
    return fail("cannot open " + outFile_ + " or /dev/null");
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only system calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the child checks
    // for a changed parent and exits.
    if (getppid() != parent) _exit(125);
    dup2(devNull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    close_range(3, ~0U, 0);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out);
  close(devNull);
  if (pid < 0) return fail("fork failed");
  pid_ = pid;
  ++lives_;
  return {};
}

std::optional<int> CollectorProcess::end(int signal) {
  if (!running()) return std::nullopt;
  kill(pid_, signal);
  int status = 0;
  // Retries when a signal interrupts the wait; otherwise the child would stay unreaped.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

std::optional<int> CollectorProcess::endedByItself() {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so pid_ is kept.
  if (!running() || waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  return status;
}

}  // namespace collector::testing

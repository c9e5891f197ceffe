/*
 * Spawns a program with pipes on its output streams, gathers what it writes until both pipes reach
 * end of file, then reaps it. pid_ is positive only while a child is unreaped, which is what the
 * destructor, kill and wait go by.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace collector::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env)
    : ChildProcess(std::move(argv), std::move(env), -1) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, int stdoutFd) {
  int out[2] = {-1, -1}, err[2];
  if (stdoutFd < 0 && pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    if (out[0] >= 0) close(out[0]);
    if (out[1] >= 0) close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 in the child clears close-on-exec on descriptors 1 and 2; the pipes' own descriptors keep
  // it and vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, stdoutFd < 0 ? out[1] : stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args, envp;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends: while it held one, read would never see end of file
  // and wait would run into its timeout.
  if (out[1] >= 0) close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  kill();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ChildExit exit;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* texts[2] = {&exit.out, &exit.err};
  // With a caller's stdoutFd, out_ is -1: poll skips that entry and only standard error counts as
  // open.
  int open = out_ >= 0 ? 2 : 1;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill();
      return std::nullopt;
    }
    // Neither a timeout nor an interrupted poll ends the loop here; the deadline check at its top
    // decides.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        texts[i]->append(chunk, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;  // end of file: poll skips a negative descriptor
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit;
}

}  // namespace collector::testing

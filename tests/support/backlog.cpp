/*
 * Holds a listening loopback socket whose connections the kernel completes by itself, so clients
 * connect while no code here accepts them, and reads the process's thread count from /proc.
 */
#include "support/backlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace collector::testing {

Backlog::Backlog() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);  // takeWaiting never waits
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address asks for port 0, so the kernel picks a free one and getsockname writes it back;
  // after a failure port_ stays 0.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 256) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
}

int Backlog::takeWaiting() { return fd_ < 0 ? -1 : ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

void Backlog::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long threadsOfThisProcess() {
  // The number follows the eight characters of "Threads:"; atol skips the blank between, so
  // "Threads:\t7" gives 7.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  return -1;
}

}  // namespace collector::testing

#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace collector::testing {
namespace {

// Ports below this are left to the host's own services.
constexpr int kLowestTestPort = 10000;

// Binds a socket on 127.0.0.1:port (0: the kernel picks) with the option
// servers set, so a port held only by connections in TIME_WAIT counts as
// free. Returns the bound port, or 0.
int bindLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof(address);
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound = ntohs(address.sin_port);
  }
  close(fd);
  return bound;
}

// The first port the kernel hands out for outgoing connections and for
// sockets bound to port 0; 0 when unknown.
int firstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 0;
}

}  // namespace

int freeLoopbackPort() {
  // A port below the ephemeral range: while a server is down for a restart,
  // no outgoing connection of any process, and no socket bound to port 0,
  // can be given its port.
  const int below = firstEphemeralPort();
  if (below - kLowestTestPort >= 1000) {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowestTestPort, below - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (const int port = bindLoopback(pick(random)); port != 0) return port;
    }
  }
  return bindLoopback(0);
}

bool ipv6LoopbackAvailable() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

}  // namespace collector::testing

/*
 * Relays loopback TCP connections through threads: one accepts clients and opens a matching
 * connection to the target, then two pumps per pair copy bytes, one in each direction. The target,
 * the flags and the list of pairs are shared under mu_. A pair stays listed until dropLinks()
 * shuts its sockets down, joins its pumps and closes the descriptors.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace collector::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies `from` to `to` until either end closes or is shut down; then
// shuts both down, so that the other direction ends too.
void pump(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ssize_t sent = 0;
    // send() may take only part of the buffer: with 65536 bytes read and 40000 sent, the next pass
    // sends 25536 from offset 40000.
    while (sent < got) {
      const ssize_t n = send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += n;
    }
    if (sent < got) break;
  }
  shutdown(from, SHUT_RDWR);
  shutdown(to, SHUT_RDWR);
}

}  // namespace

TcpRelay::~TcpRelay() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  // stopping_ is already set, so acceptLoop() takes the failed accept as the end, not as an error
  // to retry.
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // wakes accept()
  if (acceptor_.joinable()) acceptor_.join();
  dropLinks();
  if (listener_ >= 0) close(listener_);
}

Status TcpRelay::start(int target) {
  setTarget(target);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return fail("relay: no socket");
  // Port 0 lets the kernel pick a free port, which getsockname() then reads back.
  sockaddr_in addr = loopback(0);
  socklen_t size = sizeof addr;
  if (bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return fail("relay: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

void TcpRelay::setTarget(int target) {
  MutexLock lock(mu_);
  target_ = target;
}

void TcpRelay::cut() {
  {
    MutexLock lock(mu_);
    // Set before the links are dropped, so that no connection accepted in between is relayed.
    cut_ = true;
  }
  dropLinks();
}

void TcpRelay::heal() {
  MutexLock lock(mu_);
  cut_ = false;
}

bool TcpRelay::isCut() const {
  MutexLock lock(mu_);
  return cut_;
}

void TcpRelay::acceptLoop() {
  for (;;) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      {
        MutexLock lock(mu_);
        if (stopping_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Held until the link is listed: a concurrent cut() either finds the link in links_ or has its
    // flag seen here.
    MutexLock lock(mu_);
    if (stopping_) {
      close(client);
      return;
    }
    const int server = cut_ ? -1 : connectTo(target_);
    if (server < 0) {
      close(client);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = server;
    link->up = std::thread(pump, client, server);
    link->down = std::thread(pump, server, client);
    links_.push_back(std::move(link));
  }
}

void TcpRelay::dropLinks() {
  std::vector<std::unique_ptr<Link>> links;
  {
    MutexLock lock(mu_);
    links.swap(links_);
  }
  // Every socket is shut down before the first join, which wakes pumps blocked in read() or
  // send(). Descriptors are closed only after both pumps end, since the system could reuse a
  // closed number.
  for (const auto& link : links) {
    shutdown(link->client, SHUT_RDWR);
    shutdown(link->server, SHUT_RDWR);
  }
  for (const auto& link : links) {
    link->up.join();
    link->down.join();
    close(link->client);
    close(link->server);
  }
}

}  // namespace collector::testing

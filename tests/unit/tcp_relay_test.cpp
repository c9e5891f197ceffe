/*
 * Drives a TcpRelay over real loopback sockets through one life: bytes pass, the relay is cut,
 * then healed. A Listener plays the target, connectTo dials the relay's port as its client, and
 * acceptFrom takes the connection that the relay opens to the target in turn. Waits for data or an
 * incoming connection are bounded by a 5 s poll, so a silent relay fails a check instead of
 * hanging the run. receive keeps silence and a closed stream apart by returning different texts.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace collector::testing {
namespace {

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The bind asks for port 0, so the kernel picks a free one and getsockname reads it back. If
    // any step fails, port stays 0, which the test checks first.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~Listener() { close(fd); }
};

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What arrives on `fd` within 5 s: the bytes, or "" once the peer closed.
std::string receive(int fd) {
  pollfd watch{fd, POLLIN, 0};
  if (poll(&watch, 1, 5000) != 1) return "(nothing within 5 s)";
  char buffer[256];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  // A failed read gives "" as well, so a connection that was reset counts as closed.
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

int acceptFrom(const Listener& listener) {
  pollfd watch{listener.fd, POLLIN, 0};
  if (poll(&watch, 1, 5000) != 1) return -1;
  return accept(listener.fd, nullptr, nullptr);
}

TEST(TcpRelay, PassesBytesBothWaysUntilCutAndAgainOnceHealed) {
  Listener target;
  ASSERT_NE(target.port, 0);
  TcpRelay relay;
  ASSERT_TRUE(relay.start(target.port));

  const int client = connectTo(relay.port());
  ASSERT_GE(client, 0);
  const int server = acceptFrom(target);
  ASSERT_GE(server, 0);
  ASSERT_EQ(write(client, "ping", 4), 4);
  EXPECT_EQ(receive(server), "ping");
  ASSERT_EQ(write(server, "pong", 4), 4);
  EXPECT_EQ(receive(client), "pong");

  // Cut: both ends see the other go away; a new connection is closed at once.
  relay.cut();
  EXPECT_TRUE(relay.isCut());
  // Both ends are still open on the test's side here, so the end of each stream can only come from
  // the relay.
  EXPECT_EQ(receive(client), "");
  EXPECT_EQ(receive(server), "");
  close(client);
  close(server);
  const int refused = connectTo(relay.port());
  ASSERT_GE(refused, 0);  // the relay accepts, then closes
  EXPECT_EQ(receive(refused), "");
  close(refused);

  relay.heal();
  const int again = connectTo(relay.port());
  ASSERT_GE(again, 0);
  const int serverAgain = acceptFrom(target);
  ASSERT_GE(serverAgain, 0);
  ASSERT_EQ(write(again, "back", 4), 4);
  EXPECT_EQ(receive(serverAgain), "back");
  close(again);
  // The client's close has to travel through the healed relay to reach the target's end.
  EXPECT_EQ(receive(serverAgain), "");
  close(serverAgain);
}

}  // namespace
}  // namespace collector::testing

// The test HTTP server's own behaviours that other tests lean on without
// showing them: streamed bodies and a port taken again after a restart.
#include "testkit/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpServer;

// A plain client socket: connects, sends a GET, reads what comes.
class RawClient {
 public:
  // A failed connect is kept as a state and does not fail the test here, because the restart test
  // expects to be refused.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }

  // False if there is no connection or if the request did not go out in one piece. MSG_NOSIGNAL
  // turns a send to a closed connection into an error; without it the SIGPIPE signal would end the
  // test program.
  bool get(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    return connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  // Reads until `count` bytes have come, the peer closes, or `timeout`.
  std::string read(size_t count, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Waits only for what is left of the total time, so a peer that sends in small drips cannot
      // stretch the timeout.
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      // Asks for no more than is still missing, so the result is never longer than `count`.
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - got.size()), 0);
      // The end of the stream and a receive error both count as closed by the peer. Running out of
      // time does not, and leaves closed_ as it was.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }
  bool connected() const { return connected_; }
  bool closedByPeer() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

TEST(HttpServer, StreamsAnEndlessBodyWithoutHoldingItAndStopsWithTheServer) {
  // 65536 bytes, which is 10000 in hex, the chunk size written in front of the piece.
  constexpr size_t kPiece = 64 * 1024;
  // Atomic because the server calls the stream while the test reads the count. It is declared
  // before the server and so outlives it, as the handler holds a reference to it.
  std::atomic<size_t> pieces{0};
  auto server = std::make_unique<HttpServer>();
  ASSERT_TRUE(server->start());
  server->route("/endless", [&](const testing::HttpRequest&) {
    return HttpResponse{.headers = {{"Transfer-Encoding", "chunked"}}, .stream = [&]() -> std::optional<std::string> {
                          ++pieces;
                          return "10000\r\n" + std::string(kPiece, 'x') + "\r\n";
                        }};
  });
  RawClient client(server->port());
  ASSERT_TRUE(client.get("/endless"));
  // Far more than any socket buffer: the pieces are made as they are read.
  const std::string got = client.read(48u << 20, 30s);
  ASSERT_EQ(got.size(), 48u << 20);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // without scanning 48 MiB.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\nxxx", 0), 0u);
  EXPECT_EQ(got.find("Content-Length"), std::string::npos);
  // The 16 MiB on top allow for what sits in socket buffers. The limit is 64 MiB, so fewer than
  // 1024 pieces may have been made.
  EXPECT_LT(pieces.load() * kPiece, (48u << 20) + (16u << 20)) << "written ahead of the reader";
  // The client stops reading; the server still stops at once.
  const auto stopping = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

TEST(HttpServer, StreamPiecesComeAfterTheirPauseAndTheEndClosesTheConnection) {
  HttpServer server;
  ASSERT_TRUE(server.start());
  server.route("/drip", [](const testing::HttpRequest&) {
    // The counter is shared because the stream is called after the handler has returned, and
    // copies of the stream must count on together. The value is used before it is lowered, so the
    // pieces are "3", "2" and "1", and then nullopt ends the body.
    auto left = std::make_shared<int>(3);
    return HttpResponse{.body = "<",
                        .stream = [left]() -> std::optional<std::string> {
                          if (*left == 0) return std::nullopt;
                          return std::string(1, static_cast<char>('0' + (*left)--));
                        },
                        .streamPause = 150ms};
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.get("/drip"));
  const auto start = std::chrono::steady_clock::now();
  // More than the reply holds, so reading goes on until the server closes. With neither a length
  // nor chunks in the headers, that close is what marks the end of the body.
  const std::string got = client.read(1000, 10s);
  // Three pauses of 150 ms make 450 ms; the bound leaves a little room for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\n<321");
}

TEST(HttpServer, APortIsTakenAgainAfterTheServerWentDown) {
  auto first = std::make_unique<HttpServer>();
  ASSERT_TRUE(first->start());
  // Has to be read now, since the server is gone by the time the number is needed.
  const int port = first->port();
  first->route("/x", HttpResponse{.body = "first"});
  {
    RawClient client(port);  // leaves a connection behind, as a real peer would
    ASSERT_TRUE(client.get("/x"));
    EXPECT_NE(client.read(1000, 500ms).find("first"), std::string::npos);
  }
  first.reset();
  EXPECT_FALSE(RawClient(port).connected()) << "down: connections are refused";

  HttpServer second;
  // Binding must work at once, even though the earlier connection may still linger in the system.
  ASSERT_TRUE(second.start(port));
  EXPECT_EQ(second.port(), port);
  // A different body shows that the answer comes from the second server.
  second.route("/x", HttpResponse{.body = "second"});
  RawClient client(port);
  ASSERT_TRUE(client.get("/x"));
  EXPECT_NE(client.read(1000, 2s).find("second"), std::string::npos);
}

}  // namespace
}  // namespace collector

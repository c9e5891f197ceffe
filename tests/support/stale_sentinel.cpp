/*
 * Runs a small RESP responder on a loopback socket with a single thread. start() binds the socket
 * and launches serve(), which accepts one connection at a time and hands it to converse(); that
 * gathers bytes in a buffer, cuts whole commands out of it with takeCommand() and answers each
 * through sendAll(). Both loops wait in polls of at most kPollMs, so they soon notice the stop
 * flag the destructor sets. start() writes the port before the thread exists, so addr() is of use
 * only after it has succeeded.
 */
#include "support/stale_sentinel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector::testing {
namespace {

// How often the thread looks at the stop flag while it waits.
constexpr int kPollMs = 50;

std::string bulk(const std::string& text) {
  std::string reply(1, '$');
  reply += std::to_string(text.size());
  reply += "\r\n";
  reply += text;
  reply += "\r\n";
  return reply;
}

// The number after RESP's type byte `type` at the start of `line`; -1 when
// the line is not of that type.
long countOf(std::string_view line, char type) {
  if (line.empty() || line.front() != type) return -1;
  long count = 0;
  for (const char c : line.substr(1)) {
    // The bound is checked before multiplying, so count never passes 10000009 and cannot overflow.
    if (c < '0' || c > '9' || count > 1000000) return -1;
    count = count * 10 + (c - '0');
  }
  return count;
}

// One command of `buffer` in RESP's array form, consumed; nullopt while it
// is not whole yet, and an empty command for bytes that are no command.
std::optional<std::vector<std::string>> takeCommand(std::string& buffer) {
  // Parsing moves only this view, so returning nullopt for a command cut short leaves buffer whole
  // for another try once more bytes have arrived.
  std::string_view rest(buffer);
  auto line = [&]() -> std::optional<std::string_view> {
    const size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    return text;
  };
  const std::optional<std::string_view> head = line();
  if (!head) return std::nullopt;
  const long count = countOf(*head, '*');
  if (count < 0) return std::vector<std::string>{};
  std::vector<std::string> args;
  for (long i = 0; i < count; ++i) {
    const std::optional<std::string_view> size = line();
    if (!size) return std::nullopt;
    const long length = countOf(*size, '$');
    if (length < 0) return std::vector<std::string>{};
    // The 2 is the CRLF after the data: $4 needs six more bytes.
    if (rest.size() < static_cast<size_t>(length) + 2) return std::nullopt;
    args.emplace_back(rest.substr(0, static_cast<size_t>(length)));
    rest.remove_prefix(static_cast<size_t>(length) + 2);
  }
  // Drops what the view has passed, 14 bytes for *1, $4 and PING with their CRLFs. args must hold
  // copies, since the erase invalidates views into buffer.
  buffer.erase(0, buffer.size() - rest.size());
  return args;
}

// send() may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a dropped peer into
// false instead of a SIGPIPE.
bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

StaleSentinel::StaleSentinel(HostPort named) : named_(std::move(named)) {}

StaleSentinel::~StaleSentinel() {
  stopping_.store(true);
  // The thread polls listener_, so it must be gone before the descriptor is closed and its number
  // can be reused.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

Status StaleSentinel::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() below reads the choice back.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
    return fail(std::string("bind: ") + std::strerror(errno));
  socklen_t size = sizeof addr;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    return fail(std::string("getsockname: ") + std::strerror(errno));
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void StaleSentinel::serve() {
  while (!stopping_.load()) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    converse(fd);
    ::close(fd);
  }
}

void StaleSentinel::converse(int fd) {
  std::string buffer;
  while (!stopping_.load()) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kPollMs);
    if (polled < 0 && errno != EINTR) return;
    if (polled <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    buffer.append(chunk, static_cast<size_t>(got));
    while (std::optional<std::vector<std::string>> args = takeCommand(buffer)) {
      // An empty command means malformed input or *0; returning makes serve() close the
      // connection.
      if (args->empty()) return;
      const std::string name = lower((*args)[0]);
      std::string reply;
      if (name == "auth") {
        reply = "+OK\r\n";
      } else if (name == "ping") {
        reply = "+PONG\r\n";
      } else if (name == "sentinel" && args->size() == 3 && lower((*args)[1]) == "get-master-addr-by-name") {
        // Counted before the reply is sent, so a client holding its answer is already included in
        // questions().
        ++questions_;
        reply = "*2\r\n" + bulk(named_.host) + bulk(std::to_string(named_.port));
      } else {
        reply = "-ERR not known to this sentinel\r\n";
      }
      if (!sendAll(fd, reply)) return;
    }
  }
}

}  // namespace collector::testing

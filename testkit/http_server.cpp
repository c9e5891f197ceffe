#include "testkit/http_server.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "base/text.h"

namespace collector::testing {
namespace {

// Requests larger than these are refused; the collector only sends GETs.
constexpr size_t kMaxHeadBytes = size_t{64} * 1024;
constexpr size_t kMaxBodyBytes = size_t{1024} * 1024;

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Gives the first match when a name is repeated. The pointer leads into headers and holds only
// while that list is unchanged.
const std::string* findHeader(const HeaderLines& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

// True when the comma-separated header value lists `token`.
bool listsToken(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Without a comma, substr(0, npos) takes the whole rest. In "keep-alive, Close" the second
    // piece is trimmed to "Close" and matches the token close.
    if (equalsIgnoringCase(trimBlanks(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string statusLine(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.empty() ? reasonPhrase(status) : reason) +
         "\r\n";
}

// HTTP gives 1xx, 204 and 304 responses no body, so answer() adds neither a body nor a length for
// them.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Parses "METHOD SP TARGET SP VERSION" and the header lines of `head`
// (which ends before the blank line).
bool parseHead(std::string_view head, HttpRequest& request) {
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return false;
  }
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/")) {
    return false;
  }
  // GET /a?x=1 HTTP/1.1 gives path /a and query x=1; without a question mark the path is the whole
  // target.
  size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.query = question == std::string::npos ? "" : request.target.substr(question + 1);

  // Each pass cuts off the line just read with its CRLF. A request line alone leaves lineEnd at
  // npos and the loop is skipped.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    line = head.substr(0, lineEnd);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return true;
}

bool parseLength(const std::string& text, size_t& length) {
  // Eighteen digits stay below 2^63, so the sum below cannot overflow a 64-bit size_t.
  if (text.empty() || text.size() > 18) return false;
  length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

// The value of windowBits picks the wrapper that zlib writes: 16 + 15 gzip, 15 zlib, -15 raw
// deflate. A failure gives an empty string.
std::string compress(std::string_view data, int windowBits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? stream.total_out : 0);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.notifyAll();
  if (wakeWrite_ >= 0) {
    char byte = 'x';
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    MutexLock lock(connectionsMu_);
    for (auto& connection : connections_) connection->thread.join();
    connections_.clear();
  }
  for (int fd : {listenFd_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Port 0 lets the system pick a free port; getsockname then tells which one, and baseUrl() uses
// it.
Status HttpServer::start(int port) {
  if (listenFd_ >= 0) return fail("http server: already started");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(std::string("http server: pipe: ") + std::strerror(errno));
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return fail(std::string("http server: socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::string("http server: listen: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  // Started last, as acceptLoop reads listenFd_ and wakeRead_ without a lock.
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

std::string HttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::setHandler(HttpHandler handler) {
  MutexLock lock(mu_);
  fallback_ = std::move(handler);
}

void HttpServer::route(std::string path, HttpHandler handler) {
  MutexLock lock(mu_);
  routes_[std::move(path)] = std::move(handler);
}

void HttpServer::route(std::string path, HttpResponse response) {
  route(std::move(path), [response = std::move(response)](const HttpRequest&) { return response; });
}

void HttpServer::clearRoutes() {
  MutexLock lock(mu_);
  routes_.clear();
}

std::vector<HttpRequest> HttpServer::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

bool HttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  return changed_.waitFor(mu_, timeout, [&]() REQUIRES(mu_) { return requests_.size() >= count; });
}

void HttpServer::clearRequests() {
  MutexLock lock(mu_);
  requests_.clear();
}

HttpHandler HttpServer::handlerFor(const std::string& path) const {
  MutexLock lock(mu_);
  auto found = routes_.find(path);
  if (found != routes_.end()) return found->second;
  if (fallback_) return fallback_;
  return [](const HttpRequest&) { return HttpResponse{.status = 404, .body = "not found"}; };
}

void HttpServer::acceptLoop() {
  while (waitReady(listenFd_, POLLIN)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pause(std::chrono::milliseconds(10));
      }
      continue;
    }
    accepted_.fetch_add(1);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reapFinishedConnections();
    auto connection = std::make_unique<Connection>();
    Connection* raw = connection.get();
    raw->thread = std::thread([this, fd, raw] {
      serve(fd);
      raw->finished = true;
    });
    MutexLock lock(connectionsMu_);
    connections_.push_back(std::move(connection));
  }
}

void HttpServer::reapFinishedConnections() {
  MutexLock lock(connectionsMu_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::serve(int fd) {
  std::string buffer;
  for (;;) {
    HttpRequest request;
    int refusal = 0;
    if (!readRequest(fd, buffer, request, refusal)) {
      if (refusal != 0) {
        sendAll(fd, statusLine(refusal, "") + "Content-Length: 0\r\nConnection: close\r\n\r\n");
      }
      break;
    }
    {
      MutexLock lock(mu_);
      requests_.push_back(request);
    }
    changed_.notifyAll();
    HttpResponse response = handlerFor(request.path)(request);
    if (!answer(fd, request, response)) break;
  }
  ::close(fd);
}

bool HttpServer::readRequest(int fd, std::string& buffer, HttpRequest& request, int& refusal) {
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeadBytes) {
      refusal = 431;
      return false;
    }
    if (!readMore(fd, buffer)) return false;
  }
  // The last read can bring the end of the head past the limit in one go, which the test in the
  // loop does not see.
  if (headEnd > kMaxHeadBytes) {
    refusal = 431;
    return false;
  }
  if (!parseHead(std::string_view(buffer).substr(0, headEnd), request)) {
    refusal = 400;
    return false;
  }
  // Chunked bodies are not decoded, and without a length the start of the next request would be
  // unknown.
  if (findHeader(request.headers, "Transfer-Encoding") != nullptr) {
    refusal = 501;
    return false;
  }
  size_t bodyLength = 0;
  if (const std::string* length = findHeader(request.headers, "Content-Length")) {
    if (!parseLength(*length, bodyLength)) {
      refusal = 400;
      return false;
    }
    if (bodyLength > kMaxBodyBytes) {
      refusal = 413;
      return false;
    }
  }
  const size_t bodyStart = headEnd + 4;
  while (buffer.size() < bodyStart + bodyLength) {
    if (!readMore(fd, buffer)) return false;
  }
  request.body = buffer.substr(bodyStart, bodyLength);
  // Bytes after the body belong to the next request on this connection and stay for the next call.
  buffer.erase(0, bodyStart + bodyLength);
  return true;
}

bool HttpServer::answer(int fd, const HttpRequest& request, const HttpResponse& response) {
  if (response.delay.count() > 0 && !pause(response.delay)) return false;
  if (response.dropConnection) return false;

  std::string out;
  for (int status : response.informational) out += statusLine(status, "") + "\r\n";
  out += statusLine(response.status, response.reason);
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // A length or transfer coding set by the response itself is left alone, so a test can state a
  // length that differs from the body. HEAD gets the length too, though no body.
  if (bodyAllowed(response.status) && !response.stream && findHeader(response.headers, "Content-Length") == nullptr &&
      findHeader(response.headers, "Transfer-Encoding") == nullptr) {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  out += "\r\n";
  const bool sendBody = request.method != "HEAD" && bodyAllowed(response.status);

  // Cuts the body short while the length still names the whole: a 10-byte body cut at 4 sends
  // Content-Length: 10 and four bytes, then the close.
  if (response.closeAfterBodyBytes) {
    if (sendBody) out.append(response.body, 0, *response.closeAfterBodyBytes);
    if (sendAll(fd, out)) pause(response.holdBeforeClose);
    ::shutdown(fd, SHUT_WR);
    return false;
  }
  if (sendBody) out += response.body;
  if (!sendAll(fd, out)) return false;
  // No length was added for a stream, so closing the connection marks its end.
  if (response.stream) {
    if (sendBody) writeStream(fd, response);
    return false;
  }

  if (listsToken(findHeader(request.headers, "Connection"), "close") ||
      listsToken(findHeader(response.headers, "Connection"), "close")) {
    return false;
  }
  // HTTP/1.0 closes by default and stays open only on keep-alive; other versions stay open unless
  // one side said close.
  if (request.version == "HTTP/1.0") {
    return listsToken(findHeader(request.headers, "Connection"), "keep-alive");
  }
  return true;
}

void HttpServer::writeStream(int fd, const HttpResponse& response) {
  // pause() also ends the stream once the server stops, whatever the pause.
  while (pause(response.streamPause)) {
    // An absent piece ends the stream, while an empty one sends nothing and goes on.
    std::optional<std::string> piece = response.stream();
    if (!piece || !sendAll(fd, *piece)) return;
  }
}

// True means at least one byte was added; end of input, an error and a stop all give false.
bool HttpServer::readMore(int fd, std::string& buffer) {
  char chunk[16384];
  for (;;) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<size_t>(got));
      return true;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!waitReady(fd, POLLIN)) return false;
  }
}

bool HttpServer::sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default ends the process. A call may take just part of the data, so the loop goes on with
    // the rest.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool HttpServer::waitReady(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wakeRead_, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked first, so a stop wins even when fd is ready as well.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool HttpServer::pause(std::chrono::milliseconds duration) {
  MutexLock lock(mu_);
  return !changed_.waitFor(mu_, duration, [this]() REQUIRES(mu_) { return stopping_; });
}

std::string gzipBytes(std::string_view data) { return compress(data, 16 + 15); }
std::string zlibBytes(std::string_view data) { return compress(data, 15); }
std::string rawDeflateBytes(std::string_view data) { return compress(data, -15); }

}  // namespace collector::testing

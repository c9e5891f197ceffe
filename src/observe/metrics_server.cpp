/*
 * Serves the metrics text and the status page over HTTP. MetricsServer::listen resolves the
 * address, binds it and hands the listening socket to a new server object; start, called after it,
 * gives that socket to libmicrohttpd, whose thread then calls answer for the requests. The handler
 * reaches the registry and the reading function through served_, passed to the library as a bare
 * pointer, builds the body anew for each page request and sends it through respond. Ownership of
 * the socket moves to the library once the daemon runs, and the destructor depends on that.
 */
#include "observe/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/clock.h"
#include "base/task.h"
#include "observe/prometheus_text.h"
#include "observe/status_page.h"

namespace collector {
namespace {

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kPageType = "text/html; charset=utf-8";
// The page has inline style and nothing else: no script, no fetch, no frame.
constexpr const char* kPagePolicy = "default-src 'none'; style-src 'unsafe-inline'";
// Unsigned like kIdleSeconds, because MHD_start_daemon takes its options as variable arguments and
// reads these two as unsigned int; no conversion happens there.
constexpr unsigned kConnectionLimit = 8;
constexpr unsigned kIdleSeconds = 10;
constexpr int kBacklog = 16;

// Room for either address family, with the length of the one actually stored, which bind needs.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

std::string addressText(const HostPort& addr) {
  const bool v6 = addr.host.find(':') != std::string::npos;
  return (v6 ? "[" + addr.host + "]" : addr.host) + ":" + std::to_string(addr.port);
}

// Tries the host as an IPv4 literal, then as an IPv6 literal, and asks the resolver only when both
// fail, so a literal needs no name lookup. v4 and v6 are two views of the same storage.
Result<Address> resolve(const HostPort& addr) {
  Address out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET, addr.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(addr.port));
    out.size = sizeof(sockaddr_in);
    return out;
  }
  if (inet_pton(AF_INET6, addr.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(addr.port));
    out.size = sizeof(sockaddr_in6);
    return out;
  }
  // A host name holds no colon, so this is a mistyped IPv6 literal and a lookup would only give a
  // vaguer error.
  if (addr.host.find(':') != std::string::npos) return fail("not an IPv6 address: " + addr.host);
  addrinfo hints{};
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(addr.host.c_str(), nullptr, &hints, &found); error != 0)
    return fail("cannot resolve " + addr.host + ": " + gai_strerror(error));
  const addrinfo* chosen = nullptr;
  // The first IPv4 entry replaces an IPv6 one, and later entries change nothing: for v6a, v4a, v4b
  // the choice goes v6a, then v4a, and stays.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && (chosen == nullptr || chosen->ai_family != AF_INET)) chosen = entry;
    if (entry->ai_family == AF_INET6 && chosen == nullptr) chosen = entry;
  }
  if (chosen != nullptr) {
    std::memcpy(&out.storage, chosen->ai_addr, chosen->ai_addrlen);
    out.size = chosen->ai_addrlen;
    // The lookup was made without a service, so the copied address has no port yet.
    if (chosen->ai_family == AF_INET) v4->sin_port = htons(static_cast<uint16_t>(addr.port));
    if (chosen->ai_family == AF_INET6) v6->sin6_port = htons(static_cast<uint16_t>(addr.port));
  }
  freeaddrinfo(found);
  if (chosen == nullptr) return fail("no IPv4 or IPv6 address for " + addr.host);
  return out;
}

// Asks the kernel for the port, since a request for port 0 is bound to a free one; 0 if the socket
// cannot be queried.
int boundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// Copies the body into the response, as callers pass temporaries that are gone before the library
// has sent it. For HEAD the library sends the headers without the body.
MHD_Result respond(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
                   const char* policy = nullptr) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (policy != nullptr) MHD_add_response_header(response, "Content-Security-Policy", policy);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Drops this function's reference only; a queued response is kept by the library until sent.
  MHD_destroy_response(response);
  return queued;
}

// The request handler, on the library's thread. No exception may leave it.
// The library calls it once when the head has arrived, then for any body,
// then once more; answering at the first call would make it close the
// connection, so the answer waits for the last.
MHD_Result answer(void* context, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* uploadSize, void** request) {
  try {
    const MetricsServer::Served& served = *static_cast<const MetricsServer::Served*>(context);
    if (*request == nullptr) {
      *request = connection;  // any mark will do: the head was seen
      return MHD_YES;
    }
    if (*uploadSize != 0) {  // a body nobody asked for: read and dropped
      *uploadSize = 0;
      return MHD_YES;
    }
    const std::string_view verb(method);
    // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
      return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "text/plain; charset=utf-8");
    const std::string_view path(url);
    if (path == "/metrics")
      return respond(connection, MHD_HTTP_OK, prometheusText(*served.metrics, served.read()), kMetricsType);
    if (path == "/")
      return respond(connection, MHD_HTTP_OK, statusPage(*served.metrics, served.read()), kPageType, kPagePolicy);
    return respond(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
  } catch (...) {
    return MHD_NO;  // the library closes the connection
  }
}

}  // namespace

Result<std::unique_ptr<MetricsServer>> MetricsServer::listen(const HostPort& addr) {
  Result<Address> address = resolve(addr);
  if (!address) return std::unexpected(address.error());
  const int fd = socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("cannot listen on " + addressText(addr) + ": " + std::strerror(errno));
  const int on = 1;
  // A restart may bind while connections of the last run linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 wildcard address from also taking the port for IPv4.
  if (address->storage.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address->storage), address->size) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(fd);
    return fail("cannot listen on " + addressText(addr) + ": " + std::strerror(error));
  }
  return std::unique_ptr<MetricsServer>(new MetricsServer(fd, boundPort(fd)));
}

MetricsServer::~MetricsServer() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // also closes the listening socket
  if (fd_ >= 0) close(fd_);
}

Status MetricsServer::start(const Metrics& metrics, ReadingFunction read) {
  // Filled before the daemon starts, since its thread may call answer at once with the pointer to
  // this member.
  served_ = Served{&metrics, std::move(read)};
  daemon_ = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &answer, &served_,
                             MHD_OPTION_LISTEN_SOCKET, fd_, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
                             MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END);
  if (daemon_ == nullptr) return fail("cannot start the HTTP server on port " + std::to_string(port_));
  // Cleared only on success: after a failed start the destructor still closes the socket, and
  // after a good one it must not close it twice.
  fd_ = -1;  // the library's now
  return {};
}

}  // namespace collector

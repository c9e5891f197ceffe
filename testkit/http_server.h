// An HTTP/1.1 server inside the test process that plays the companion
// service and the public result sources.
//
// It listens on 127.0.0.1 on a port the kernel picks, answers every request
// through a handler (per path, or one for all paths), and records each
// request exactly as it arrived: method, target, path, raw query, header
// lines in order, body. A response is written exactly as configured, and
// can also misbehave on purpose: wait before answering, send interim 1xx
// responses first, close the connection without a reply, declare the
// full Content-Length and close after part of the body, or stream a body
// piece by piece (slowly, or without end) that is never held whole.
//
// Connections are persistent (HTTP/1.1) until the client or the response
// asks for "Connection: close". Each connection has a thread of its own;
// the destructor closes every connection and joins every thread, also in
// the middle of a delay.
//
// Typical use:
//   HttpServer server;
//   ASSERT_TRUE(server.start());
//   server.route("/page", HttpResponse{.status = 200, .body = "hello"});
//   ... fetch server.baseUrl() + "/page" ...
//   ASSERT_TRUE(server.waitForRequests(1, 5s));
//   EXPECT_EQ(server.requests()[0].query, "a=1");
//
// Thread safety: start() and the destructor belong to the thread that owns
// the server; every other method may be called from any thread while it
// runs. Handlers run on the connection threads, several at once when
// several connections are open, and must be safe for that.
// One mutex guards the routes and the recorded requests (never held while
// a handler runs), another the list of connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace collector::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;   // as written in the request line
  std::string path;     // the target up to "?"
  std::string query;    // the target after the first "?", undecoded; "" when none
  std::string version;  // "HTTP/1.1"
  HeaderLines headers;  // in order; names as sent, values without surrounding blanks
  std::string body;

  // The value of the first header called `name` (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason{};  // "" stands for the usual phrase of `status`
  // Written in this order, exactly as given. Content-Length is added only
  // when neither Content-Length nor Transfer-Encoding is among them.
  HeaderLines headers{};
  std::string body{};  // raw bytes, sent as they are
  // Waited before anything is written.
  std::chrono::milliseconds delay{0};
  // Interim responses ("HTTP/1.1 103 Early Hints") written before this one.
  std::vector<int> informational{};
  // Close the connection at once, without any reply.
  bool dropConnection = false;
  // Write the head (still declaring the whole body) and only this many body
  // bytes, wait holdBeforeClose, then close the connection.
  std::optional<size_t> closeAfterBodyBytes{};
  std::chrono::milliseconds holdBeforeClose{0};
  // After the head and `body`: the pieces this returns, written one after
  // another with streamPause before each, until it returns nothing, the
  // client goes away or the server stops; then the connection closes.
  // Content-Length is then never added: a test that wants chunked framing
  // declares Transfer-Encoding and returns the pieces in chunked form.
  std::function<std::optional<std::string>()> stream{};
  std::chrono::milliseconds streamPause{0};
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 on `port`, or on a free port when it is 0, and starts
  // accepting connections. A port that an earlier server of this process
  // used can be bound again at once (a peer that went down and came back).
  Status start(int port = 0);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string baseUrl() const;

  // The handler of every path that has no route of its own. Until one is
  // set, such requests get 404.
  void setHandler(HttpHandler handler);
  // The handler, or a fixed response, of one path (the target up to "?").
  void route(std::string path, HttpHandler handler);
  void route(std::string path, HttpResponse response);
  void clearRoutes();

  // Copies of the requests received so far, in the order they arrived.
  std::vector<HttpRequest> requests() const;
  // The TCP connections accepted so far.
  size_t connectionsAccepted() const { return accepted_.load(); }
  // Waits until at least `count` requests have arrived; false on timeout.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  void clearRequests();

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void acceptLoop();
  void reapFinishedConnections();
  void serve(int fd);
  // Reads one request from the connection; false when the connection ended
  // or was refused (refusal then holds the status to answer with).
  bool readRequest(int fd, std::string& buffer, HttpRequest& request, int& refusal);
  // Writes the response; false when the connection must close afterwards.
  bool answer(int fd, const HttpRequest& request, const HttpResponse& response);
  // Writes the pieces of response.stream until it ends.
  void writeStream(int fd, const HttpResponse& response);
  bool readMore(int fd, std::string& buffer);
  bool sendAll(int fd, std::string_view data);
  // Blocks until fd is ready for `events`; false once the server stops.
  bool waitReady(int fd, short events);
  // Sleeps; false once the server stops.
  bool pause(std::chrono::milliseconds duration);
  HttpHandler handlerFor(const std::string& path) const;

  std::atomic<size_t> accepted_{0};
  int listenFd_ = -1;
  int port_ = 0;
  int wakeRead_ = -1;  // becomes readable when the server stops
  int wakeWrite_ = -1;

  mutable Mutex mu_;
  mutable CondVar changed_;  // a request arrived, or stopping
  bool stopping_ GUARDED_BY(mu_) = false;
  HttpHandler fallback_ GUARDED_BY(mu_);
  std::map<std::string, HttpHandler> routes_ GUARDED_BY(mu_);
  std::vector<HttpRequest> requests_ GUARDED_BY(mu_);

  Mutex connectionsMu_;
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(connectionsMu_);
  std::thread acceptThread_;
};

// Compressed forms of `data` for tests that serve encoded bodies: a gzip
// member, a zlib stream, and a raw deflate stream.
std::string gzipBytes(std::string_view data);
std::string zlibBytes(std::string_view data);
std::string rawDeflateBytes(std::string_view data);

}  // namespace collector::testing

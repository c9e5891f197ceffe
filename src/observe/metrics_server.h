// The metrics endpoint and the status page over HTTP, served by GNU
// libmicrohttpd on a thread of its own:
//
//   GET /metrics  the Prometheus text exposition, version 0.0.4 (prometheus_text.h)
//   GET /         the status page (status_page.h)
//
// Thread safety: one owner calls listen, start and the destructor; requests
// are answered on the library's one thread.
// REQUIRES: the registry and the reading function given to start are safe
// for concurrent use and outlive the server.
//
// Any other path gets 404, any method but GET and HEAD 405. Only what the
// registry, the pools, the notice queue and /proc tell is served: no
// setting, password or key, and one address, that of the PostgreSQL
// server the pool reached last (so that a failover shows). Still, it is
// meant for a private interface. At most 8 connections are open at once
// and one idle for 10 s is closed, so a slow or stuck client costs little
// and never a thread.
//
// Two steps, so that start-up fails early: listen binds the address (a
// bad address or a port in use fails here, before anything else is made);
// start then serves a registry and a function that takes the readings the
// registry does not count. The destructor stops the library's thread,
// after the request in hand.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/host_port.h"
#include "observe/metrics.h"

struct MHD_Daemon;

namespace collector {

class MetricsServer {
 public:
  // Binds `addr` and listens. The host is an IPv4 or IPv6 literal, or a name
  // resolved now, once (its first IPv4 address, else its first IPv6 one).
  // Port 0 takes a free port (tests). The error says what failed.
  static Result<std::unique_ptr<MetricsServer>> listen(const HostPort& addr);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // What the registry does not count, read when a request asks.
  using ReadingFunction = std::function<Readings()>;
  // What the request handler reads; set once by start.
  struct Served {
    const Metrics* metrics = nullptr;
    ReadingFunction read;
  };

  // Starts answering requests about `metrics` and `read`. Called once.
  Status start(const Metrics& metrics, ReadingFunction read);

  // The port listened on.
  int port() const { return port_; }

 private:
  MetricsServer(int fd, int port) : fd_(fd), port_(port) {}

  int fd_;  // the listening socket until the library takes it over; -1 after
  int port_;
  MHD_Daemon* daemon_ = nullptr;

  Served served_;
};

}  // namespace collector

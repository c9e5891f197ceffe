// The metrics endpoint and the status page over HTTP, served by GNU
// libmicrohttpd on a thread of its own:
//
//   GET /metrics  the Prometheus text exposition, version 0.0.4 (metrics.h)
//   GET /         the status page (status_page.h)
//
// Any other path gets 404, any method but GET and HEAD 405. Only what the
// registry, the pools, the notice queue and /proc tell is served: no
// setting, address, password or key. Still, it is meant for a private
// interface. At most 8 connections are open at once and one idle for 10 s
// is closed, so a slow or stuck client costs little and never a thread.
//
// Two steps, so that start-up fails early: listen binds the address (a
// bad address or a port in use fails here, before anything else is made);
// start then serves a Runtime, which must outlive the server.
//
// Thread safety: one owner calls listen, start and the destructor. Requests
// are answered on the library's one thread, which reads only objects of the
// Runtime that are safe for concurrent use. The destructor stops that
// thread, after the request in hand.
#pragma once

#include <memory>

#include "error.h"
#include "metrics.h"
#include "settings.h"

struct MHD_Daemon;

namespace collector {

struct Runtime;

class MetricsServer {
 public:
  // Binds `addr` and listens. The host is an IPv4 or IPv6 literal, or a name
  // resolved now, once (its first IPv4 address, else its first IPv6 one).
  // Port 0 takes a free port (tests). The error says what failed.
  static Result<std::unique_ptr<MetricsServer>> listen(const HostPort& addr);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Starts answering requests about `rt`. Called once.
  Status start(const Runtime& rt);

  // The port listened on.
  int port() const { return port_; }

 private:
  MetricsServer(int fd, int port) : fd_(fd), port_(port) {}

  int fd_;  // the listening socket until the library takes it over; -1 after
  int port_;
  MHD_Daemon* daemon_ = nullptr;
};

// What the registry does not count but the endpoint reads from `rt` when
// asked: the pools, the notice queue, the tasks and the process.
Readings readingsOf(const Runtime& rt);

}  // namespace collector

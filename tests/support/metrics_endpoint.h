// A test Runtime with the metrics endpoint served on a free loopback port,
// and a plain GET of it.
//
// Thread safety: build and destroy on the test's thread; get may be called
// from any thread.
#pragma once

#include <memory>
#include <string>

#include "collect/runtime.h"
#include "observe/metrics_server.h"
#include "support/test_runtime.h"

namespace collector::testing {

struct ServedRuntime {
  std::unique_ptr<Runtime> rt;
  int port = 0;
  std::unique_ptr<MetricsServer> server;  // serves rt; last, so it stops first
};

// makeTestRuntime(options), served on 127.0.0.1 at a port the kernel picks;
// port 0 when the server could not start.
ServedRuntime serveMetrics(const TestRuntimeOptions& options = {});

struct HttpGot {
  long status = 0;
  std::string contentType;
  std::string body;
};

// GET http://127.0.0.1:<port><path>, as a scraper or a browser would.
// Status 0 and the error as the body when no reply came.
HttpGot httpGet(int port, const std::string& path);

}  // namespace collector::testing

/*
 * Puts a test runtime behind a metrics server on loopback and fetches pages from it, reporting
 * failure through the returned values instead of ending the test.
 */
#include "support/metrics_endpoint.h"

#include "clients/fetch.h"
#include "observe/metrics_server.h"

namespace collector::testing {

ServedRuntime serveMetrics(const TestRuntimeOptions& options) {
  ServedRuntime served{makeTestRuntime(options), 0, nullptr};
  Result<std::unique_ptr<MetricsServer>> server = MetricsServer::listen({"127.0.0.1", 0});
  // The callback keeps this raw pointer. It stays valid because moving ServedRuntime moves the
  // unique_ptr and leaves the Runtime where it is.
  const Runtime* rt = served.rt.get();
  if (!server || !(*server)->start(*rt->metrics, [rt] { return readingsOf(*rt); })) return served;
  served.port = (*server)->port();
  served.server = std::move(*server);
  return served;
}

HttpGot httpGet(int port, const std::string& path) {
  Result<Reply> reply = fetchPage("http://127.0.0.1:" + std::to_string(port) + path);
  if (!reply) return HttpGot{0, "", reply.error().message};
  HttpGot got{reply->status(), "", reply->readAll().bytes};
  for (const auto& [name, value] : reply->headers())
    if (name == "Content-Type") got.contentType = value;
  return got;
}

}  // namespace collector::testing

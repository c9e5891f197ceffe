#include "support/metrics_endpoint.h"

#include "fetch.h"
#include "metrics_server.h"

namespace collector::testing {

ServedRuntime serveMetrics(const TestRuntimeOptions& options) {
  ServedRuntime served{makeTestRuntime(options), 0};
  Result<std::unique_ptr<MetricsServer>> server = MetricsServer::listen({"127.0.0.1", 0});
  if (!server || !(*server)->start(*served.rt)) return served;
  served.port = (*server)->port();
  served.rt->metricsServer = std::move(*server);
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

// Status decoding: the companion's status reply and the portal's award
// reply, decoded into their records, in replies per second, against the
// JSON library alone checking the same bytes (nlohmann::json::accept, no
// document built). No target: the figure shows how close the one JSON
// decoder of json_record.h comes to the parser it drives.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "collect/status_query.h"
#include "ratio.h"
#include "samples.h"
#include "sources/adapters.h"

namespace collector::bench {
namespace {

template <class Decode>
void registerCase(const std::string& name, std::string reply, Decode decode) {
  auto body = std::make_shared<const std::string>(std::move(reply));
  registerPair(
      "status", name, Figure::kItemsPerSecond, 0,
      [body, decode](benchmark::State& state) {
        if (!decode(*body)) {
          state.SkipWithError("the reply does not decode");
          return;
        }
        for (auto _ : state) benchmark::DoNotOptimize(decode(*body));
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
      },
      [body](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::accept(*body));
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
      });
}

}  // namespace
}  // namespace collector::bench

int main(int argc, char** argv) {
  using namespace collector;
  const std::string status = bench::statusReplyText();
  const std::string portal = bench::portalReplyText();
  bench::registerCase("status-reply/" + std::to_string(status.size()) + "B", status,
                      [](const std::string& body) { return decodeGameStatus(body); });
  bench::registerCase("portal-reply/" + std::to_string(portal.size()) + "B", portal,
                      [](const std::string& body) { return decodePortalReply(body); });
  return bench::runAll(argc, argv);
}

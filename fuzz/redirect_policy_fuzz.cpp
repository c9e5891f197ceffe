// Fuzz target: where a redirect may lead (redirect_policy.h).
//
// Input: one byte choosing the kind of the address the fetch's first
// request went to, then the redirect's target, any bytes; the same bytes
// are also judged as the address a follow-up connects to.
// Holds, with the companion at 127.0.0.1:8080:
//  - a target followed by its text is http or https;
//  - a target followed whose host is a numeric address is public or of
//    the first request's kind, and never loopback with port 8080;
//  - an address a follow-up may connect to is numeric, public or of the
//    first request's kind, and never loopback with port 8080.

#include <string>

#include "clients/redirect_policy.h"
#include "fuzz_check.h"

namespace collector::fuzz {
namespace {

constexpr AddressKind kKinds[] = {AddressKind::kPublic, AddressKind::kLoopback, AddressKind::kLinkLocal,
                                  AddressKind::kPrivate};

bool allowedKind(AddressKind kind, AddressKind origin) { return kind == AddressKind::kPublic || kind == origin; }

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  using namespace collector::fuzz;
  if (size == 0) return 0;
  const AddressKind origin = kKinds[data[0] % 4];
  const std::string target(bytesOf(data + 1, size - 1));
  const RedirectPolicy policy{{{"127.0.0.1", 8080}}};

  if (!refuseRedirectTarget(target, origin, policy)) {
    const std::optional<HostPort> endpoint = urlEndpoint(target);
    FUZZ_CHECK(endpoint);
    if (const std::optional<AddressKind> kind = addressKind(endpoint->host)) {
      FUZZ_CHECK(allowedKind(*kind, origin));
      FUZZ_CHECK(!(*kind == AddressKind::kLoopback && endpoint->port == 8080));
    }
  }

  const std::vector<ProtectedAddresses> protectedAddresses{{{"127.0.0.1"}, 8080}};
  for (int port : {80, 8080}) {
    if (refuseRedirectAddress(target, port, origin, protectedAddresses)) continue;
    const std::optional<AddressKind> kind = addressKind(target);
    FUZZ_CHECK(kind);
    FUZZ_CHECK(allowedKind(*kind, origin));
    FUZZ_CHECK(!(*kind == AddressKind::kLoopback && port == 8080));
  }
  return 0;
}

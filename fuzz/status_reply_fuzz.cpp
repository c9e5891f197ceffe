// Fuzz target: the companion's status reply (decodeOpenInfo, ready.h).
//
// Input: the reply body, any bytes.
// Holds: a reply that does not decode says why; a decoded reply's texts
// are valid UTF-8; written back as JSON, it decodes to the same six fields.

#include <nlohmann/json.hpp>

#include <string>

#include "fuzz_check.h"
#include "match.h"
#include "ready.h"

namespace collector::fuzz {
namespace {

std::string encode(const OpenInfo& info) {
  const nlohmann::json reply = {
      {"type", info.Type},
      {"last_period", info.Last_period},
      {"last_open", info.Last_open},
      {"current_period", info.Current_period},
      {"current_period_status", info.Current_period_status},
      {"timeleft", info.Timeleft},
  };
  try {
    return reply.dump();  // throws on a text that is not UTF-8
  } catch (const nlohmann::json::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    FUZZ_CHECK(!"a decoded reply writes back as JSON");
  }
  return "";
}

bool sameFields(const OpenInfo& a, const OpenInfo& b) {
  return a.Type == b.Type && a.Last_period == b.Last_period && a.Last_open == b.Last_open &&
         a.Current_period == b.Current_period && a.Current_period_status == b.Current_period_status &&
         a.Timeleft == b.Timeleft;
}

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  const Result<OpenInfo> info = decodeOpenInfo(fuzz::bytesOf(data, size));
  if (!info) {
    FUZZ_CHECK(!info.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(isValidUtf8(info->Last_open));
  FUZZ_CHECK(isValidUtf8(info->Current_period_status));
  const Result<OpenInfo> again = decodeOpenInfo(fuzz::encode(*info));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(fuzz::sameFields(*info, *again));
  return 0;
}

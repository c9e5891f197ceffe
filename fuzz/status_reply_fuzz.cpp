// Fuzz target: the companion's status reply (decodeGameStatus, status_query.h).
//
// Input: the reply body, any bytes.
// Holds: a reply that does not decode says why; a decoded reply's texts
// are valid UTF-8; written back as JSON, it decodes to the same six fields.

#include <nlohmann/json.hpp>

#include <string>

#include "base/match.h"
#include "collect/status_query.h"
#include "fuzz_check.h"

namespace collector::fuzz {
namespace {

std::string encode(const GameStatus& info) {
  const nlohmann::json reply = {
      {"type", info.game},
      {"last_period", info.lastPeriod},
      {"last_open", info.lastOpen},
      {"current_period", info.currentPeriod},
      {"current_period_status", info.currentPeriodStatus},
      {"timeleft", info.timeLeft},
  };
  try {
    return reply.dump();  // throws on a text that is not UTF-8
  } catch (const nlohmann::json::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    FUZZ_CHECK(!"a decoded reply writes back as JSON");
  }
  return "";
}

bool sameFields(const GameStatus& a, const GameStatus& b) {
  return a.game == b.game && a.lastPeriod == b.lastPeriod && a.lastOpen == b.lastOpen &&
         a.currentPeriod == b.currentPeriod && a.currentPeriodStatus == b.currentPeriodStatus &&
         a.timeLeft == b.timeLeft;
}

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  const Result<GameStatus> info = decodeGameStatus(fuzz::bytesOf(data, size));
  if (!info) {
    FUZZ_CHECK(!info.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(isValidUtf8(info->lastOpen));
  FUZZ_CHECK(isValidUtf8(info->currentPeriodStatus));
  const Result<GameStatus> again = decodeGameStatus(fuzz::encode(*info));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(fuzz::sameFields(*info, *again));
  return 0;
}

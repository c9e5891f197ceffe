// Fuzz target: the portal's award reply (decodePortalReply, adapters.h).
//
// Input: the reply body, any bytes.
// Holds: a reply that does not decode says why; at most the first entry
// is kept; every decoded text is valid UTF-8; written back as JSON, the
// reply decodes to the same status and entry.

#include <nlohmann/json.hpp>

#include <string>

#include "base/match.h"
#include "fuzz_check.h"
#include "sources/adapters.h"

namespace collector::fuzz {
namespace {

// Every text field of an entry, with the key it is written under.
template <class Entry, class Visit>
void eachField(Entry& entry, Visit visit) {
  visit("DaXiaoBi", entry.DaXiaoBi);
  visit("FirstXt", entry.FirstXt);
  visit("GeWei", entry.GeWei);
  visit("Hezhi", entry.Hezhi);
  visit("HouSan", entry.HouSan);
  visit("JiOuBi", entry.JiOuBi);
  visit("Period", entry.Period);
  visit("SecondXt", entry.SecondXt);
  visit("ShiWei", entry.ShiWei);
  visit("WinningNumber", entry.WinningNumber);
  visit("XingTai", entry.XingTai);
}

std::string encode(const PortalReply& reply) {
  nlohmann::json list = nlohmann::json::array();
  for (const PortalEntry& entry : reply.AwardNumberInfoList) {
    nlohmann::json fields = nlohmann::json::object();
    eachField(entry, [&](const char* key, const std::string& value) { fields[key] = value; });
    list.push_back(std::move(fields));
  }
  const nlohmann::json body = {{"awardNumberInfoList", list}, {"status", reply.Status}};
  try {
    return body.dump();  // throws on a text that is not UTF-8
  } catch (const nlohmann::json::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    FUZZ_CHECK(!"a decoded reply writes back as JSON");
  }
  return "";
}

bool sameReply(const PortalReply& a, const PortalReply& b) {
  if (a.Status != b.Status || a.AwardNumberInfoList.size() != b.AwardNumberInfoList.size()) return false;
  for (size_t i = 0; i < a.AwardNumberInfoList.size(); ++i) {
    std::vector<std::string> left, right;
    eachField(a.AwardNumberInfoList[i], [&](const char*, const std::string& value) { left.push_back(value); });
    eachField(b.AwardNumberInfoList[i], [&](const char*, const std::string& value) { right.push_back(value); });
    if (left != right) return false;
  }
  return true;
}

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  const Result<PortalReply> reply = decodePortalReply(fuzz::bytesOf(data, size));
  if (!reply) {
    FUZZ_CHECK(!reply.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(reply->AwardNumberInfoList.size() <= 1);
  FUZZ_CHECK(isValidUtf8(reply->Status));
  for (const PortalEntry& entry : reply->AwardNumberInfoList) {
    fuzz::eachField(entry, [](const char*, const std::string& value) { FUZZ_CHECK(isValidUtf8(value)); });
  }
  const Result<PortalReply> again = decodePortalReply(fuzz::encode(*reply));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(fuzz::sameReply(*reply, *again));
  return 0;
}

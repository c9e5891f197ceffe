// Status query and dispatch: asks the companion about one game and starts
// the game's source adapters when its last draw has no result yet and no
// cached result either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "models.h"
#include "runtime.h"

namespace collector {

// Decodes the companion's status reply. The body must be exactly one JSON
// value with nothing but white space around it: an object (keys matched to
// the fields exactly first, then regardless of letter case; other keys
// ignored; null and missing keys leave zero) or null. Integer fields take
// only JSON integers within the signed 64-bit range, text fields only JSON
// strings; any other value in any field fails the whole reply.
Result<OpenInfo> decodeOpenInfo(std::string_view body);

// A status task: fetches rt.settings.getOpenDataApiUrl + gameId, decodes
// it and calls checkIsGot when last_open is empty. Prints "getCron()43:",
// "getCron()50:" or "getCron()61:" with the error when a step fails.
void getCron(const Runtime& rt, const std::string& gameId);

// The adapters started for a game type, in the order they are started:
// 1 → cqssc_portal, cqssc_official; 4 → tjssc_stats; 7 → xzssc_official;
// 9 → pk10_official; any other type → none.
struct AdapterStart {
  const char* name;
  Adapter adapter;
};
std::vector<AdapterStart> adaptersFor(int64_t type, const AdapterTable& table);

// Ends silently when "Client_<Type>_<Last_period>" exists in Redis (a
// failed query counts as absent); otherwise starts the adapters of the
// reply's Type as tasks of their own, all given one shared period text,
// or prints "checkIsGot():default" for a Type without adapters.
void checkIsGot(const Runtime& rt, const OpenInfo& info, const std::string& period);

}  // namespace collector

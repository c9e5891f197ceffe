// Status query and dispatch: asks the companion about one game and starts
// the game's sources when its last draw has no result yet and no cached
// result either.
//
// Thread safety: any number of status tasks may run at once; they share
// only the Runtime's thread-safe objects.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "models.h"
#include "runtime.h"

namespace collector {

// The game ids that every tick asks about, in the order their status
// tasks start.
inline constexpr const char* kGamesPolled[] = {"1", "7", "9", "4"};

// Decodes the companion's status reply under the rules of json_record.h:
// an object or null; integer fields take only JSON integers within the
// signed 64-bit range, text fields only JSON strings; any other value in
// any of the six fields fails the whole reply.
Result<OpenInfo> decodeOpenInfo(std::string_view body);

// A status task: fetches rt.settings.getOpenDataApiUrl + gameId, decodes
// it and calls checkIsGot when last_open is empty. Prints "getCron()43:",
// "getCron()50:" or "getCron()61:" with the error when a step fails.
void getCron(const Runtime& rt, const std::string& gameId);

// Ends silently when "Client_<Type>_<Last_period>" exists in Redis (a
// failed query counts as absent); otherwise starts the sources of the
// reply's Type (rt.sources, in table order) as tasks of their own, all
// given one shared period text, or prints "checkIsGot():default" for a
// Type without sources.
void checkIsGot(const Runtime& rt, const OpenInfo& info, const std::string& period);

}  // namespace collector

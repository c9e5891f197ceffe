// Ingestion: the one door through which adapters hand over a draw.
#pragma once

#include <chrono>
#include <string>

#include "models.h"
#include "runtime.h"

namespace collector {

// A lock held by someone else without a break for a polling period, and
// for at least this long, is given up: a key set without an expiry would
// otherwise keep every run for that draw waiting for ever.
inline constexpr std::chrono::seconds kLockHeldGiveUpFloor{10};

// Stores `record` at most once under the ingest lock "caiji_<Type>_<issue>"
// and a transaction (select, then insert when no row exists). When this
// call inserted and committed the row it prints the source line (when `src`
// is not empty) and calls done. The lock is released as the last action on
// every way out. A lock command that fails for a polling period, or a lock
// held elsewhere for a polling period (and kLockHeldGiveUpFloor), ends the
// call with one give-up line and nothing stored. Runs to its end in the
// caller's task.
void dataIn(const Runtime& rt, data record, const std::string& src, const std::string& issue);

}  // namespace collector

// Ingestion: the one door through which adapters hand over a draw.
#pragma once

#include <string>

#include "models.h"
#include "runtime.h"

namespace collector {

// Stores `record` at most once under the ingest lock "caiji_<Type>_<issue>"
// and a transaction (select, then insert when no row exists). When this
// call inserted and committed the row it prints the source line (when `src`
// is not empty) and calls done. The lock is released as the last action on
// every way out. Runs to its end in the caller's task.
void dataIn(const Runtime& rt, data record, const std::string& src, const std::string& issue);

}  // namespace collector

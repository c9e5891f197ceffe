// The registry of the status page's tests: a fresh draw of game 1, a draw
// of game 9 two hours old, nothing for games 4 and 7, and a hostile error
// text from a source.
//
// Thread safety: call before the registry is shared.
#pragma once

#include <cstdint>
#include <string>

#include "observe/metrics.h"

namespace collector::testing {

// Markup and script that a page or a server could put into an error text.
extern const std::string kHostileText;

// Unix seconds now.
int64_t nowSeconds();

// Counts the example into `metrics` as of `now` (unix seconds).
void fillStatusExample(Metrics& metrics, int64_t now);

}  // namespace collector::testing

// The status page: one small HTML document, readable at a glance, with no
// scripts and no outside assets (inline style only). Every text on it is
// HTML-escaped: error texts come from peers and pages.
//
// Thread safety: pure functions of their arguments (the registry is read
// through its thread-safe methods).
//
// Its sections: the games (last draw, when, which source, age, healthy or
// stale), the companion, the last day of draws per game, the sources'
// fetch counts, refused results and recent error texts, the draws whose
// sources differed, the evidence rows kept, the notice queue and the
// process; docs/deploying.md ("Watching it") says what each shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "observe/metrics.h"

namespace collector {

// The page at `readings.now`.
std::string statusPage(const Metrics& metrics, const Readings& readings);

// `text` with &, <, >, " and ' written as character references.
std::string htmlEscape(std::string_view text);

// A span of seconds for people: "42 s", "3 min 12 s", "5 h 7 min", "2 d 3 h".
std::string ageText(int64_t seconds);

}  // namespace collector

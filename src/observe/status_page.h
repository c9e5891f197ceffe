// The status page: one small HTML document, readable at a glance, with no
// scripts and no outside assets (inline style only): a table of the games
// (last draw, when, which source, age, healthy or stale), the sources'
// fetch counts, refused results and recent error texts, the draws whose
// sources differed, the notice queue and the process.
// Every text on it is HTML-escaped: error texts come from peers and pages.
//
// Thread safety: pure functions of their arguments (the registry is read
// through its thread-safe methods).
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

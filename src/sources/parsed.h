// What reading a source's page gives, and the small checks every adapter
// shares: the draw check, blank numbers, commas between numbers.
//
// Thread safety: values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/journal.h"

namespace collector {

// Why a page gave no draw to hand over. Never printed: the metrics count
// it by source, so that a page whose layout changed (no match) stands out
// from a page that simply shows another draw (not out yet).
enum class Miss {
  kNoMatch,      // the page holds nothing that reads as a draw
  kOtherDraw,    // the page shows a draw, but not the expected one
  kDecodeError,  // the page is not in the form the source writes
};

// The page does not show the expected draw (yet): the run ends silently.
struct NoDraw {
  Miss why = Miss::kNoMatch;
};

// The draw an adapter found for the expected period.
struct Found {
  std::string numbers;   // Data: the drawn numbers, one space between two
  int64_t issue = 0;     // Issue: the draw number
  std::string lockText;  // handed to the ingest as its lock text
};

// The page holds no result at all and the adapter says so in one line.
struct Line {
  std::string text;
  Miss why = Miss::kNoMatch;
  LinePriority priority = LinePriority::kWarning;  // its priority in the journal
};

// What reading a page gave: exactly one of the three.
using Parsed = std::variant<NoDraw, Found, Line>;

// The draw check: the draw number text the source shows must equal the
// period text byte for byte ("0123" is not "123").
inline bool sameDraw(std::string_view shown, std::string_view period) { return shown == period; }

// Whether `text` is empty or only white space: no drawn numbers.
bool isBlank(std::string_view text);

// `text` with every "," replaced by " ".
std::string commasToSpaces(std::string_view text);

}  // namespace collector

// The adapter frame: one run of a source adapter, from its URL to the
// hand-over of a new draw record to ingestion. Every source runs the same
// steps; what differs (host, path, query, reading of the page) is a row of
// the source table (sources.h).
//
//   runSource: URL -> fetch (tag line when it fails) -> read the body ->
//              parse (pure) -> print the parsed line, or build a record and
//              call dataIn, or end silently. A draw found without numbers
//              ends silently too: it is not a result yet.
//
// Thread safety: free functions without shared state; any number of runs
// may go on at once, also of the same source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace collector {

struct Runtime;
struct Source;

// The period text shared, read-only, by the adapters of one dispatch.
using Period = std::shared_ptr<const std::string>;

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
  std::string lockText;  // handed to dataIn as `issue`
};

// The page holds no result at all and the adapter says so in one line.
struct Line {
  std::string text;
  Miss why = Miss::kNoMatch;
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

// "http://" + host (a "host[:port]" setting) + path, and "?" + query when
// the query is not empty.
std::string sourceUrl(std::string_view host, std::string_view path, std::string_view query);

// One run of `source` for the draw `period` of game `gameType`, as a task
// body: prints only the source's own lines and never throws.
void runSource(const Runtime& rt, const Source& source, int64_t gameType, const Period& period);

}  // namespace collector

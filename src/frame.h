// What the five source adapters share: the source URL, the fetch with the
// adapter's tag line when it fails, the body read, the byte-for-byte draw
// check, and the hand-over of a new draw record to ingestion.
//
// An adapter run is: body = fetchBody(...); parsed = parseX(body, period);
// handOver(...). The parse step is pure, so each adapter's reading of its
// page can be checked without a network.
//
// Thread safety: free functions without shared state; any number of
// adapter runs may use them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime.h"

namespace collector {

// The draw an adapter found for the expected period.
struct Found {
  std::string numbers;   // Data: the drawn numbers, one space between two
  int64_t issue = 0;     // Issue: the draw number
  std::string lockText;  // handed to dataIn as `issue`
};

// What reading a page gave: a draw to hand over, or a line to print (one
// operand), or neither when the run ends silently. At most one is set.
struct Parsed {
  std::optional<Found> found;
  std::optional<std::string> line;

  static Parsed silent() { return {}; }
  static Parsed draw(Found found) { return {std::move(found), std::nullopt}; }
  static Parsed say(std::string line) { return {std::nullopt, std::move(line)}; }
};

// "http://" + host (a "host[:port]" setting) + path and query.
std::string sourceUrl(std::string_view host, std::string_view pathAndQuery);

// Fetches `url` once through fetchPage and reads the whole body. When the
// fetch fails, prints the line "<tag> <error>" and returns nothing. An
// error while reading the body is not reported: the bytes read so far are
// the body.
std::optional<std::string> fetchBody(const Runtime& rt, const std::string& url, std::string_view tag);

// The draw check: the draw number text the source shows must equal the
// period text byte for byte ("0123" is not "123").
inline bool sameDraw(std::string_view shown, std::string_view period) { return shown == period; }

// `text` with every "," replaced by " ".
std::string commasToSpaces(std::string_view text);

// Ends the run: prints the parsed line, or builds a new record (Id 0,
// Type = gameType, Time = now, Data and Issue as found) and calls dataIn
// with `label` as the source and the found lock text, or does nothing.
void handOver(const Runtime& rt, int64_t gameType, const std::string& label, Parsed parsed);

}  // namespace collector

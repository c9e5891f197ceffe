// The source table: one row per public result source, saying everything
// that differs between sources. The status query's dispatch, the source
// run, start-up's reading of the host settings and the local sandbox all
// read it, so adding a source is one row here plus its query builder and
// parse function in the game's file (adapters.h).
//
// Thread safety: rows are immutable values; sourceTable() is built once
// and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console_tags.h"
#include "base/error.h"
#include "sources/parsed.h"

namespace collector {

// The query text that a run sends for the expected period ("" for none).
// Called once per run, before the fetch.
using QueryBuilder = std::function<std::string(std::string_view period)>;

// Reads a page: the draw of the expected period, a line to print, or
// nothing. Pure: the same body and period give the same outcome.
using PageParser = std::function<Parsed(std::string_view body, std::string_view period)>;

struct Source {
  int64_t gameType = 0;          // the game whose draws it shows
  std::string_view label;        // the adapter's name; printed after "来源：" once it stored a draw
  ConsoleTag fetchTag;           // printed before the error of a failed fetch
  std::string_view hostSetting;  // the environment variable naming its host[:port]
  std::string_view path;         // the path of its page
  QueryBuilder query;
  PageParser parse;
  // What stands between two numbers of the text that `parse` hands over:
  // a result is refused unless it is exactly its game's numbers with this
  // between them (result_shape.h).
  std::string_view separator;
};

// The shipped sources, in the order they are started for a pending draw:
// cqssc_portal, cqssc_official (game 1), tjssc_stats (4), xzssc_official
// (7), pk10_official (9).
const std::vector<Source>& sourceTable();

// The rows of `table` that collect game `type`, in table order.
std::vector<const Source*> sourcesFor(int64_t type, const std::vector<Source>& table);

}  // namespace collector

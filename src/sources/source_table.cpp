#include "sources/source_table.h"

#include "base/clock.h"
#include "base/text.h"
#include "sources/adapters.h"

namespace collector {

// The queries are written as the sites expect them before the page fetch
// rewrites them (sorted by key, form-encoded).
const std::vector<Source>& sourceTable() {
  static const std::vector<Source> table = {
      {.gameType = 1,
       .label = "cqssc_portal",
       .fetchTag = tag::kPortalFetchFailed,
       .hostSetting = "COLLECTOR_SOURCE_CQSSC_PORTAL",
       .path = "/award/getAwardNumberInfo.html",
       .query = [](std::string_view period) { return cqsscPortalQuery(unixNanosNow(), period); },
       .parse = parseCqsscPortal,
       // The portal's WinningNumber, handed over as it came.
       .separator = ","},
      {.gameType = 1,
       .label = "cqssc_official",
       .fetchTag = tag::kOfficialFetchFailed,
       .hostSetting = "COLLECTOR_SOURCE_CQSSC_OFFICIAL",
       .path = "/Game/GetNum.aspx",
       .query =
           [](std::string_view) {
             return std::string("iType=3&time=Mon%20Aug%2007%202017%2001:49:30%20GMT+0800%20(HKT)");
           },
       .parse = parseCqsscOfficial,
       .separator = " "},  // the page's commas made spaces
      {.gameType = 4,
       .label = "tjssc_stats",
       .fetchTag = tag::kTjsscFetchFailed,
       .hostSetting = "COLLECTOR_SOURCE_TJSSC_STATS",
       .path = "/",
       .query = [](std::string_view) { return std::string("op=jb3&num=30"); },
       .parse = parseTjsscStats,
       .separator = " "},  // the page's commas made spaces
      {.gameType = 7,
       .label = "xzssc_official",
       .fetchTag = tag::kOfficialFetchFailed,
       .hostSetting = "COLLECTOR_SOURCE_XZSSC_OFFICIAL",
       .path = "/game/sscOpenDetail",
       .query = xzsscOfficialQuery,
       .parse = parseXzsscOfficial,
       .separator = " "},  // as the page writes them
      {.gameType = 9,
       .label = "pk10_official",
       .fetchTag = tag::kPk10FetchFailed,
       .hostSetting = "COLLECTOR_SOURCE_PK10_OFFICIAL",
       .path = "/",
       .query = [](std::string_view) { return std::string(); },
       .parse = parsePk10Official,
       .separator = " "},  // the ten pairs joined
  };
  return table;
}

// A type without rows gives an empty vector; for type 1 the shipped table gives two pointers,
// cqssc_portal first.
std::vector<const Source*> sourcesFor(int64_t type, const std::vector<Source>& table) {
  std::vector<const Source*> rows;
  for (const Source& source : table) {
    if (source.gameType == type) rows.push_back(&source);
  }
  return rows;
}

}  // namespace collector

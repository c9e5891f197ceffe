// What each source adapter does on its own: the query it sends when that
// depends on the period or the clock, and the pure reading of its page.
// Everything else about a source is its row in the source table
// (source_table.h), and the steps around the parse are the source run's
// (collect/source_run.h).
//
// A parse function takes the page body and the period text and gives
// NoDraw (the page does not show the expected draw: silent), Found (the
// draw to hand over, with its lock text) or Line (one line to print).
// NoDraw and Line say why (Miss): another draw, no match, or a page that
// does not decode.
//
// Thread safety: everything here may run in any number of tasks at once;
// the compiled patterns are shared read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sources/parsed.h"

namespace collector {

// ---- Chongqing (cqssc.cpp): the operator's draw list and the portal's
// award service. Both lock on the draw number, so their runs for one draw
// meet on one ingest lock.

// One entry of the portal's award list. Only Period and WinningNumber are
// used; the rest are decoded (and so must be texts) but never read.
struct PortalEntry {
  std::string DaXiaoBi, FirstXt, GeWei, Hezhi, HouSan, JiOuBi, Period, SecondXt, ShiWei, WinningNumber, XingTai;
};

// The portal's award reply. Only the first entry of the list is ever read,
// so only the first is kept; every entry is still checked.
struct PortalReply {
  std::vector<PortalEntry> AwardNumberInfoList;
  std::string Status;
};

// Decodes the portal's reply under the rules of json_record.h.
Result<PortalReply> decodePortalReply(std::string_view body);

// "gameEn=ssc&cache=<cacheNanos>&period=<period>".
std::string cqsscPortalQuery(int64_t cacheNanos, std::string_view period);

Parsed parseCqsscOfficial(std::string_view body, std::string_view period);
Parsed parseCqsscPortal(std::string_view body, std::string_view period);

// ---- Tianjin (tjssc.cpp): the statistics page, newest row last; locks on
// the numbers text.
Parsed parseTjsscStats(std::string_view body, std::string_view period);

// ---- Xinjiang (xzssc.cpp): the operator's page of one draw; locks on the
// numbers text.

// The period as the Xinjiang site writes it: a nine-character period whose
// seventh character is "0" loses that character (170807042 -> 17080742);
// any other period is unchanged.
std::string xzsscSiteForm(std::string_view period);
// "gameId=7&lotteryIssue=20<site form>".
std::string xzsscOfficialQuery(std::string_view period);
Parsed parseXzsscOfficial(std::string_view body, std::string_view period);

// ---- Beijing PK10 (pk10.cpp): the operator's home page, searched from
// byte 21,000 on; locks on the numbers text.
Parsed parsePk10Official(std::string_view body, std::string_view period);

}  // namespace collector

// The replies the sandbox serves, built from a game's draws: the
// companion's status reply, and each public source's page in the form its
// real site uses and its collector adapter reads.
//
//   source            page                                   bytes  sent as
//   cqssc_official    draw list, newest first                GBK    plain
//   cqssc_portal      award JSON, the asked draw first       UTF-8  gzip
//   tjssc_stats       stats table, newest row last           GBK    gzip
//   xzssc_official    detail page of the asked draw          UTF-8  plain
//   pk10_official     home page over 21,000 bytes, the       GBK    gzip
//                     current draw's block in its tail
//
// Thread safety: pure functions; any number of threads may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "schedule.h"

namespace collector::sandbox {

struct Page {
  int status = 200;
  std::string contentType;
  std::string body;
  bool gzip = false;  // compressed for a client that accepts gzip
};

// The PK10 home page puts its draw block at least this far into the page.
inline constexpr size_t kPk10BlockOffset = 21600;

// The companion's status reply (GameStatus) for a game whose last draw is
// `last`: last_open is empty until the draw's notice has arrived, then its
// numbers; current_period is the next draw, timeleft the seconds until it.
std::string statusReply(int64_t type, const Draw& last, int64_t currentIssue, int64_t secondsLeft);

// `newestFirst`: the published draws to list, the newest first.
Page cqsscOfficialPage(const std::vector<const Draw*>& newestFirst);
// `entries`: the award list, in order.
Page cqsscPortalReply(const std::vector<const Draw*>& entries);
// `oldestFirst`: the rows, the newest last.
Page tjsscStatsPage(const std::vector<const Draw*>& oldestFirst);
// `draw`: the published draw the site knows by `lotteryIssue`, or null.
Page xzsscDetailPage(const Draw* draw, std::string_view lotteryIssue);
// `newest`: the newest published draw.
Page pk10HomePage(const Draw& newest);
Page notFoundPage();

// A published draw of game 4 numbered `issue`, whose numbers are the last
// five digits of that number: consecutive draws differ, and so do their
// ingest locks, for runs that report a new draw at every status query.
Draw countingDraw(int64_t issue);

// How the Xinjiang site names a draw: "20", then the draw number with its
// seventh character dropped when that is "0" (250615042 -> 2025061542).
std::string xzsscLotteryIssue(int64_t issue);

// `text` (UTF-8) in GBK; an error when the system has no GBK converter or
// the text has a character GBK lacks.
Result<std::string> utf8ToGbk(std::string_view text);

}  // namespace collector::sandbox

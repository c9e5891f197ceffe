// Tianjin shishicai (game 4): the results page of a lottery statistics
// site, newest row last. Hands over with the numbers text as lock text.

#include <string>
#include <vector>

#include "adapters.h"
#include "match.h"
#include "models.h"

namespace collector {

namespace {

constexpr std::string_view kLabel = "tjssc_stats";
constexpr std::string_view kFetchTag = "tjssc_stats 21:";
constexpr std::string_view kPathAndQuery = "/?op=jb3&num=30";
constexpr std::string_view kPattern = R"re((20)([0-9]{9})(</td>)([\S\s]+?)(<td>)([,0-9]{9})(</td>))re";

}  // namespace

std::string tjsscStatsUrl(std::string_view host) { return sourceUrl(host, kPathAndQuery); }

Parsed parseTjsscStats(std::string_view body, std::string_view period) {
  static const Pattern pattern(kPattern);
  const std::vector<Match> matches = pattern.findAll(body);
  if (matches.empty()) return Parsed::silent();
  const std::vector<std::string>& groups = matches.back().groups;
  const std::string& shown = groups[2];  // the draw number without its "20"
  if (!sameDraw(shown, period)) return Parsed::silent();
  Found found;
  const std::optional<int64_t> issue = parseInt64(shown);
  if (!issue) return Parsed::silent();
  found.issue = *issue;
  found.numbers = commasToSpaces(groups[6]);
  found.lockText = found.numbers;
  return Parsed::draw(std::move(found));
}

void tjssc_stats(const Runtime& rt, int64_t gameType, const Period& period) {
  if (!period) return;
  std::optional<std::string> body = fetchBody(rt, tjsscStatsUrl(rt.settings.sourceTjsscStats), kFetchTag);
  if (!body) return;
  handOver(rt, gameType, std::string(kLabel), parseTjsscStats(*body, *period));
}

}  // namespace collector

// Tianjin shishicai (game 4): the results page of a lottery statistics
// site, newest row last.

#include <optional>
#include <string>
#include <vector>

#include "base/match.h"
#include "base/text.h"
#include "sources/adapters.h"

namespace collector {

namespace {

constexpr std::string_view kPattern = R"re((20)([0-9]{9})(</td>)([\S\s]+?)(<td>)([,0-9]{9})(</td>))re";

}  // namespace

Parsed parseTjsscStats(std::string_view body, std::string_view period) {
  static const Pattern pattern(kPattern);
  // The newest row is the last; a page may hold any number before it.
  const std::optional<Match> last = pattern.findLast(body);
  if (!last) return NoDraw{};
  const std::vector<std::string>& groups = last->groups;
  const std::string& shown = groups[2];  // the draw number without its "20"
  if (!sameDraw(shown, period)) return NoDraw{Miss::kOtherDraw};
  const std::optional<int64_t> issue = parseInt64(shown);
  if (!issue) return NoDraw{};
  std::string numbers = commasToSpaces(groups[6]);
  std::string lockText = numbers;
  return Found{std::move(numbers), *issue, std::move(lockText)};
}

}  // namespace collector

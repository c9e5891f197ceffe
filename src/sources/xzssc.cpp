// Xinjiang shishicai (game 7): the draw-detail page of the operator's own
// site, asked for the draw by number. Hands over with the numbers text as
// lock text.
//
// The draw check. The site names a draw "20" followed by the site form of
// the period (yymmdd and a two-digit number: 2017080742), and that is the
// text the request sends. The page's match offers the same ten-character
// form: group 1 ("20") and group 2 (eight digits). The check compares that
// text with "20" + site form, byte for byte:
//  - the requested draw is shown exactly as it was requested, so it passes;
//  - any other draw has another ten-character number and differs in a byte;
//  - a period whose site form is not eight characters (nine with a seventh
//    character other than "0", or any other length) cannot be written in
//    the page's form at all, so it never passes: the adapter does not guess
//    which draw such a page means.
// Comparing with the period text itself would reject every nine-character
// period, and comparing fewer characters would let another draw through.

#include <string>
#include <vector>

#include "base/match.h"
#include "base/text.h"
#include "sources/adapters.h"

namespace collector {

namespace {

constexpr std::string_view kIssuePrefix = "20";
constexpr std::string_view kPattern = R"re((20)([0-9]{8})([\S\s]*)(<td colspan=.?3.?>)([0-9\ ]{9})(</td>))re";

}  // namespace

std::string xzsscSiteForm(std::string_view period) {
  std::string form(period);
  if (form.size() == 9 && form[6] == '0') form.erase(6, 1);
  return form;
}

std::string xzsscOfficialQuery(std::string_view period) {
  return "gameId=7&lotteryIssue=" + std::string(kIssuePrefix) + xzsscSiteForm(period);
}

Parsed parseXzsscOfficial(std::string_view body, std::string_view period) {
  static const Pattern pattern(kPattern);
  const std::vector<Match> matches = pattern.findAll(body, 2);
  if (matches.size() != 1) return NoDraw{};
  const std::vector<std::string>& groups = matches.front().groups;
  const std::string requested = std::string(kIssuePrefix) + xzsscSiteForm(period);
  if (!sameDraw(groups[1] + groups[2], requested)) return NoDraw{Miss::kOtherDraw};
  const std::optional<int64_t> issue = parseInt64(period);
  if (!issue) return NoDraw{};
  return Found{groups[5], *issue, groups[5]};
}

}  // namespace collector

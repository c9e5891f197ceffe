// Chongqing shishicai (game 1): the operator's draw-number page and the
// portal's award service.

#include <string>
#include <vector>

#include "base/console_tags.h"
#include "base/json_record.h"
#include "base/match.h"
#include "base/text.h"
#include "sources/adapters.h"

namespace collector {

namespace {

// Group 1 is the draw number and group 3 the numbers. Group 3 fixes only the length and the
// characters: "0,3,9,1,7" fits its nine places, but so would nine digits without a comma. Each
// ".?" lets one character, such as a quote mark, stand around the class name.
constexpr std::string_view kOfficialPattern = R"re(([\d]{9})(</li><li class=.?openli2.?>)([,0-9]{9})(</li>))re";

// The portal reply: the award list and a status text. The entries carry
// eleven texts named like the fields of PortalEntry.
constexpr JsonField kEntryFields[] = {
    {"DaXiaoBi"}, {"FirstXt"},  {"GeWei"},  {"Hezhi"},         {"HouSan"},  {"JiOuBi"},
    {"Period"},   {"SecondXt"}, {"ShiWei"}, {"WinningNumber"}, {"XingTai"},
};
constexpr JsonSchema kEntrySchema{kEntryFields};
// The positions of kEntryFields, which are the positions of their values.
enum EntryField : size_t {
  kDaXiaoBi,
  kFirstXt,
  kGeWei,
  kHezhi,
  kHouSan,
  kJiOuBi,
  kPeriod,
  kSecondXt,
  kShiWei,
  kWinningNumber,
  kXingTai,
};
constexpr JsonField kReplyFields[] = {
    {"awardNumberInfoList", JsonKind::kList, &kEntrySchema, 1},
    {"status"},
};
// These positions index both lists of a decoded record, whatever the field's kind: the status is
// text[1], although it is the first text field.
enum ReplyField : size_t { kAwardList, kStatus };
constexpr JsonSchema kReplySchema{kReplyFields};

// Fills PortalEntry by position, so the order here must be that of its members. All are strings,
// so a swapped pair would still compile. The texts are moved out, which leaves `entry` spent.
PortalEntry entryFrom(JsonRecord& entry) {
  std::vector<std::string>& t = entry.text;
  return PortalEntry{std::move(t[kDaXiaoBi]),      std::move(t[kFirstXt]),  std::move(t[kGeWei]),
                     std::move(t[kHezhi]),         std::move(t[kHouSan]),   std::move(t[kJiOuBi]),
                     std::move(t[kPeriod]),        std::move(t[kSecondXt]), std::move(t[kShiWei]),
                     std::move(t[kWinningNumber]), std::move(t[kXingTai])};
}

}  // namespace

Result<PortalReply> decodePortalReply(std::string_view body) {
  Result<JsonRecord> record = decodeJsonRecord(body, kReplySchema);
  if (!record) return std::unexpected(std::move(record.error()));
  PortalReply reply;
  for (JsonRecord& entry : record->list[kAwardList]) reply.AwardNumberInfoList.push_back(entryFrom(entry));
  reply.Status = std::move(record->text[kStatus]);
  return reply;
}

std::string cqsscPortalQuery(int64_t cacheNanos, std::string_view period) {
  std::string query = "gameEn=ssc&cache=";
  query += decimalText(cacheNanos);
  query += "&period=";
  query += period;
  return query;
}

// Judges the page by its first match alone: when that shows another draw, the expected one is not
// looked for further down. "0,3,9,1,7" is handed over as "0 3 9 1 7", the separator that this
// source's table row states.
Parsed parseCqsscOfficial(std::string_view body, std::string_view period) {
  static const Pattern pattern(kOfficialPattern);
  const std::vector<Match> matches = pattern.findAll(body, 1);
  if (matches.empty())
    return Line{std::string(tag::kOfficialNoMatch.text), Miss::kNoMatch, tag::kOfficialNoMatch.priority};
  const std::vector<std::string>& groups = matches.front().groups;
  const std::string& shown = groups[1];
  if (!sameDraw(shown, period)) return NoDraw{Miss::kOtherDraw};
  const std::optional<int64_t> issue = parseInt64(shown);
  if (!issue) return NoDraw{};
  return Found{commasToSpaces(groups[3]), *issue, shown};
}

Parsed parseCqsscPortal(std::string_view body, std::string_view period) {
  Result<PortalReply> reply = decodePortalReply(body);
  if (!reply) return Line{std::move(reply.error().message), Miss::kDecodeError, tag::kPortalJsonText.priority};
  // An empty award list ends silently and counts as kNoMatch, the default of NoDraw. The check
  // must stand before front(), which needs an entry.
  if (reply->AwardNumberInfoList.empty()) return NoDraw{};
  PortalEntry& first = reply->AwardNumberInfoList.front();
  if (!sameDraw(first.Period, period)) return NoDraw{Miss::kOtherDraw};
  const std::optional<int64_t> issue = parseInt64(first.Period);
  // No pattern limits Period to digits here, so a text equal to the expected period may still be
  // no number.
  if (!issue) return NoDraw{};
  // The issue is parsed before Period is moved into the lock text. The numbers keep their commas.
  return Found{std::move(first.WinningNumber), *issue, std::move(first.Period)};
}

}  // namespace collector

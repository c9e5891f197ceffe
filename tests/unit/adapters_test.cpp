// The five adapters' reading of their source pages: what each finds in a
// page for a period (a draw to hand over, a line to print, or nothing),
// and the URLs they ask for.

#include "sources/adapters.h"
#include "base/console_tags.h"
#include "collect/status_query.h"

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/match.h"
#include "collect/models.h"
#include "collect/runtime.h"
#include "sources/source_table.h"
#include "support/console_capture.h"
#include "support/fixtures.h"
#include "support/ports.h"
#include "support/test_runtime.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using testing::fixture;

// Replaces the first occurrence only. In the list of draws, changing "openli2" to "openli9" spoils
// just the first item and leaves the next one to match. A text that is not found fails the test
// but still returns the input unchanged, because ASSERT cannot be used in a function that returns
// a value. A fixture that has drifted therefore shows up here and not only as a puzzling parse
// result.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What a parse should give.
struct Want {
  // The kind decides which fields count: kDraw compares numbers, issue and lockText, while both
  // line kinds use line alone. kSilent is the default, so an empty initialiser means that no draw
  // and no line are expected.
  enum Kind { kSilent, kDraw, kLine, kLineStartingWith } kind = kSilent;
  std::string numbers;
  int64_t issue = 0;
  std::string lockText;
  std::string line;
};

Want silent() { return {}; }
// The lock text is given separately from the numbers because the adapters differ: the two cqssc
// sources put the period there, the other three the drawn numbers.
Want drawn(std::string numbers, int64_t issue, std::string lockText) {
  return {Want::kDraw, std::move(numbers), issue, std::move(lockText), ""};
}
Want says(std::string line) { return {Want::kLine, "", 0, "", std::move(line)}; }
// The prefix goes into the same line field as an exact text, and the kind selects the comparison.
// It serves the JSON parser's own messages, of which the cases fix only the beginning.
Want saysSomething(std::string prefix) { return {Want::kLineStartingWith, "", 0, "", std::move(prefix)}; }

// Used for failure messages only. It tells which alternative came back, and for a draw it shows
// the numbers but not the issue or the lock text.
std::string describe(const Parsed& got) {
  if (const Line* line = std::get_if<Line>(&got)) return "line " + line->text;
  if (const Found* found = std::get_if<Found>(&got)) return "draw " + found->numbers;
  return "(silent)";
}

// ASSERT_NE leaves this function before a null pointer is read, but it does not end the test:
// runCases goes on with its next case, so one run shows every case that fails.
void expectParsed(const Parsed& got, const Want& want) {
  switch (want.kind) {
    case Want::kSilent:
      EXPECT_TRUE(std::holds_alternative<NoDraw>(got)) << describe(got);
      break;
    case Want::kDraw: {
      const Found* found = std::get_if<Found>(&got);
      ASSERT_NE(found, nullptr) << describe(got);
      EXPECT_EQ(found->numbers, want.numbers);
      EXPECT_EQ(found->issue, want.issue);
      EXPECT_EQ(found->lockText, want.lockText);
      break;
    }
    case Want::kLine:
    case Want::kLineStartingWith: {
      const Line* line = std::get_if<Line>(&got);
      ASSERT_NE(line, nullptr) << describe(got);
      if (want.kind == Want::kLine) {
        EXPECT_EQ(line->text, want.line);
      } else {
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the line begins with the wanted prefix.
        EXPECT_EQ(line->text.rfind(want.line, 0), 0u) << line->text;
      }
      break;
    }
  }
}

// The case owns its body and period as strings. The parse functions take views, and these stay
// valid while the result is compared because the case outlives the call.
struct PageCase {
  const char* name;
  std::string body;
  std::string period;
  Want want;
};

using ParseFn = Parsed (*)(std::string_view, std::string_view);

// Runs one parse function over its table. The trace carries the case name into a failure reported
// from expectParsed, whose own line number is the same for all cases.
void runCases(ParseFn parse, const std::vector<PageCase>& cases) {
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectParsed(parse(c.body, c.period), c.want);
  }
}

// The whole line expected when parseCqsscOfficial matches nothing. The parse cases and the
// loopback tests share it, so a change of wording has to reach the adapter and this constant
// together.
constexpr const char* kNoMatchLine = "67 regexp规则错误，或数据错误！";

// The first match alone decides. 170807049 is listed, but second, so asking for it gives silence
// until the first item is made unreadable. The period is compared as text: 0170807050 is the same
// number as 170807050 and still finds nothing. The commas of the page come back as spaces in the
// numbers.
TEST(AdaptersTest, CqsscOfficialTakesTheFirstListedDraw) {
  const std::string page = fixture("cqssc_official.html");
  runCases(parseCqsscOfficial,
           {
               {"first draw is the expected one", page, "170807050", drawn("0 3 9 1 7", 170807050, "170807050")},
               {"expected draw listed, not first", page, "170807049", silent()},
               {"expected draw not shown yet", page, "170807051", silent()},
               {"leading zero is another text", page, "0170807050", silent()},
               {"UTF-8 quotes around the class", fixture("cqssc_official_utf8.html"), "170807050",
                drawn("4 8 1 6 2", 170807050, "170807050")},
               // Two bytes each, so two characters each: ".?" cannot take them and
               // the first match is the next item.
               {"GBK quotes around the class are too long",
                replaced(page, "class=\"openli2\">0,3", "class=\xA1\xB0openli2\xA1\xB1>0,3"), "170807049",
                drawn("5 5 2 8 4", 170807049, "170807049")},
               {"empty page", "", "170807050", says(kNoMatchLine)},
               {"error page", fixture("cqssc_portal_error.html"), "170807050", says(kNoMatchLine)},
               {"first item not matching: the next match counts", replaced(page, "openli2", "openli9"), "170807049",
                drawn("5 5 2 8 4", 170807049, "170807049")},
           });
}

// The whole reply is checked for types before a draw is taken, so a wrong type in a later entry
// turns the result into a line. Null is no type error: a null reply, list, entry or period gives
// silence, the last even when the period asked for is empty. The winning number is handed over as
// written, commas included.
TEST(AdaptersTest, CqsscPortalReadsTheFirstEntry) {
  const std::string good = fixture("cqssc_portal_good.json");
  // Period and winning number are both right here, and only geWei has the wrong type. The case
  // shows that a type error outweighs a draw that would otherwise be found.
  const std::string entryNumber =
      R"({"awardNumberInfoList":[{"period":"170807050","winningNumber":"0,3,9,1,7","geWei":7}]})";
  runCases(
      parseCqsscPortal,
      {
          {"good reply", good, "170807050", drawn("0,3,9,1,7", 170807050, "170807050")},
          {"expected draw only second", good, "170807049", silent()},
          {"leading zero is another text", good, "0170807050", silent()},
          {"empty list", fixture("cqssc_portal_empty.json"), "170807050", silent()},
          {"previous draw first", fixture("cqssc_portal_previous_first.json"), "170807050", silent()},
          {"status given as a number", fixture("cqssc_portal_number_field.json"), "170807050",
           says(R"(json: the value of key "status" is a number, not a string)")},
          {"entry field given as a number", entryNumber, "170807050",
           says(R"(json: the value of key "geWei" is a number, not a string)")},
          {"later entry field given as a boolean", R"({"awardNumberInfoList":[{"period":"170807050"},{"Hezhi":true}]})",
           "170807050", says(R"(json: the value of key "Hezhi" is a boolean, not a string)")},
          {"list given as an object", R"({"awardNumberInfoList":{"period":"170807050"}})", "170807050",
           says(R"(json: the value of key "awardNumberInfoList" is an object, not an array)")},
          {"entry given as a text", R"({"awardNumberInfoList":["170807050"]})", "170807050",
           says(R"(json: an entry of key "awardNumberInfoList" is a string, not an object)")},
          {"reply given as an array", "[]", "170807050", says("json: the reply is an array, not an object")},
          {"HTML error page", fixture("cqssc_portal_error.html"), "170807050",
           saysSomething("[json.exception.parse_error.101] parse error at line 1, column 1")},
          {"empty body", "", "170807050", saysSomething("[json.exception.parse_error.101]")},
          {"text after the reply", R"({"awardNumberInfoList":[]} x)", "170807050",
           saysSomething("[json.exception.parse_error.101]")},
          {"keys in any letter case",
           R"({"AWARDNUMBERINFOLIST":[{"PERIOD":"170807050","WinningNumber":"1 2 3 4 5"}],"Status":"x"})", "170807050",
           drawn("1 2 3 4 5", 170807050, "170807050")},
          {"later key for the same field wins",
           R"({"awardNumberInfoList":[{"period":"170807049","Period":"170807050","winningNumber":"9"}]})", "170807050",
           drawn("9", 170807050, "170807050")},
          {"null reply", "null", "170807050", silent()},
          {"null list", R"({"awardNumberInfoList":null})", "170807050", silent()},
          {"missing list", R"({"status":"ok"})", "170807050", silent()},
          {"null period", R"({"awardNumberInfoList":[{"period":null,"winningNumber":"1"}]})", "", silent()},
          {"null entry", R"({"awardNumberInfoList":[null]})", "170807050", silent()},
          {"GBK bytes in an unread field",
           "{\"awardNumberInfoList\":[{\"houSan\":\"\xD7\xE9\xC1\xF9\",\"period\":\"170807050\",\"winningNumber\":\"0,"
           "3,9,1,7\"}]}",
           "170807050", drawn("0,3,9,1,7", 170807050, "170807050")},
      });
}

// The last row decides here, where cqssc_official goes by the first match. A page without rows
// gives silence and not a line, and the lock text is the drawn numbers with spaces, not the
// period.
TEST(AdaptersTest, TjsscStatsTakesTheLastRow) {
  const std::string page = fixture("tjssc_stats.html");
  runCases(parseTjsscStats,
           {
               {"last row is the expected draw", page, "170807050", drawn("3 0 8 8 1", 170807050, "3 0 8 8 1")},
               {"expected draw in an earlier row", page, "170807049", silent()},
               {"expected draw not shown yet", page, "170807051", silent()},
               {"leading zero is another text", page, "0170807050", silent()},
               {"GBK text between the cells", fixture("tjssc_stats_gbk.html"), "170807050",
                drawn("6 4 2 0 9", 170807050, "6 4 2 0 9")},
               {"empty page", "", "170807050", silent()},
               {"error page", fixture("cqssc_portal_error.html"), "170807050", silent()},
           });
}

// Resident memory of this process, and its peak since resetPeakRss().
int64_t statusKb(std::string_view field) {
  // A line of this file looks like "VmRSS:   12345 kB". The conversion skips the blanks after the
  // field name and stops at the unit, so the result is in kB. The field must be passed with its
  // colon.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  return 0;
}
// Writing 5 to clear_refs makes Linux set the peak, VmHWM, back to the present resident size. The
// temporary stream is destroyed at the end of the statement, which flushes the write before the
// function returns.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(AdaptersTest, TjsscStatsOverAHostilePageOfRowsHoldsOneRowAtATime) {
  // The soak's endless source: 32 MiB of rows that the pattern matches, a
  // byte that is not UTF-8 in each; the expected draw is the last row.
  // Keeping every match held about eight times the page (270 MB).
  const std::string row = "<tr><td>20170807001</td>\xff<td>1,2,3,4,5</td></tr>\n";
  std::string page;
  // The loop overshoots 32 MiB by less than one row, and the final row is as long as the others,
  // 49 bytes. Two spare rows therefore keep the page in a single allocation.
  page.reserve((32u << 20) + 2 * row.size());
  while (page.size() < (32u << 20)) page += row;
  // The row says 20170807050 while the parse is asked for 170807050: the leading 20 of the site's
  // number is not part of the period. Being the last row, it can be found only if the whole page
  // has been worked through.
  page += "<tr><td>20170807050</td>\xff<td>3,0,8,8,1</td></tr>\n";

  // The order matters. The page is already built, so it belongs to the starting figure, and the
  // peak is reset before the parse, so the difference holds only what parsing adds at its highest
  // point, including memory it has freed again by the end.
  resetPeakRss();
  const int64_t before = statusKb("VmRSS:");
  const Parsed parsed = parseTjsscStats(page, "170807050");
  const int64_t grown = statusKb("VmHWM:") - before;
  const Found* found = std::get_if<Found>(&parsed);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->issue, 170807050);
  EXPECT_EQ(found->numbers, "3 0 8 8 1");
  // The page comes to 32768 kB, so the limit is 98304 kB. That leaves room for the working copy
  // and is far below the 270 MB that keeping every match took.
  if (std::string_view(COLLECTOR_SANITIZE_NAME).empty()) {  // sanitizers keep freed memory
    // The text that matching works on is a copy of the page; the matches
    // themselves must add next to nothing.
    EXPECT_LT(grown, 3 * static_cast<int64_t>(page.size() / 1024)) << "kB above the page";
  }
}

// The page is matched against the site's form of the period: 170807042 loses its seventh
// character, a 0, and becomes 17080742. 170807142 has a 1 there, stays as it is and matches
// nothing. The issue is still taken from the period as asked, so asking for 17080742 directly
// gives the issue 17080742.
TEST(AdaptersTest, XzsscOfficialChecksTheSiteFormOfThePeriod) {
  const std::string page = fixture("xzssc_official.html");
  // This must equal the fixture's cell byte for byte, since replaced() looks it up as plain text
  // to put the curly quotes in.
  const std::string cell = R"(<td colspan="3">3 5 7 9 1</td>)";
  runCases(parseXzsscOfficial,
           {
               {"nine-character period", page, "170807042", drawn("3 5 7 9 1", 170807042, "3 5 7 9 1")},
               {"period already in site form", page, "17080742", drawn("3 5 7 9 1", 17080742, "3 5 7 9 1")},
               {"another draw", page, "170807043", silent()},
               {"seventh character not 0", page, "170807142", silent()},
               {"period with its own 20", page, "2017080742", silent()},
               {"period not a number", page, "1708074x", silent()},
               {"no colspan-3 cell", replaced(page, "colspan=\"3\"", "colspan=\"2\""), "170807042", silent()},
               {"cell of eight characters", replaced(page, "3 5 7 9 1", "3 5 7 91"), "170807042", silent()},
               {"the last colspan-3 cell gives the numbers",
                replaced(page, "</table>", "<tr><td colspan=\"3\">0 0 4 4 8</td></tr></table>"), "170807042",
                drawn("0 0 4 4 8", 170807042, "0 0 4 4 8")},
               {"UTF-8 quotes around colspan",
                replaced(page, cell,
                         "<td colspan=\xE2\x80\x9C"
                         "3\xE2\x80\x9D>3 5 7 9 1</td>"),
                "170807042", drawn("3 5 7 9 1", 170807042, "3 5 7 9 1")},
               {"GBK text between draw and cell", replaced(page, "已开奖", "\xD2\xD1\xBF\xAA\xBD\xB1"), "170807042",
                drawn("3 5 7 9 1", 170807042, "3 5 7 9 1")},
               {"empty page", "", "170807042", silent()},
           });
}

// PK10 pages: filler up to a chosen size, and the block from the fixture.
std::string filler(size_t size) {
  // Whole lines are added until the size is reached, then the last is cut, so the result has
  // exactly the size asked for. The PK10 cases depend on that, as they place blocks to the byte.
  // Callers subtract the fixture's size from an unsigned number, so the fixture has to stay
  // shorter than 2,199 bytes or the size would wrap round.
  const std::string line = "<p class=\"news\">filler text of the home page</p>\n";
  std::string out;
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

// The search begins at byte 21,000, so a body of exactly that length has nothing to search. The
// list must give ten two-digit pairs: a class named "b12" adds an eleventh and a missing ball
// leaves nine, and both give silence. With two blocks in the tail neither draw is taken, whichever
// of them is expected.
TEST(AdaptersTest, Pk10OfficialSearchesTheTailOnly) {
  const std::string tail = fixture("pk10_tail.html");
  // Used to place the block so that its opening "<span" fills bytes 20,995 to 20,999. The search
  // then starts just behind these five characters and must not recognise the rest as a block.
  const size_t spanAt = tail.find("<span");
  ASSERT_NE(spanAt, std::string::npos);
  // A fixture saved again as UTF-8 would lose these bytes, and the cases would no longer show that
  // the search copes with other encodings.
  ASSERT_NE(tail.find("\xC6\xDA"), std::string::npos) << "the block should carry GBK bytes";
  const std::string numbers = "10 03 07 01 05 08 02 09 04 06";
  const Want found = drawn(numbers, 631234, numbers);
  // With 21,000 bytes of filler, the first byte of the fixture is also the first byte searched,
  // the earliest place at which a block can still be found.
  const std::string page = filler(21000) + tail;
  runCases(parsePk10Official,
           {
               {"block right at byte 21,000", page, "631234", found},
               {"tail starts inside a UTF-8 character", filler(20999) + "\xE4\xB8\xAD" + tail, "631234", found},
               {"tail starts inside a GBK character", filler(20999) + "\xB1\xB1" + tail, "631234", found},
               {"another draw", page, "631235", silent()},
               {"leading zero is another text", page, "0631234", silent()},
               {"body of 2,199 bytes", tail + filler(2199 - tail.size()), "631234", silent()},
               {"body of 15,000 bytes", filler(15000 - tail.size()) + tail, "631234", silent()},
               {"body of exactly 21,000 bytes", filler(21000 - tail.size()) + tail, "631234", silent()},
               {"block wholly before byte 21,000", filler(5000) + tail + filler(21000), "631234", silent()},
               {"block starts before byte 21,000", filler(21000 - spanAt - 5) + tail, "631234", silent()},
               {"two blocks, the first expected", page + replaced(tail, "631234", "631233"), "631234", silent()},
               {"two blocks, the second expected", page + replaced(tail, "631234", "631235"), "631235", silent()},
               {"digit pair in the list markup", replaced(page, "class=\"ball\"", "class=\"b12\""), "631234", silent()},
               {"nine numbers", replaced(page, "<li class=\"ball\">06</li>", ""), "631234", silent()},
               {"pairs wherever they stand in the list",
                replaced(page, "<li class=\"ball\">10</li><li class=\"ball\">03</li><li class=\"ball\">07</li>",
                         "100307<b>1</b>"),
                "631234", found},
               {"empty body", "", "631234", silent()},
           });
}

// What the metrics count when a page gives no draw: a page that shows
// another draw is no fault of the source; one without any draw, or one that
// does not decode, may be.
TEST(AdaptersTest, NoDrawAndLineSayWhy) {
  const std::string pk10 = filler(21000) + fixture("pk10_tail.html");
  // Each source is tried with a page that shows another draw and with one that shows none; the
  // portal also gets replies that do not decode. The reason must differ even where the console
  // shows the same silence.
  const struct {
    const char* name;
    ParseFn parse;
    std::string body;
    const char* period;
    Miss why;
  } cases[] = {
      {"cqssc_official, another draw first", parseCqsscOfficial, fixture("cqssc_official.html"), "170807051",
       Miss::kOtherDraw},
      {"cqssc_official, no list", parseCqsscOfficial, "", "170807050", Miss::kNoMatch},
      {"cqssc_portal, another draw first", parseCqsscPortal, fixture("cqssc_portal_good.json"), "170807049",
       Miss::kOtherDraw},
      {"cqssc_portal, empty list", parseCqsscPortal, fixture("cqssc_portal_empty.json"), "170807050", Miss::kNoMatch},
      {"cqssc_portal, null reply", parseCqsscPortal, "null", "170807050", Miss::kNoMatch},
      {"cqssc_portal, HTML page", parseCqsscPortal, fixture("cqssc_portal_error.html"), "170807050",
       Miss::kDecodeError},
      {"cqssc_portal, wrong JSON type", parseCqsscPortal, "[]", "170807050", Miss::kDecodeError},
      {"tjssc_stats, another draw last", parseTjsscStats, fixture("tjssc_stats.html"), "170807051", Miss::kOtherDraw},
      {"tjssc_stats, no rows", parseTjsscStats, "", "170807050", Miss::kNoMatch},
      {"xzssc_official, another draw", parseXzsscOfficial, fixture("xzssc_official.html"), "170807043",
       Miss::kOtherDraw},
      {"xzssc_official, no cell", parseXzsscOfficial, "", "170807042", Miss::kNoMatch},
      {"pk10_official, another draw", parsePk10Official, pk10, "631235", Miss::kOtherDraw},
      {"pk10_official, nine numbers", parsePk10Official, replaced(pk10, "<li class=\"ball\">06</li>", ""), "631234",
       Miss::kNoMatch},
      {"pk10_official, short page", parsePk10Official, "", "631234", Miss::kNoMatch},
  };
  // The reason is carried by a silent result and by a line alike, so either is accepted here. An
  // empty cqssc_official page gives a line and an empty tjssc_stats page gives silence, both with
  // kNoMatch. Which of the two comes back is settled by the parse tests above; a draw is a
  // failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed got = c.parse(c.body, c.period);
    if (const NoDraw* none = std::get_if<NoDraw>(&got)) {
      EXPECT_EQ(none->why, c.why);
    } else if (const Line* line = std::get_if<Line>(&got)) {
      EXPECT_EQ(line->why, c.why);
    } else {
      ADD_FAILURE() << describe(got);
    }
  }
}

// An unknown label fails the test but still returns the first row, since a reference has to refer
// to something. The table must therefore not be empty.
const Source& row(std::string_view label) {
  for (const Source& source : sourceTable()) {
    if (source.label == label) return source;
  }
  ADD_FAILURE() << "no source " << label;
  return sourceTable().front();
}

// Builds the address from the row's own path and query function. The portal's case below does not
// go through it, because its query also carries the current time and could not be compared with a
// fixed text.
std::string urlOf(std::string_view label, std::string_view host, std::string_view period) {
  const Source& source = row(label);
  return sourceUrl(host, source.path, source.query(period));
}

TEST(AdaptersTest, SourceUrls) {
  // The xzssc_official query is 20 followed by the site form of the period. 170807042 is shortened
  // to 17080742 and gives 2017080742, while the ten characters of 1708070042 are kept and give
  // 201708070042.
  const struct {
    std::string got, want;
  } cases[] = {
      {urlOf("cqssc_official", "cq.example:8081", "170807050"),
       "http://cq.example:8081/Game/GetNum.aspx?iType=3&time=Mon%20Aug%2007%202017%2001:49:30%20GMT+0800%20(HKT)"},
      {sourceUrl("portal.example", row("cqssc_portal").path, cqsscPortalQuery(1502041770123456789, "170807050")),
       "http://portal.example/award/getAwardNumberInfo.html?gameEn=ssc&cache=1502041770123456789&period=170807050"},
      {urlOf("tjssc_stats", "127.0.0.1:9000", "170807050"), "http://127.0.0.1:9000/?op=jb3&num=30"},
      {urlOf("xzssc_official", "xj.example", "170807042"),
       "http://xj.example/game/sscOpenDetail?gameId=7&lotteryIssue=2017080742"},
      {urlOf("xzssc_official", "xj.example", "170807142"),
       "http://xj.example/game/sscOpenDetail?gameId=7&lotteryIssue=20170807142"},
      {urlOf("xzssc_official", "xj.example", "17080742"),
       "http://xj.example/game/sscOpenDetail?gameId=7&lotteryIssue=2017080742"},
      {urlOf("xzssc_official", "xj.example", "1708070042"),
       "http://xj.example/game/sscOpenDetail?gameId=7&lotteryIssue=201708070042"},
      {urlOf("pk10_official", "bj.example", "631234"), "http://bj.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The source table against what stands around it: the shipped settings
// file names every host variable, every fetch tag is a catalogued tag, and
// every polled game has a source. Labels and host variables are unique.
TEST(AdaptersTest, TableRowsAgreeWithTheCatalogueAndTheSettingsFile) {
  std::ifstream envFile(std::string(SOURCE_DIR) + "/deploy/draw-collector.env");
  ASSERT_TRUE(envFile) << "deploy/draw-collector.env not found";
  std::set<std::string> assigned;  // the variables the settings file sets
  // Only the part before the first equals sign is kept. A variable that stands in a commented-out
  // line does not count as set, so its source fails the check below.
  for (std::string line; std::getline(envFile, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos && !line.starts_with('#'))
      assigned.insert(line.substr(0, eq));

  // insert() reports false in its second member when the value is already there, which is how a
  // repeated label or host variable is caught.
  std::set<std::string_view> labels, hosts;
  for (const Source& source : sourceTable()) {
    EXPECT_TRUE(labels.insert(source.label).second) << source.label;
    EXPECT_TRUE(hosts.insert(source.hostSetting).second) << source.hostSetting;
    EXPECT_TRUE(assigned.contains(std::string(source.hostSetting))) << source.hostSetting;
    // Text and priority must both agree with one catalogue entry. Tags need not be unique among
    // sources: cqssc_official and xzssc_official share "95:".
    const bool catalogued = std::any_of(std::begin(tag::kAll), std::end(tag::kAll), [&](const ConsoleTag& entry) {
      return entry.text == source.fetchTag.text && entry.priority == source.fetchTag.priority;
    });
    EXPECT_TRUE(catalogued && !source.fetchTag.text.empty()) << source.label;
  }
  // A game text that is not a number is looked up as game 0, so it fails here unless some source
  // serves that game.
  for (const char* game : kGamesPolled)
    EXPECT_FALSE(sourcesFor(parseInt64(game).value_or(0), sourceTable()).empty()) << "game " << game;
}

// The seventh character is dropped only if it is 0 and the text has exactly nine characters.
// 1708070421 has a 0 there but ten characters, so it stays whole. The rule goes by position and
// not by content, as abcdef0gh shows.
TEST(AdaptersTest, XzsscSiteForm) {
  const struct {
    const char* period;
    const char* want;
  } cases[] = {
      {"170807042", "17080742"},
      {"170807142", "170807142"},
      {"17080742", "17080742"},
      {"1708070421", "1708070421"},
      {"", ""},
      {"abcdef0gh", "abcdefgh"},
  };
  for (const auto& c : cases) EXPECT_EQ(xzsscSiteForm(c.period), c.want) << c.period;
}

// The adapter entries over loopback: the fetch-error lines, the requests
// the sources receive, and bodies cut short. None of these pages holds the
// expected draw, so nothing reaches ingestion.

using testing::ConsoleCapture;
using testing::HttpResponse;
using testing::HttpServer;
using namespace std::chrono_literals;

// The host is stored under the source's label, not under the name of its environment variable. The
// tests call this after the runtime is made and count on the runner looking the host up when it
// runs.
void setHost(Runtime& rt, std::string_view label, int port) {
  rt.settings.sourceHosts[std::string(label)] = "127.0.0.1:" + std::to_string(port);
}

Period periodText(const char* text) { return std::make_shared<const std::string>(text); }

// Nothing listens on the port, so each connection is refused, and the pause of 10 ms keeps the
// repeated attempts short. However many attempts are made, one run must print a single line.
TEST(AdapterEntriesTest, FailedFetchPrintsTheTagAndTheError) {
  const int closedPort = testing::freeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  testing::TestRuntimeOptions options;
  options.fetchPause = 10ms;
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime(options);
  // Looked up with at(), which throws for a missing label, so a source added to the table needs
  // its tag here as well.
  const std::map<std::string, std::string> tags = {{"cqssc_official", "95:"},
                                                   {"cqssc_portal", "94:"},
                                                   {"tjssc_stats", "tjssc_stats 21:"},
                                                   {"xzssc_official", "95:"},
                                                   {"pk10_official", "pk10_official 22:"}};
  for (const Source& source : sourceTable()) {
    SCOPED_TRACE(source.label);
    setHost(*rt, source.label, closedPort);
    // A new capture for each source keeps the lines of one run apart from those of the run before.
    ConsoleCapture console;
    rt->sourceRunner->run(source, 1, periodText("170807050"));
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = tags.at(std::string(source.label)) + " ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << "the error text follows the tag";
  }
}

TEST(AdapterEntriesTest, SourcesReceiveTheirRequests) {
  HttpServer server;
  ASSERT_TRUE(server.start());
  // A 404 is not a failed fetch to the adapters: no fetch tag is printed, and the empty body is
  // parsed like any page. That is why cqssc_official prints its no-match line, the portal prints a
  // JSON error and the others stay silent.
  server.setHandler([](const testing::HttpRequest&) { return HttpResponse{.status = 404, .body = ""}; });
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime({});
  for (const Source& source : sourceTable()) setHost(*rt, source.label, server.port());

  // The server reports a query with its parameters in key order and encoded afresh, so these texts
  // differ from the addresses in SourceUrls. What is sent as op=jb3&num=30 is compared as
  // num=30&op=jb3, and a space appears as a plus sign.
  const struct {
    const char* label;
    const char* period;
    std::string path;
    std::string query;  // "" for the portal, checked on its own below
    std::vector<std::string> lines;
  } cases[] = {
      {"cqssc_official",
       "170807050",
       "/Game/GetNum.aspx",
       "iType=3&time=Mon+Aug+07+2017+01%3A49%3A30+GMT+0800+%28HKT%29",
       {kNoMatchLine}},
      {"cqssc_portal", "170807050", "/award/getAwardNumberInfo.html", "", {}},
      {"tjssc_stats", "170807050", "/", "num=30&op=jb3", {}},
      {"xzssc_official", "170807042", "/game/sscOpenDetail", "gameId=7&lotteryIssue=2017080742", {}},
      {"xzssc_official", "170807142", "/game/sscOpenDetail", "gameId=7&lotteryIssue=20170807142", {}},
      {"pk10_official", "631234", "/", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.period);
    server.clearRequests();
    ConsoleCapture console;
    // The portal's cache parameter is the clock in nanoseconds at the time of the request.
    // Readings taken just before and just after the run enclose it, so it can be checked without a
    // fixed clock.
    const int64_t before = unixNanosNow();
    rt->sourceRunner->run(row(c.label), 1, periodText(c.period));
    const int64_t after = unixNanosNow();
    const std::vector<testing::HttpRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
    if (std::string(c.label) == "cqssc_portal") {
      // The error page is no JSON: the decoder's message alone.
      ASSERT_EQ(console.lines().size(), 1u);
      EXPECT_EQ(console.lines()[0].rfind("[json.exception.parse_error", 0), 0u) << console.lines()[0];
      // Anchored at both ends, so an extra or missing parameter leaves no match. The group takes
      // out the cache value for the comparison with the two clock readings.
      const Pattern query("^cache=([0-9]+)&gameEn=ssc&period=170807050$");
      const std::vector<Match> parts = query.findAll(requests[0].query);
      ASSERT_EQ(parts.size(), 1u) << requests[0].query;
      const std::optional<int64_t> cache = parseInt64(parts[0].groups[1]);
      ASSERT_TRUE(cache);
      EXPECT_GE(*cache, before);
      EXPECT_LE(*cache, after);
    } else {
      EXPECT_EQ(requests[0].query, c.query);
      EXPECT_EQ(console.lines(), c.lines);
    }
  }
}

// A body cut short is searched as far as it came, and the cut is not
// reported.
TEST(AdapterEntriesTest, BodyCutShortIsSearchedAsReceived) {
  const std::string page = fixture("cqssc_official.html");
  // Sending the bytes before this offset delivers the first draw complete and stops just ahead of
  // the second draw's number.
  const size_t secondDraw = page.find("170807049");
  ASSERT_NE(secondDraw, std::string::npos);
  HttpServer server;
  ASSERT_TRUE(server.start());
  std::unique_ptr<Runtime> rt = testing::makeTestRuntime({});
  setHost(*rt, "cqssc_official", server.port());
  const struct {
    const char* name;
    size_t bytesSent;
    std::vector<std::string> lines;
  } cases[] = {
      // The first draw (not the expected one) arrived: silent, no read error.
      {"cut after the first draw", secondDraw, {}},
      // Nothing matching arrived: only the adapter's own line.
      {"cut before any draw", 40, {kNoMatchLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full page is offered each time, but the connection closes after the given number of body
    // bytes, so the client sees a transfer that broke off and not a short page.
    server.route("/Game/GetNum.aspx", HttpResponse{.body = page, .closeAfterBodyBytes = c.bytesSent});
    ConsoleCapture console;
    // The page does not hold 170807051, which makes the two cases tell apart: a first draw that
    // was read gives silence, and a text without a match gives the adapter's line. A reported read
    // error would add a line to either and fail the comparison.
    rt->sourceRunner->run(row("cqssc_official"), 1, periodText("170807051"));
    EXPECT_EQ(console.lines(), c.lines);
  }
}

}  // namespace
}  // namespace collector

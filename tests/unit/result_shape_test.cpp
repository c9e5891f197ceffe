// The shape a result must have before it is stored, per game: tables of
// texts that pass and texts that are refused, and every draw the adapters
// read from the kept pages, which must all pass.

#include "sources/result_shape.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/match.h"
#include "sources/adapters.h"
#include "support/fixtures.h"

namespace collector {
namespace {

using testing::fixture;

// One text and whether it should pass. `why` goes only into the failure message, where it tells
// the maintainer which rule the failing row stood for.
struct ShapeCase {
  std::string numbers;
  bool passes;
  const char* why;
};

// Checks with EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The
// text is printed in quotes to make an empty text or outer spaces visible.
void expectShapes(int64_t game, const std::vector<ShapeCase>& cases) {
  for (const ShapeCase& c : cases)
    EXPECT_EQ(hasResultShape(game, c.numbers), c.passes)
        << "game " << game << ", " << c.why << ": \"" << c.numbers << "\"";
}

// Games 1, 4 and 7: five digits, whatever stands between them.
const std::vector<ShapeCase> kFiveDigitCases = {
    {"0 3 9 1 7", true, "the operators' pages, commas made spaces"},
    {"0,3,9,1,7", true, "the portal's own commas"},
    {"3 5 7 9 1", true, "Xinjiang's spaces"},
    {"03917", true, "no separators at all"},
    {"0|3|9|1|7", true, "any byte separates"},
    {" 0 , 3 , 9 , 1 , 7 ", true, "separators around and between"},
    {"0\t3\t9\t1\t7", true, "tabs"},
    {"0,3,9,1,7 已开奖", true, "words beside the digits"},
    {"0 0 0 0 0", true, "the same digit five times"},
    {"-,-,-,-,-", false, "the portal's placeholder"},
    {"待开奖", false, "not drawn yet, in words"},
    {"", false, "empty"},
    {"0,3,9,1", false, "four digits"},
    {"0,3,9,1,-", false, "a dash for the last digit"},
    {"0,3,9,1,7,2", false, "six digits"},
    {"10,3,9,1,7", false, "a two-digit number makes six digits"},
    {"0 3 9 1 \xEF\xBC\x97", false, "a full-width seven is no digit"},
    {"0,3,9,1,x", false, "a letter for a digit"},
};

TEST(ResultShape, FiveDigitsForGames1And4And7) {
  // One table serves all three games, so their rule has to stay the same; a game that departs from
  // it needs a table of its own.
  for (int64_t game : {1, 4, 7}) expectShapes(game, kFiveDigitCases);
}

TEST(ResultShape, TenPlacesEachOnceForGame9) {
  // Here runs of digits count, not single digits: ten runs of exactly two digits, each place from
  // 01 to 10 once. Separators therefore matter, unlike in the five-digit games:
  // "01020304050607080910" holds the right twenty digits but is one run, and is refused.
  expectShapes(9, {
                      {"10 03 07 01 05 08 02 09 04 06", true, "the adapter's form"},
                      {"01,02,03,04,05,06,07,08,09,10", true, "commas, in order"},
                      {"01|02|03|04|05|06|07|08|09|10", true, "any byte separates"},
                      {" 10 03 07 01 05 08 02 09 04 06 ", true, "spaces around"},
                      {"01 02 03 04 05 06 07 08 09", false, "nine numbers"},
                      {"01 02 03 04 05 06 07 08 09 10 01", false, "eleven numbers"},
                      {"01 01 03 04 05 06 07 08 09 10", false, "a number twice"},
                      {"00 02 03 04 05 06 07 08 09 10", false, "00 is no place"},
                      {"11 02 03 04 05 06 07 08 09 10", false, "11 is no place"},
                      {"1 2 3 4 5 6 7 8 9 10", false, "runs of one digit"},
                      {"0102030405060708091", false, "one long run"},
                      {"01020304050607080910", false, "twenty digits in one run"},
                      {"001 02 03 04 05 06 07 08 09 10", false, "a run of three digits"},
                      {"-- -- -- -- -- -- -- -- -- --", false, "placeholders"},
                      {"", false, "empty"},
                      {"0 3 9 1 7", false, "a game-1 result"},
                  });
}

TEST(ResultShape, OtherGamesHaveNoShapeOfTheirOwn) {
  // A game without a rule accepts whatever it is given, even an empty text, and its description is
  // empty.
  EXPECT_TRUE(hasResultShape(5, "anything"));
  EXPECT_TRUE(hasResultShape(0, ""));
  EXPECT_EQ(resultShapeText(5), "");
  EXPECT_EQ(resultShapeText(1), "five digits 0-9");
  EXPECT_EQ(resultShapeText(9), "ten two-digit numbers 01 to 10, each once");
}

TEST(ResultShape, DigitsOfLeaveEverySeparatorOut) {
  // Digits are joined without a trace of where a number ended: "10 03 07" becomes "100307". The
  // full-width seven is three bytes, none of them an ASCII digit, so "0391" is left.
  const struct {
    const char* numbers;
    const char* digits;
  } cases[] = {
      {"0,3,9,1,7", "03917"}, {"0 3 9 1 7", "03917"}, {" 0|3\t9-1 7 ", "03917"},
      {"10 03 07", "100307"}, {"-,-,-,-,-", ""},      {"0 3 9 1 \xEF\xBC\x97", "0391"},
  };
  for (const auto& c : cases) EXPECT_EQ(digitsOf(c.numbers), c.digits) << c.numbers;
}

// Every draw an adapter reads from a kept page, for every number on the
// page that could be the period asked for, has its game's shape.
TEST(ResultShape, EveryDrawReadFromTheKeptPagesPasses) {
  using ParseFn = Parsed (*)(std::string_view, std::string_view);
  // Blanks put the kept tail at offset 21,000, as it would stand in a whole page. They hold no
  // digits and so add no candidate periods below.
  std::string pk10Page(21000, ' ');
  pk10Page += fixture("pk10_tail.html");
  const struct {
    const char* name;
    std::string body;
    int64_t game;
    ParseFn parse;
    bool findsADraw;
  } pages[] = {
      {"cqssc_official.html", fixture("cqssc_official.html"), 1, parseCqsscOfficial, true},
      {"cqssc_official_utf8.html", fixture("cqssc_official_utf8.html"), 1, parseCqsscOfficial, true},
      {"cqssc_portal_good.json", fixture("cqssc_portal_good.json"), 1, parseCqsscPortal, true},
      {"cqssc_portal_previous_first.json", fixture("cqssc_portal_previous_first.json"), 1, parseCqsscPortal, true},
      {"cqssc_portal_empty.json", fixture("cqssc_portal_empty.json"), 1, parseCqsscPortal, false},
      {"cqssc_portal_number_field.json", fixture("cqssc_portal_number_field.json"), 1, parseCqsscPortal, false},
      {"cqssc_portal_error.html", fixture("cqssc_portal_error.html"), 1, parseCqsscPortal, false},
      {"tjssc_stats.html", fixture("tjssc_stats.html"), 4, parseTjsscStats, true},
      {"tjssc_stats_gbk.html", fixture("tjssc_stats_gbk.html"), 4, parseTjsscStats, true},
      {"xzssc_official.html", fixture("xzssc_official.html"), 7, parseXzsscOfficial, true},
      {"pk10_tail.html after 21,000 bytes", pk10Page, 9, parsePk10Official, true},
  };
  // Any run of 6 to 12 digits is tried as a period, so the test needs no list of the periods each
  // page holds.
  static const Pattern number("[0-9]{6,12}");
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    // A set, so a number printed several times on a page is parsed once and `found` counts
    // distinct periods.
    std::set<std::string> periods;
    for (const Match& m : number.findAll(page.body)) {
      const std::string& text = m.groups[0];
      periods.insert(text);
      // The short form is tried beside the long one: "20190101001" also adds "190101001", for a
      // page that prints the century where the period asked for leaves it out.
      if (text.size() > 2 && text.starts_with("20")) periods.insert(text.substr(2));  // "20" + the draw
    }
    size_t found = 0;
    for (const std::string& period : periods) {
      // Many candidates are no period at all, so an answer other than Found is passed over and is
      // not a failure.
      const Parsed parsed = page.parse(page.body, period);
      if (const Found* draw = std::get_if<Found>(&parsed)) {
        ++found;
        EXPECT_TRUE(hasResultShape(page.game, draw->numbers)) << "period " << period << ": \"" << draw->numbers << "\"";
      }
    }
    // Without this check a page whose draws are no longer found would pass, since the shape check
    // above would never run. It also fails when a page marked false yields a draw.
    EXPECT_EQ(found > 0, page.findsADraw) << found << " draws";
  }
}

}  // namespace
}  // namespace collector

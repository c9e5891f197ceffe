// The form a result must have before it is stored, per game and source:
// tables of texts that are read and texts that are refused, every draw the
// adapters read from the kept pages and the fuzz seeds (all of which must
// be read, with the numbers the page shows), and the comparison of a
// stored row with a source's text.

#include "sources/result_shape.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/match.h"
#include "sources/adapters.h"
#include "sources/source_table.h"
#include "support/fixtures.h"

namespace collector {
namespace {

using testing::fixture;

// The reference points into sourceTable(). An unknown label is recorded as a failure that does not
// stop the test, and the first row is returned so that the caller still has a row to work with;
// failures that follow under that label then concern the wrong row.
const Source& sourceNamed(std::string_view label) {
  for (const Source& source : sourceTable())
    if (source.label == label) return source;
  ADD_FAILURE() << "no source " << label;
  return sourceTable().front();
}

// Turns both outcomes into one string, so that EXPECT_EQ can compare a refusal with numbers and
// print either. The numbers are joined by one space whatever the source writes, and lose their
// padding: "10 03 07" comes out as "10 3 7". Padding is therefore checked by
// expectEveryDrawIsRead, not here.
std::string text(const std::optional<DrawnNumbers>& numbers) {
  if (!numbers) return "refused";
  std::string out;
  for (int n : *numbers) {
    if (!out.empty()) out += ' ';
    out += std::to_string(n);
  }
  return out;
}

struct FormCase {
  // A std::string rather than a C string, because one case holds a NUL that must count as part of
  // the text.
  std::string numbers;
  std::optional<DrawnNumbers> read;  // nothing: refused
  const char* why;
};

const std::optional<DrawnNumbers> kRefused;

// Game and separator come from the source's own row, so the cases test the table's entry together
// with readResult. A failed case does not stop the loop, and the rest are still tried.
void expectForms(std::string_view label, const std::vector<FormCase>& cases) {
  const Source& source = sourceNamed(label);
  for (const FormCase& c : cases)
    EXPECT_EQ(text(readResult(source.gameType, source.separator, c.numbers)), text(c.read))
        << label << ", " << c.why << ": \"" << c.numbers << "\"";
}

// Texts that no five-number source may hand over, whatever its separator.
const std::vector<FormCase> kNeverFiveNumbers = {
    {"-,-,-,-,-", kRefused, "the portal's placeholder"},
    {"- - - - -", kRefused, "a placeholder with spaces"},
    {"待开奖", kRefused, "not drawn yet, in words"},
    {"", kRefused, "empty"},
    {"03917", kRefused, "no separators at all"},
    {"0|3|9|1|7", kRefused, "a separator no source writes"},
    {"0\t3\t9\t1\t7", kRefused, "tabs"},
    {"0 3 9 1 \xEF\xBC\x97", kRefused, "a full-width seven is no digit"},
    {"0 3 9 1 x", kRefused, "a letter for a digit"},
};

TEST(ResultForm, ThePortalsWinningNumberIsFiveDigitsWithCommas) {
  expectForms("cqssc_portal", kNeverFiveNumbers);
  // The NUL case gives its length, 10: nine characters and the NUL. Built from the bare literal
  // the string would end before the NUL and be the accepted text "0,3,9,1,7".
  expectForms("cqssc_portal",
              {
                  {"0,3,9,1,7", DrawnNumbers{0, 3, 9, 1, 7}, "the portal's own form"},
                  {"5,5,2,8,4", DrawnNumbers{5, 5, 2, 8, 4}, "a digit twice"},
                  {"0,0,0,0,0", DrawnNumbers{0, 0, 0, 0, 0}, "the same digit five times"},
                  {"<b onmouseover=alert(document.cookie)>0,3,9,1,7</b>", kRefused, "markup around the digits"},
                  {"0,3,9,1,<i>7</i>", kRefused, "markup around one digit"},
                  {"0,39,1,7", kRefused, "four numbers, one of two digits"},
                  {"0,3,9,1", kRefused, "a number missing"},
                  {"0,3,9,1,", kRefused, "a number missing after its comma"},
                  {"0,3,9,1,-", kRefused, "a dash for the last number"},
                  {"0,3,9,1,7,2", kRefused, "a sixth number"},
                  {"10,3,9,1,7", kRefused, "a two-digit number"},
                  {"0,3,9,1,07", kRefused, "a leading zero"},
                  {"0 3 9 1 7", kRefused, "spaces: the pages' separator, not the portal's"},
                  {"0,3,9,1 7", kRefused, "separators mixed"},
                  {"0, 3, 9, 1, 7", kRefused, "a space after each comma"},
                  {"0,,3,9,1,7", kRefused, "two commas"},
                  {" 0,3,9,1,7", kRefused, "a space before"},
                  {"0,3,9,1,7 ", kRefused, "a space after"},
                  {"0,3,9,1,7\n", kRefused, "a newline after"},
                  {"0,3,9,1,7 已开奖", kRefused, "words after the digits"},
                  {"+0,3,9,1,7", kRefused, "a sign"},
                  {std::string("0,3,9,1,7\0", 10), kRefused, "a NUL after"},
              });
}

TEST(ResultForm, TheOperatorsAndStatisticsPagesAreFiveDigitsWithSpaces) {
  for (std::string_view label : {"cqssc_official", "tjssc_stats", "xzssc_official"}) {
    expectForms(label, kNeverFiveNumbers);
    // Three of the refused texts, "0 3 9 1  ", "039 1 7  " and "0 39 1 7 ", are nine characters
    // long, just like the valid "0 3 9 1 7". A check of length and of permitted characters would
    // let them through; digits and separators must alternate.
    expectForms(label, {
                           {"0 3 9 1 7", DrawnNumbers{0, 3, 9, 1, 7}, "the adapters' form"},
                           {"3 0 8 8 1", DrawnNumbers{3, 0, 8, 8, 1}, "a digit twice"},
                           {"0,3,9,1,7", kRefused, "commas: the portal's separator, not these pages'"},
                           {"0 3 9 1  ", kRefused, "the list with a digit dropped, commas made spaces"},
                           {"039 1 7  ", kRefused, "three digits run together"},
                           {"0 39 1 7 ", kRefused, "four numbers, one of two digits"},
                           {"0  3 9 1 7", kRefused, "two spaces"},
                           {"0 3 9 1 7 2", kRefused, "a sixth number"},
                           {" 0 3 9 1 7", kRefused, "a space before"},
                           {"0 3 9 1 7 ", kRefused, "a space after"},
                       });
  }
}

// A valid text has 29 characters, ten pairs and nine spaces, but so have the cases with 01 twice,
// with 00 and with 11, so the values need checking too. The order drawn is kept: "10 03 07" begins
// 10, 3, 7. The list for five-number sources is not used here, hence the separate cases for empty
// text and placeholders.
TEST(ResultForm, PK10IsTenPlacesEachOnceWithSpaces) {
  expectForms("pk10_official",
              {
                  {"10 03 07 01 05 08 02 09 04 06", DrawnNumbers{10, 3, 7, 1, 5, 8, 2, 9, 4, 6}, "the adapter's form"},
                  {"01 02 03 04 05 06 07 08 09 10", DrawnNumbers{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "in order"},
                  {"01,02,03,04,05,06,07,08,09,10", kRefused, "commas: not this source's separator"},
                  {" 10 03 07 01 05 08 02 09 04 06", kRefused, "a space before"},
                  {"10 03 07 01 05 08 02 09 04 06 ", kRefused, "a space after"},
                  {"01 02 03 04 05 06 07 08 09", kRefused, "nine numbers"},
                  {"01 02 03 04 05 06 07 08 09 10 01", kRefused, "eleven numbers"},
                  {"01 01 03 04 05 06 07 08 09 10", kRefused, "a number twice"},
                  {"00 02 03 04 05 06 07 08 09 10", kRefused, "00 is no place"},
                  {"11 02 03 04 05 06 07 08 09 10", kRefused, "11 is no place"},
                  {"1 2 3 4 5 6 7 8 9 10", kRefused, "numbers of one digit"},
                  {"1 02 03 04 05 06 07 08 09 10", kRefused, "one number of one digit"},
                  {"0102030405060708091", kRefused, "one long run"},
                  {"01020304050607080910", kRefused, "no separators"},
                  {"001 02 03 04 05 06 07 08 09 10", kRefused, "a number of three digits"},
                  {"-- -- -- -- -- -- -- -- -- --", kRefused, "placeholders"},
                  {"", kRefused, "empty"},
                  {"0 3 9 1 7", kRefused, "a five-digit result"},
                  {"<b>10</b> 03 07 01 05 08 02 09 04 06", kRefused, "markup"},
              });
}

TEST(ResultForm, EveryRowHasItsGamesFormAndASeparatorWithoutDigits) {
  for (const Source& source : sourceTable()) {
    SCOPED_TRACE(source.label);
    EXPECT_FALSE(source.separator.empty());
    // A digit in a separator could not be told from a drawn number.
    EXPECT_EQ(source.separator.find_first_of("0123456789"), std::string_view::npos);
    // "known form" occurs in the text resultFormText gives for a game it has no form for, as with
    // game 5 in the next test. Its absence shows that the row's game has one; if that wording
    // changes, this search must change with it or it will pass for every row.
    EXPECT_EQ(resultFormText(source.gameType, source.separator).find("known form"), std::string::npos);
  }
  // The case tables above are written for these separators, so a changed row shows up here by name
  // as well as in the refused texts.
  EXPECT_EQ(sourceNamed("cqssc_portal").separator, ",");
  for (std::string_view label : {"cqssc_official", "tjssc_stats", "xzssc_official", "pk10_official"})
    EXPECT_EQ(sourceNamed(label).separator, " ") << label;
}

TEST(ResultForm, AGameWithoutAFormHasNoResult) {
  // The text is a good result for game 1, so it is the game alone that causes the refusal. The
  // next line makes sure that an empty text with an empty separator does not count as a match.
  EXPECT_FALSE(readResult(5, " ", "0 3 9 1 7"));
  EXPECT_FALSE(readResult(0, "", ""));
  EXPECT_FALSE(readStoredResult(5, "0 3 9 1 7"));
  EXPECT_EQ(resultFormText(5, " "), "a result of a game with a known form");
  EXPECT_EQ(resultFormText(1, ","), R"(five digits 0-9, "," between two)");
  EXPECT_EQ(resultFormText(9, " "), R"(ten two-digit numbers 01 to 10, each once, " " between two)");
}

// A stored row's text, whose source is not known, against a source's text:
// one result when both are in a form one of the game's sources writes and
// their numbers are equal.
TEST(ResultForm, AStoredRowAndASourceAgreeOnlyOnTheSameNumbers) {
  // Equal text is not enough: "0,39,1,7" against itself is false, since neither side is a result.
  // Nor are equal digits: "0,39,1,7" and "0,3,9,1,7" both leave 03917 once the commas are gone,
  // yet they must differ. Game 1 may be stored with commas or spaces, while commas are refused for
  // game 4.
  const struct {
    int64_t game;
    const char* stored;
    const char* shown;
    bool same;
  } cases[] = {
      {1, "0,3,9,1,7", "0 3 9 1 7", true},
      {1, "0 3 9 1 7", "0,3,9,1,7", true},
      {1, "0 3 9 1 7", "0 3 9 1 7", true},
      {1, "0,3,9,1,7", "0 3 9 1 8", false},
      {1, "0,39,1,7", "0,3,9,1,7", false},
      {1, "0,3,9,1,7", "0,39,1,7", false},
      {1, "0,39,1,7", "0,39,1,7", false},
      {1, "0|3|9|1|7", "0 3 9 1 7", false},
      {1, "-,-,-,-,-", "-,-,-,-,-", false},
      {1, "0 3 9 1 7 ", "0 3 9 1 7", false},
      {4, "3 0 8 8 1", "3 0 8 8 1", true},
      {4, "3,0,8,8,1", "3 0 8 8 1", false},
      {9, "10 03 07 01 05 08 02 09 04 06", "10 03 07 01 05 08 02 09 04 06", true},
      {9, "10 03 07 01 05 08 02 09 04 06", "03 10 07 01 05 08 02 09 04 06", false},
  };
  // The stored text goes first and the source's text second.
  for (const auto& c : cases)
    EXPECT_EQ(sameResult(c.game, c.stored, c.shown), c.same)
        << "game " << c.game << ": \"" << c.stored << "\" and \"" << c.shown << "\"";
  EXPECT_EQ(text(readStoredResult(1, "0,3,9,1,7")), "0 3 9 1 7");
  EXPECT_EQ(text(readStoredResult(1, "0 3 9 1 7")), "0 3 9 1 7");
  EXPECT_EQ(text(readStoredResult(1, "0,39,1,7")), "refused");
}

// A page and what its source's parse must make of it.
struct KeptPage {
  std::string name;
  std::string body;
  // Points to a row of the source table and does not own it.
  const Source* source;
  std::string period;  // empty: every number on the page in turn
};

// Every draw an adapter reads from a page, for the period given or for
// every number on the page that could be a period asked for: read as its
// game's result in its source's form, with the numbers the text shows.
size_t expectEveryDrawIsRead(const KeptPage& page) {
  SCOPED_TRACE(page.name);
  // A set, so a number that the page repeats is tried once and the count returned is of distinct
  // periods.
  std::set<std::string> periods;
  if (!page.period.empty()) {
    periods.insert(page.period);
  } else {
    // Static, so the pattern is built once and not for each page.
    static const Pattern number("[0-9]{6,12}");
    for (const Match& m : number.findAll(page.body)) {
      const std::string& shown = m.groups[0];
      periods.insert(shown);
      // Both forms are tried: 20180101001 is asked for as it stands and as 180101001.
      if (shown.size() > 2 && shown.starts_with("20")) periods.insert(shown.substr(2));  // "20" + the draw
    }
  }
  size_t found = 0;
  for (const std::string& period : periods) {
    const Parsed parsed = page.source->parse(page.body, period);
    const Found* draw = std::get_if<Found>(&parsed);
    // Not a failure: many numbers on a page are no period at all. Callers look at the returned
    // count to learn whether anything was found.
    if (draw == nullptr) continue;
    // Counted before the form is checked, so the result says how many draws the adapter gave,
    // including one that readResult then refuses.
    ++found;
    const std::optional<DrawnNumbers> numbers =
        readResult(page.source->gameType, page.source->separator, draw->numbers);
    EXPECT_TRUE(numbers) << "period " << period << ": \"" << draw->numbers << "\"";
    // The optional must not be dereferenced when empty. ASSERT_TRUE cannot be used above, because
    // it returns without a value and this function returns a count.
    if (!numbers) continue;
    // The numbers are the text's, one for one.
    std::string again;
    for (int n : *numbers) {
      if (!again.empty()) again += page.source->separator;
      // Game 9 writes two digits for each number, so 3 goes back as "03" and 10 stays as it is.
      if (page.source->gameType == 9 && n < 10) again += '0';
      again += std::to_string(n);
    }
    // Writing the numbers back and comparing the whole text catches a number changed, moved or
    // dropped, which a successful read alone would not show.
    EXPECT_EQ(again, draw->numbers);
  }
  return found;
}

TEST(ResultForm, EveryDrawReadFromTheKeptPagesIsRead) {
  // The spaces put the fixture at offset 21,000 and hold no digits, so they add no periods to try.
  std::string pk10Page(21000, ' ');
  pk10Page += fixture("pk10_tail.html");
  const struct {
    const char* name;
    std::string body;
    const char* label;
    // False means that no number on the page, asked for as a period, may give a draw.
    bool findsADraw;
  } pages[] = {
      {"cqssc_official.html", fixture("cqssc_official.html"), "cqssc_official", true},
      {"cqssc_official_utf8.html", fixture("cqssc_official_utf8.html"), "cqssc_official", true},
      {"cqssc_portal_good.json", fixture("cqssc_portal_good.json"), "cqssc_portal", true},
      {"cqssc_portal_previous_first.json", fixture("cqssc_portal_previous_first.json"), "cqssc_portal", true},
      {"cqssc_portal_empty.json", fixture("cqssc_portal_empty.json"), "cqssc_portal", false},
      {"cqssc_portal_number_field.json", fixture("cqssc_portal_number_field.json"), "cqssc_portal", false},
      {"cqssc_portal_error.html", fixture("cqssc_portal_error.html"), "cqssc_portal", false},
      {"tjssc_stats.html", fixture("tjssc_stats.html"), "tjssc_stats", true},
      {"tjssc_stats_gbk.html", fixture("tjssc_stats_gbk.html"), "tjssc_stats", true},
      {"xzssc_official.html", fixture("xzssc_official.html"), "xzssc_official", true},
      {"pk10_tail.html after 21,000 bytes", pk10Page, "pk10_official", true},
  };
  for (const auto& page : pages) {
    const size_t found = expectEveryDrawIsRead({page.name, page.body, &sourceNamed(page.label), ""});
    // The helper checks only the draws it finds, so without this a page from which nothing is read
    // any more would pass unnoticed.
    EXPECT_EQ(found > 0, page.findsADraw) << page.name << ": " << found << " draws";
  }
}

// The adapters' fuzz seeds are pages in each source's form too: a byte
// choosing the row, the period, a newline, the body.
TEST(ResultForm, EveryDrawReadFromTheFuzzSeedsIsRead) {
  const std::filesystem::path folder = std::filesystem::path(SOURCE_DIR) / "fuzz" / "corpus" / "adapters";
  // Sets, because a directory is listed in no fixed order and the two are compared as a whole at
  // the end.
  std::set<std::string> seeds, withADraw;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Binary mode keeps the seed's bytes as they are, with no translation of line ends.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string seed = bytes.str();
    ASSERT_FALSE(seed.empty()) << entry.path();
    // Without the cast, a byte such as 200 would be -56 where char is signed, and would become a
    // huge size_t that may select another row. The remainder keeps the index inside the table.
    const Source& source = sourceTable()[static_cast<unsigned char>(seed[0]) % sourceTable().size()];
    const size_t newline = seed.find('\n');
    // Without a newline there is no period, and npos + 1 wraps to 0, which would pass the whole
    // seed off as the body.
    ASSERT_NE(newline, std::string::npos) << entry.path();
    const std::string name = entry.path().filename().string();
    seeds.insert(name);
    // The period lies between the first byte and the first newline: with the newline at index 10
    // it is the nine characters from index 1. Later newlines belong to the body.
    if (expectEveryDrawIsRead({name, seed.substr(newline + 1), &source, seed.substr(1, newline - 1)}) > 0)
      withADraw.insert(name);
  }
  // Every seed gives its period's draw, but the one whose period is written
  // with a leading zero, which the page does not show.
  EXPECT_GE(seeds.size(), 12u);
  // Taken out after the count above, which includes it. The comparison of the sets works both
  // ways: another seed that gives no draw fails the test, and so does this one if it begins to
  // give one.
  seeds.erase("cqssc_official_leading_zero");
  EXPECT_EQ(withADraw, seeds);
}

}  // namespace
}  // namespace collector

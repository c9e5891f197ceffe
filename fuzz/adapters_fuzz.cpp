// Fuzz target: each source's parse function, through the rows of the
// source table (source_table.h, adapters.h).
//
// Input: one byte choosing the row (its value modulo the number of rows),
// the period text up to the first newline, then the page body.
// Holds: a parse is pure (a second parse gives the same outcome); only
// the Chongqing rows ever give a line; and a Found is always the draw of
// the period given:
//  - its draw number is the period read as a number;
//  - the page shows that draw in the source's form (the period itself, or
//    "20" and the period, or "20" and the Xinjiang site form of it);
//  - its numbers have the source's shape, and its lock text is the
//    period (Chongqing) or the numbers (the others);
//  - what then passes the check of its form, and so would be stored, is
//    exactly its game's numbers with the row's separator between them.

#include <string>
#include <variant>

#include "base/match.h"
#include "collect/models.h"
#include "fuzz_check.h"
#include "result_form.h"
#include "sources/adapters.h"
#include "sources/result_shape.h"
#include "sources/source_table.h"

namespace collector::fuzz {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Five single digits as the operators' pages write them, commas turned to
// spaces: nine characters of digits and spaces.
bool digitsAndSpaces(std::string_view numbers) {
  if (numbers.size() != 9) return false;
  for (char c : numbers) {
    if (!isDigit(c) && c != ' ') return false;
  }
  return true;
}

// Ten two-digit places, one space between two: "10 03 07 01 05 08 02 09 04 06".
bool tenPairs(std::string_view numbers) {
  if (numbers.size() != 29) return false;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i % 3 == 2 ? numbers[i] != ' ' : !isDigit(numbers[i])) return false;
  }
  return true;
}

// The form in which each source's page shows the draw of `period`, and
// from which byte on it is looked for; empty when the source's page
// cannot show it in a form the body can be searched for (the portal's
// JSON may escape it).
struct Shown {
  std::string text;
  size_t from = 0;
};

void checkFound(std::string_view label, std::string_view body, std::string_view period, const Found& found) {
  const std::optional<int64_t> draw = parseInt64(period);
  FUZZ_CHECK(draw.has_value());
  FUZZ_CHECK(found.issue == *draw);
  Shown shown;
  if (label == "cqssc_official") {
    FUZZ_CHECK(period.size() == 9 && allDigits(period));
    FUZZ_CHECK(digitsAndSpaces(found.numbers));
    FUZZ_CHECK(found.lockText == period);
    shown.text = period;
  } else if (label == "cqssc_portal") {
    FUZZ_CHECK(isValidUtf8(found.numbers));
    FUZZ_CHECK(found.lockText == period);
  } else if (label == "tjssc_stats") {
    FUZZ_CHECK(period.size() == 9 && allDigits(period));
    FUZZ_CHECK(digitsAndSpaces(found.numbers));
    FUZZ_CHECK(found.lockText == found.numbers);
    shown.text = "20" + std::string(period);
  } else if (label == "xzssc_official") {
    const std::string siteForm = xzsscSiteForm(period);
    FUZZ_CHECK(siteForm.size() == 8 && allDigits(siteForm));
    FUZZ_CHECK(digitsAndSpaces(found.numbers));
    FUZZ_CHECK(found.lockText == found.numbers);
    shown.text = "20" + siteForm;
  } else if (label == "pk10_official") {
    FUZZ_CHECK(period.size() == 6 && allDigits(period));
    FUZZ_CHECK(tenPairs(found.numbers));
    FUZZ_CHECK(found.lockText == found.numbers);
    shown = {std::string(period), 21000};
  } else {
    FUZZ_CHECK(!"every row of the source table has its rule here");
  }
  if (!shown.text.empty()) {
    FUZZ_CHECK(body.size() > shown.from && body.substr(shown.from).find(shown.text) != std::string_view::npos);
  }
}

bool sameOutcome(const Parsed& a, const Parsed& b) {
  if (a.index() != b.index()) return false;
  if (const Found* found = std::get_if<Found>(&a)) {
    const Found& other = std::get<Found>(b);
    return found->numbers == other.numbers && found->issue == other.issue && found->lockText == other.lockText;
  }
  if (const Line* line = std::get_if<Line>(&a)) return line->text == std::get<Line>(b).text;
  return true;
}

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  std::string_view input = fuzz::bytesOf(data, size);
  const std::vector<Source>& table = sourceTable();
  const Source& source = table[fuzz::takeByte(input) % table.size()];
  const std::string_view period = fuzz::takeLine(input);
  const std::string_view body = input;

  const Parsed parsed = source.parse(body, period);
  FUZZ_CHECK(fuzz::sameOutcome(parsed, source.parse(body, period)));
  if (const Line* line = std::get_if<Line>(&parsed)) {
    FUZZ_CHECK(source.label == "cqssc_official" || source.label == "cqssc_portal");
    FUZZ_CHECK(!line->text.empty());
  } else if (const Found* found = std::get_if<Found>(&parsed)) {
    fuzz::checkFound(source.label, body, period, *found);
    const std::optional<DrawnNumbers> numbers = readResult(source.gameType, source.separator, found->numbers);
    if (numbers) FUZZ_CHECK(fuzz::isResultInForm(source.gameType, source.separator, found->numbers, *numbers));
  }
  return 0;
}

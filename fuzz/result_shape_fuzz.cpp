// Fuzz target: the check of a result's form before the store, and the
// comparison of a stored row with a source's text (result_shape.h).
//
// Input: one byte choosing a row of the source table (its value modulo
// the number of rows), then the text that row's parse handed over.
// Holds:
//  - what passes is exactly the row's game's numbers written out with the
//    row's separator, and its numbers are the game's (isResultInForm);
//  - every result of the game written out so passes, with its numbers (a
//    result made from the input's bytes), so nothing that is one is
//    refused;
//  - a stored row's text is read only in the form of one of its game's
//    rows, and two texts are one result exactly when both read and give
//    the same numbers.

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "result_form.h"
#include "sources/result_shape.h"
#include "sources/source_table.h"

namespace collector::fuzz {
namespace {

// A result of `game` drawn from the bytes of `text`: single digits, or
// the ten places shuffled by them.
std::vector<int> resultFrom(int64_t game, std::string_view text) {
  const std::optional<GameForm> form = gameFormOf(game);
  if (!form) return {};
  std::vector<int> numbers(form->count);
  if (!form->twoDigits) {
    for (size_t i = 0; i < numbers.size(); ++i)
      numbers[i] = i < text.size() ? static_cast<unsigned char>(text[i]) % 10 : 0;
    return numbers;
  }
  std::iota(numbers.begin(), numbers.end(), 1);
  for (size_t i = numbers.size() - 1; i > 0; --i) {
    const size_t pick = i < text.size() ? static_cast<unsigned char>(text[i]) % (i + 1) : 0;
    std::swap(numbers[i], numbers[pick]);
  }
  return numbers;
}

void checkStored(int64_t game, std::string_view text) {
  const std::optional<DrawnNumbers> stored = readStoredResult(game, text);
  bool inSomeRowsForm = false;
  for (const Source* row : sourcesFor(game, sourceTable())) {
    const std::optional<DrawnNumbers> read = readResult(game, row->separator, text);
    if (!read) continue;
    FUZZ_CHECK(stored && *stored == *read);
    inSomeRowsForm = true;
  }
  if (stored) FUZZ_CHECK(inSomeRowsForm);
}

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  std::string_view input = fuzz::bytesOf(data, size);
  const std::vector<Source>& table = sourceTable();
  const Source& row = table[fuzz::takeByte(input) % table.size()];
  const std::string_view text = input;

  const std::optional<DrawnNumbers> read = readResult(row.gameType, row.separator, text);
  if (read) FUZZ_CHECK(fuzz::isResultInForm(row.gameType, row.separator, text, *read));

  const DrawnNumbers made = fuzz::resultFrom(row.gameType, text);
  const std::string written = fuzz::writtenOut(row.gameType, row.separator, made);
  FUZZ_CHECK(fuzz::isResultInForm(row.gameType, row.separator, written, made));
  const std::optional<DrawnNumbers> readBack = readResult(row.gameType, row.separator, written);
  FUZZ_CHECK(readBack && *readBack == made);

  fuzz::checkStored(row.gameType, text);
  const std::optional<DrawnNumbers> stored = readStoredResult(row.gameType, text);
  FUZZ_CHECK(sameResult(row.gameType, text, written) == (stored && *stored == made));
  FUZZ_CHECK(sameResult(row.gameType, written, text) == sameResult(row.gameType, text, written));
  FUZZ_CHECK(sameResult(row.gameType, text, text) == stored.has_value());
  return 0;
}

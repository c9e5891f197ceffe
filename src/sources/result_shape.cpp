/*
 * Reads a drawn-numbers text against the fixed form of its game and gives the numbers only when
 * the whole text fits. readResult does the reading, led by the form that formOf picks.
 * readStoredResult repeats it with the separator of each source of the game, and sameResult
 * compares two such readings, so texts with different separators can be equal.
 */
#include "sources/result_shape.h"

#include <bitset>

#include "base/text.h"
#include "sources/source_table.h"

namespace collector {
namespace {

// What every number of a game's result is, and how many there are.
struct Form {
  size_t count = 0;
  size_t width = 0;  // digits of each number, leading zeros written
  int lowest = 0;
  int highest = 0;
  bool eachOnce = false;
  std::string_view words;
};

constexpr Form kFiveDigits{5, 1, 0, 9, false, "five digits 0-9"};
// Game 9 draws the places of ten cars: every place once.
constexpr Form kTenPlaces{10, 2, 1, 10, true, "ten two-digit numbers 01 to 10, each once"};
// Sizes the `seen` set in readResult, so it must be no less than the highest value of any form
// with eachOnce.
constexpr int kMostPlaces = 10;

const Form* formOf(int64_t game) {
  switch (game) {
    case 1:
    case 4:
    case 7:
      return &kFiveDigits;
    case 9:
      return &kTenPlaces;
    default:
      return nullptr;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<DrawnNumbers> readResult(int64_t game, std::string_view separator, std::string_view text) {
  const Form* form = formOf(game);
  if (form == nullptr) return std::nullopt;
  DrawnNumbers numbers;
  std::bitset<kMostPlaces + 1> seen;
  for (size_t i = 0; i < form->count; ++i) {
    if (i > 0) {
      if (!text.starts_with(separator)) return std::nullopt;
      text.remove_prefix(separator.size());
    }
    if (text.size() < form->width) return std::nullopt;
    int value = 0;
    for (char c : text.substr(0, form->width)) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    text.remove_prefix(form->width);
    // Must come before `seen` is indexed, because a bitset's operator[] does not check its index:
    // "11" in game 9 ends here.
    if (value < form->lowest || value > form->highest) return std::nullopt;
    if (form->eachOnce) {
      if (seen[static_cast<size_t>(value)]) return std::nullopt;
      seen[static_cast<size_t>(value)] = true;
    }
    numbers.push_back(value);
  }
  // After five numbers "0 3 9 1 7 5" still holds " 5", so it is refused.
  if (!text.empty()) return std::nullopt;
  return numbers;
}

// For game 1 the separators are tried as "," and then " ": "0 3 9 1 7" fails the first reading and
// passes the second.
std::optional<DrawnNumbers> readStoredResult(int64_t game, std::string_view text) {
  for (const Source* source : sourcesFor(game, sourceTable())) {
    if (std::optional<DrawnNumbers> numbers = readResult(game, source->separator, text)) return numbers;
  }
  return std::nullopt;
}

bool sameResult(int64_t game, std::string_view stored, std::string_view shown) {
  const std::optional<DrawnNumbers> a = readStoredResult(game, stored);
  const std::optional<DrawnNumbers> b = readStoredResult(game, shown);
  return a && b && *a == *b;
}

std::string resultFormText(int64_t game, std::string_view separator) {
  const Form* form = formOf(game);
  if (form == nullptr) return "a result of a game with a known form";
  return std::string(form->words) + ", " + quoteText(separator) + " between two";
}

}  // namespace collector

#include "sources/result_shape.h"

#include <bitset>

namespace collector {
namespace {

constexpr size_t kFiveDigits = 5;
constexpr size_t kPlaces = 10;  // game 9: the places 1 to 10, each drawn once

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool fiveDigits(std::string_view numbers) {
  size_t digits = 0;
  for (char c : numbers)
    if (isDigit(c)) ++digits;
  return digits == kFiveDigits;
}

// Ten runs of exactly two digits, each 01 to 10 and none twice. A run is
// as long as the digits stand together: "0102" is one run of four.
bool tenPlaces(std::string_view numbers) {
  std::bitset<kPlaces + 1> seen;
  size_t runs = 0;
  size_t at = 0;
  while (at < numbers.size()) {
    if (!isDigit(numbers[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < numbers.size() && isDigit(numbers[end])) ++end;
    if (end - at != 2) return false;
    const size_t place = static_cast<size_t>(numbers[at] - '0') * 10 + static_cast<size_t>(numbers[at + 1] - '0');
    if (place < 1 || place > kPlaces || seen[place]) return false;
    seen[place] = true;
    ++runs;
    at = end;
  }
  return runs == kPlaces;
}

}  // namespace

bool hasResultShape(int64_t game, std::string_view numbers) {
  switch (game) {
    case 1:
    case 4:
    case 7:
      return fiveDigits(numbers);
    case 9:
      return tenPlaces(numbers);
    default:
      return true;
  }
}

std::string_view resultShapeText(int64_t game) {
  switch (game) {
    case 1:
    case 4:
    case 7:
      return "five digits 0-9";
    case 9:
      return "ten two-digit numbers 01 to 10, each once";
    default:
      return "";
  }
}

std::string digitsOf(std::string_view numbers) {
  std::string digits;
  for (char c : numbers)
    if (isDigit(c)) digits += c;
  return digits;
}

}  // namespace collector

/*
 * Tests number texts for blankness and swaps commas for spaces one for one: "1,,2" gets two
 * spaces.
 */
#include "sources/parsed.h"

#include <algorithm>

namespace collector {

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::string commasToSpaces(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ',', ' ');
  return out;
}

}  // namespace collector

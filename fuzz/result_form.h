// The form of a game's result written out from scratch, for the targets
// that hold what passes the check of a result's form (result_shape.h)
// against it: written here from the games' rules, not from that code.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector::fuzz {

struct GameForm {
  size_t count = 0;
  bool twoDigits = false;  // 01 to 10, each once; else single digits 0-9
};

// Nothing for a game without results.
inline std::optional<GameForm> gameFormOf(int64_t game) {
  if (game == 1 || game == 4 || game == 7) return GameForm{5, false};
  if (game == 9) return GameForm{10, true};
  return std::nullopt;
}

// `numbers` written as `game`'s sources write them, `separator` between two.
inline std::string writtenOut(int64_t game, std::string_view separator, const std::vector<int>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += separator;
    if (game == 9 && numbers[i] < 10) text += '0';
    text += std::to_string(numbers[i]);
  }
  return text;
}

// Whether `numbers` are a result of `game` and `text` is exactly them
// written out with `separator`.
inline bool isResultInForm(int64_t game, std::string_view separator, std::string_view text,
                           const std::vector<int>& numbers) {
  const std::optional<GameForm> form = gameFormOf(game);
  if (!form || numbers.size() != form->count) return false;
  std::bitset<11> seen;
  for (int n : numbers) {
    if (form->twoDigits) {
      if (n < 1 || n > 10 || seen[static_cast<size_t>(n)]) return false;
      seen[static_cast<size_t>(n)] = true;
    } else if (n < 0 || n > 9) {
      return false;
    }
  }
  return text == writtenOut(game, separator, numbers);
}

}  // namespace collector::fuzz

// The shape of a result: what a drawn-numbers text must hold before it may
// be stored as a result of its game, read from its digits alone.
//
//   games 1, 4, 7   exactly five digits 0-9
//   game 9          exactly ten runs of two digits, 01 to 10, each once
//
// Every byte that is not an ASCII digit is a separator, whatever it is
// ("0,3,9,1,7", "0 3 9 1 7" and "0|3|9|1|7" have one shape): the check only
// reads the text, which is stored as the source wrote it. It refuses only
// what can never be a result - a placeholder such as "-,-,-,-,-", a text
// with a digit missing - and says nothing of whether a result is the right
// one; two sources are held against each other for that (digitsOf).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace collector {

// Whether `numbers` has the shape of a result of `game`. A game without a
// shape of its own here passes.
bool hasResultShape(int64_t game, std::string_view numbers);

// The shape of `game` in words, for the line that refuses a text: "five
// digits 0-9". Empty for a game without a shape.
std::string_view resultShapeText(int64_t game);

// The ASCII digits of `numbers` in order, every other byte left out: two
// texts of one result, whatever their separators, give the same digits.
std::string digitsOf(std::string_view numbers);

}  // namespace collector

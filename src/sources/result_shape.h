// The form of a result: what a drawn-numbers text must be, exactly, before
// it may be stored as a result of its game, and the numbers read from it.
//
// Thread safety: pure functions.
//
//   games 1, 4, 7   five numbers, each one digit 0-9
//   game 9          ten numbers, each two digits 01 to 10, each once
//
// Between two numbers stands exactly the separator that the text's source
// writes there (the `separator` column of the source table), and nothing
// else stands anywhere: no markup, no letters, nothing before the first
// number or after the last, no sixth number, no number of two digits in a
// game of one. A text of any other form is no result, whatever digits it
// holds: "0,39,1,7" has the digits of "0,3,9,1,7" but four numbers.
//
// The text is stored as the source wrote it; the numbers read from it are
// what two sources of one draw compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// The numbers of one result in the order drawn, as values.
using DrawnNumbers = std::vector<int>;

// The numbers of `text` when it is exactly a result of `game` written with
// `separator` between two numbers; nothing otherwise, and nothing for a
// game without a form here.
std::optional<DrawnNumbers> readResult(int64_t game, std::string_view separator, std::string_view text);

// The numbers of a stored row's `text`, whose source is not known: read in
// the form of each source of `game` in the shipped source table in turn.
// Nothing when no source of the game writes such a text (a row stored
// before its form was checked, say).
std::optional<DrawnNumbers> readStoredResult(int64_t game, std::string_view text);

// Whether the stored row's text `stored` and the text `shown` are one
// result of `game`: both read (readStoredResult) and give the same
// numbers. A text that reads as no result is the same as no other.
bool sameResult(int64_t game, std::string_view stored, std::string_view shown);

// The form of `game` written with `separator`, in words, for the line that
// refuses a text: `five digits 0-9, "," between two`.
std::string resultFormText(int64_t game, std::string_view separator);

}  // namespace collector

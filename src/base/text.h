// Small text helpers shared by every layer: case-blind comparison, hex
// digits, quoting and escaping, and the one form of integers in text.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace collector {

// Equal when ASCII letters are compared without regard to their case.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit, or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text in double quotes with a backslash before every double quote and
// backslash, and unprintable bytes as backslash escapes (\n, \t, \x00...);
// bytes from 0x80 up stay as they are, so UTF-8 messages stay readable.
std::string quoteText(std::string_view text);

// The text with its control bytes (0x00 to 0x1f and 0x7f) written as
// quoteText writes them (\n, \t, \x00...), without quotes; every other
// byte, a backslash included, stays as it is. A text without control bytes
// comes back unchanged.
std::string escapeControlBytes(std::string_view text);

// Base-10 text of an integer: no leading zeros, a minus sign only when
// negative. Game types and draw numbers appear in URLs, keys and lines only
// in this form.
inline std::string decimalText(int64_t value) { return std::to_string(value); }

// Reads a decimal 64-bit signed integer: an optional sign followed by one
// or more ASCII digits, nothing else, within range. nullopt otherwise.
std::optional<int64_t> parseInt64(std::string_view text);

}  // namespace collector

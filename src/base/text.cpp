#include "base/text.h"

#include <charconv>

namespace collector {
namespace {

// Appends the escape of a control byte and returns true; false for any
// other byte, which the caller writes itself.
bool appendControlEscape(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\a':
      out += "\\a";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\v':
      out += "\\v";
      return true;
    default:
      if (c >= 0x20 && c != 0x7f) return false;
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      return true;
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!appendControlEscape(out, c)) {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (!appendControlEscape(out, c)) out += static_cast<char>(c);
  }
  return out;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign, so a plus is
  // stepped over here; what follows must then start with a digit.
  std::string_view digits = text;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  const std::string_view magnitude = !plus && digits.starts_with('-') ? digits.substr(1) : digits;
  if (magnitude.empty() || magnitude.front() < '0' || magnitude.front() > '9') return std::nullopt;
  int64_t value = 0;
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(digits.data(), last, value, 10);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace collector

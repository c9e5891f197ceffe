#include "models.h"

#include <charconv>

namespace collector {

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

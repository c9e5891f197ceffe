/*
 * Checks two calls that keep no state between cases: reading a whole text as a signed 64-bit
 * number, and spelling out a cache key.
 */
#include "collect/models.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace collector {
namespace {

// One past either a valid text or the range is refused, not trimmed or wrapped: "1 " and
// 9223372036854775808 both give no value.
TEST(Models, ParseInt64) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"170807050", true, 170807050},
      {"0123", true, 123},
      {"-5", true, -5},
      {"+7", true, 7},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"0x10", false, 0},
      {"--1", false, 0},
      {"+-5", false, 0},
      {"-+5", false, 0},
      {"+", false, 0},
  };
  for (const Case& c : cases) {
    const std::optional<int64_t> value = parseInt64(c.text);
    EXPECT_EQ(value.has_value(), c.ok) << c.text;
    // Testing value as well keeps a wrongly refused text from dereferencing an empty optional.
    if (c.ok && value) {
      EXPECT_EQ(*value, c.value) << c.text;
    }
  }
}

TEST(Models, ResultCacheKeyIsDecimalText) {
  EXPECT_EQ(resultCacheKey(1, 170807050), "Client_1_170807050");
  EXPECT_EQ(resultCacheKey(0, 0), "Client_0_0");
  EXPECT_EQ(resultCacheKey(9, -1), "Client_9_-1");
}

}  // namespace
}  // namespace collector

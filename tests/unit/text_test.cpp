/*
 * Checks that quoting and escaping write control bytes as backslash sequences, and that case is
 * folded for ASCII letters alone.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

TEST(Text, QuoteText) {
  EXPECT_EQ(quoteText("127.0.0.1:5432"), "\"127.0.0.1:5432\"");
  EXPECT_EQ(quoteText("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Text, EscapeControlBytesLeavesEveryOtherByte) {
  EXPECT_EQ(escapeControlBytes("1 2 3 4 5"), "1 2 3 4 5");
  EXPECT_EQ(escapeControlBytes("a\"b\\c \xBF\xAA 开奖"), "a\"b\\c \xBF\xAA 开奖");
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(escapeControlBytes(std::string("\n\r\t\x00\x1f\x7f", 6)), "\\n\\r\\t\\x00\\x1f\\x7f");
}

TEST(Text, EqualsIgnoringCaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoringCase("Last_Open", "last_open"));
  EXPECT_FALSE(equalsIgnoringCase("last_open", "last_ope"));
  EXPECT_FALSE(equalsIgnoringCase("\xC3\x89", "\xC3\xA9"));  // no folding beyond ASCII
}

}  // namespace
}  // namespace collector

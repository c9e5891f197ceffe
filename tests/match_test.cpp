// Pattern matching over bodies taken as text: invalid UTF-8 bytes are one
// character each, valid UTF-8 characters are one character each, matches
// come back as the original bytes, leftmost-first, all matches without
// overlap.

#include "match.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace collector {
namespace {

using Groups = std::vector<std::string>;

// Flattens each match to its groups so that whole results compare with ==. The first group is the
// whole match and the captures follow in order, so "<(.+?)>" on "<a><b>" gives {"<a>", "a"} and
// {"<b>", "b"}.
std::vector<Groups> allGroups(const Pattern& pattern, std::string_view text) {
  std::vector<Groups> out;
  for (const Match& match : pattern.findAll(text)) out.push_back(match.groups);
  return out;
}

// The text is a std::string and not a char pointer, so a NUL byte in it does not cut it short. An
// empty want means no match at all, while {{""}} would mean one match that is empty.
struct MatchCase {
  const char* name;
  std::string pattern;
  std::string text;
  std::vector<Groups> want;  // groups of each match, in order
};

// The literals are split after some hex escapes because a C++ hex escape takes every hex digit
// that follows: "\xFF" joined to "C" would be read as the single escape \xFFC. Keep the split when
// adding a case whose next character is 0-9, a-f or A-F.
TEST(MatchTest, FindsAllMatchesWithTheBodysCharacters) {
  using namespace std::string_literals;
  const std::string han = "\xE4\xB8\xAD";  // one UTF-8 character, three bytes
  // Empty matches follow two rules. The search steps one character after an empty match, so "x*"
  // on "a" plus a three-byte character matches before, between and after them: three matches, not
  // five. No empty match is reported where the previous match ended: "a*" on "baaac" gives "" at
  // 0, "aaa" at 1 to 4, nothing at 4, and "" at 5.
  const MatchCase cases[] = {
      // Bytes that are not UTF-8 (GBK text) are characters to "." and [\S\s].
      {"gbk bytes inside a lazy any-run",
       R"(B([\S\s]+?)C)",
       "AB\xD6\xD0\xFF"
       "CD",
       {{"B\xD6\xD0\xFF"
         "C",
         "\xD6\xD0\xFF"}}},
      {"dot takes an invalid byte",
       "A(.)C",
       "A\xFF"
       "C",
       {{"A\xFF"
         "C",
         "\xFF"}}},
      {"each invalid byte is one character",
       "A(...)C",
       "A\xD6\xD0\xFF"
       "C",
       {{"A\xD6\xD0\xFF"
         "C",
         "\xD6\xD0\xFF"}}},
      {"three invalid bytes are not one character",
       "A(.)C",
       "A\xD6\xD0\xFF"
       "C",
       {}},
      {"a cut-off sequence is one character a byte",
       "A(.)(.)C",
       "A\xE4\xB8"
       "C",
       {{"A\xE4\xB8"
         "C",
         "\xE4", "\xB8"}}},
      {"overlong form is two invalid bytes",
       "A(.)(.)C",
       "A\xC0\xAF"
       "C",
       {{"A\xC0\xAF"
         "C",
         "\xC0", "\xAF"}}},
      {"surrogate form is three invalid bytes",
       "A(.)(.)(.)C",
       "A\xED\xA0\x80"
       "C",
       {{"A\xED\xA0\x80"
         "C",
         "\xED", "\xA0", "\x80"}}},
      {"a leading continuation byte is a character",
       "^(.)A",
       "\x80"
       "A",
       {{"\x80"
         "A",
         "\x80"}}},
      // Valid UTF-8 characters count once, whatever their length.
      {"a UTF-8 character is one character", "A(.)C", "A" + han + "C", {{"A" + han + "C", han}}},
      {"a UTF-8 character is not three", "A(...)C", "A" + han + "C", {}},
      {"UTF-8 quotes where .? stands",
       "class=(.?)x(.?)>",
       "<li class=\xE2\x80\x9Cx\xE2\x80\x9D>",
       {{"class=\xE2\x80\x9Cx\xE2\x80\x9D>", "\xE2\x80\x9C", "\xE2\x80\x9D"}}},
      {"a real U+FFFD beside an invalid byte",
       "(.)(.)",
       "\xEF\xBF\xBD\xFF",
       {{"\xEF\xBF\xBD\xFF", "\xEF\xBF\xBD", "\xFF"}}},
      {"offsets after invalid bytes map back",
       R"((\S+) (\S+))",
       "x\xFFy \xFE"
       "z" +
           han,
       {{"x\xFFy \xFE"
         "z" +
             han,
         "x\xFFy",
         "\xFE"
         "z" +
             han}}},
      {"a NUL byte is a character", "A(.)C", "A\0C"s, {{"A\0C"s, "\0"s}}},
      // Classes.
      {"dot stops at a newline", "A.C", "A\nC", {}},
      {"[\\S\\s] takes a newline", R"(A[\S\s]C)", "A\nC", {{"A\nC"}}},
      {"\\d is ASCII only", R"(\d)", "\xD9\xA3", {}},
      // Leftmost-first, greedy and lazy.
      {"first alternative wins", "a|ab", "ab", {{"a"}}},
      {"alternatives decide left to right", "(a|ab)(c|bcd)", "abcd", {{"abcd", "a", "bcd"}}},
      {"greedy runs to the last", "<(.+)>", "<a><b>", {{"<a><b>", "a><b"}}},
      {"lazy stops at the first", "<(.+?)>", "<a><b>", {{"<a>", "a"}, {"<b>", "b"}}},
      {"leftmost start wins over a longer later match", "b+|a", "abbb", {{"a"}, {"bbb"}}},
      // All matches: successive, never overlapping.
      {"matches do not overlap", "aba", "ababa", {{"aba"}}},
      {"pairs of digits left to right", "[0-9]{2}", "12345", {{"12"}, {"34"}}},
      {"a group that took no part is empty", "(a)|(b)", "b", {{"b", "", "b"}}},
      {"empty matches step one character", "x*", "a" + han, {{""}, {""}, {""}}},
      {"empty matches step one invalid byte", "x*", "\xFF\xFE", {{""}, {""}, {""}}},
      {"no empty match right after a match", "a*", "baaac", {{""}, {"aaa"}, {""}}},
      {"empty text", "a", "", {}},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Pattern pattern(c.pattern);
    // A pattern that failed to compile finds nothing, so without this check the cases that want no
    // match would pass for the wrong reason.
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ(allGroups(pattern, c.text), c.want);
  }
}

// The second argument caps the number of matches. Zero asks for none and does not mean "no limit";
// leaving the argument out returns all four.
TEST(MatchTest, LimitStopsTheSearch) {
  const Pattern pattern("[0-9]{2}");
  EXPECT_EQ(pattern.findAll("11 22 33 44", 2).size(), 2u);
  EXPECT_EQ(pattern.findAll("11 22 33 44", 0).size(), 0u);
  EXPECT_EQ(pattern.findAll("11 22 33 44").size(), 4u);
}

// Uses findAll as the reference, so the table holds no expected groups. On "axxb" the pattern "x*"
// ends with the empty match at offset 4, not with "xx". In the case with invalid bytes the first
// "20" has no digits after it, so the last match is "2022</td>".
TEST(MatchTest, FindLastIsTheLastOfFindAll) {
  const struct {
    const char* pattern;
    std::string text;
  } cases[] = {
      {"([0-9])([0-9])", "11 22 33"},
      {"([0-9])([0-9])", "no digits"},
      {"x*", "axxb"},  // empty matches too
      {"(20)([0-9]{2})(</td>)",
       "20\xff\xfe"
       "2011</td>\xff"
       "2022</td>"},
      {"(unclosed", "(unclosed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // ok() is not asserted here because the unclosed pattern belongs to the table: both searches
    // must then come back empty.
    const Pattern pattern(c.pattern);
    const std::vector<Match> all = pattern.findAll(c.text);
    const std::optional<Match> last = pattern.findLast(c.text);
    // Must stop the test on a mismatch, since all.back() below needs a list that is not empty.
    ASSERT_EQ(last.has_value(), !all.empty());
    if (last) {
      EXPECT_EQ(last->groups, all.back().groups);
    }
  }
}

// A bad pattern is reported through ok() and error(), and searching with it is still allowed. The
// text equals the pattern, so treating the pattern as a plain string would show up as a match.
TEST(MatchTest, BadPatternMatchesNothing) {
  const Pattern pattern("(unclosed");
  EXPECT_FALSE(pattern.ok());
  EXPECT_FALSE(pattern.error().empty());
  EXPECT_TRUE(pattern.findAll("(unclosed").empty());
}

// Each invalid byte becomes its own U+FFFD (EF BF BD), so the text grows by two bytes for each
// one: the two bytes D6 D0 come back as six. F4 90 80 80 has the shape of a four-byte character
// but gives four replacements, not one.
TEST(MatchTest, ValidUtf8ReplacesOnlyInvalidBytes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xD6\xD0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.want) << c.in;
}

// One compiled pattern shared by several threads, as adapter runs share
// theirs.
TEST(MatchTest, SharedPatternAcrossThreads) {
  // Compiled before the threads start, which then share it through the const findAll alone. The
  // first two groups need "20" and nine digits, eleven in all.
  static const Pattern pattern(R"((20)([0-9]{9})(</td>)([\S\s]+?)(<td>)([,0-9]{9})(</td>))");
  std::string page;
  // Starting at 10 keeps the row number at two digits, so every row has an eleven-digit number
  // such as 20170807010. A one-digit row would not match.
  for (int row = 10; row < 40; ++row) {
    // The second cell holds four bytes that are not valid UTF-8. The lazy [\S\s]+? has to cross
    // them to reach the nine characters of "1,2,3,4,5".
    page += "<tr><td>201708070" + std::to_string(row) + "</td><td>\xB5\xDA\xC6\xDA</td><td>1,2,3,4,5</td></tr>\n";
  }
  // One slot for each thread, sized before any thread starts: the vector never moves and no two
  // threads write the same element, so no lock is needed.
  std::vector<size_t> counts(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < counts.size(); ++t) {
    // t is captured by value because the loop goes on changing it; by reference, a thread could
    // add to another's slot.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) counts[t] += pattern.findAll(page).size();
    });
  }
  // All threads must be joined before the counts are read.
  for (std::thread& thread : threads) thread.join();
  // 30 rows found in each of 20 rounds make 600 for each thread.
  for (size_t count : counts) EXPECT_EQ(count, 30u * 20u);
}

}  // namespace
}  // namespace collector

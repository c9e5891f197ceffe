// Pattern matching over bodies taken as text: invalid UTF-8 bytes are one
// character each, valid UTF-8 characters are one character each, matches
// come back as the original bytes, leftmost-first, all matches without
// overlap.

#include "base/match.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Every allocation of this test binary that goes through operator new
// (std::string, std::vector, RE2's own memory) is counted, so that a test
// can measure the peak of what a search allocates beside the body.
// Replacing the global operator new is a process-wide act: it is done here,
// in the one test binary that measures, and nowhere else.
namespace {
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};
}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const size_t live = liveBytes += malloc_usable_size(block);
  size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  liveBytes.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

void operator delete(void* block, size_t) noexcept { operator delete(block); }

namespace collector {
namespace {

using Groups = std::vector<std::string>;

std::vector<Groups> allGroups(const Pattern& pattern, std::string_view text) {
  std::vector<Groups> out;
  for (const Match& match : pattern.findAll(text)) out.push_back(match.groups);
  return out;
}

struct MatchCase {
  const char* name;
  std::string pattern;
  std::string text;
  std::vector<Groups> want;  // groups of each match, in order
};

TEST(MatchTest, FindsAllMatchesWithTheBodysCharacters) {
  using namespace std::string_literals;
  const std::string han = "\xE4\xB8\xAD";  // one UTF-8 character, three bytes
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
      {"an invalid byte is no letter, digit, space or punctuation",
       R"(A[\w\s[:punct:]]C)",
       "A\xFF"
       "C",
       {}},
      {"\\S and \\W take invalid bytes",
       R"(A(\S)(\W)C)",
       "A\xFF\xFE"
       "C",
       {{"A\xFF\xFE"
         "C",
         "\xFF", "\xFE"}}},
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
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ(allGroups(pattern, c.text), c.want);
  }
}

TEST(MatchTest, LimitStopsTheSearch) {
  const Pattern pattern("[0-9]{2}");
  EXPECT_EQ(pattern.findAll("11 22 33 44", 2).size(), 2u);
  EXPECT_EQ(pattern.findAll("11 22 33 44", 0).size(), 0u);
  EXPECT_EQ(pattern.findAll("11 22 33 44").size(), 4u);
}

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
    const Pattern pattern(c.pattern);
    const std::vector<Match> all = pattern.findAll(c.text);
    const std::optional<Match> last = pattern.findLast(c.text);
    ASSERT_EQ(last.has_value(), !all.empty());
    if (last) {
      EXPECT_EQ(last->groups, all.back().groups);
    }
  }
}

TEST(MatchTest, BadPatternMatchesNothing) {
  const Pattern pattern("(unclosed");
  EXPECT_FALSE(pattern.ok());
  EXPECT_FALSE(pattern.error().empty());
  EXPECT_TRUE(pattern.findAll("(unclosed").empty());
}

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

TEST(MatchTest, IsValidUtf8AnywhereInTheText) {
  const struct {
    const char* name;
    std::string piece;
    bool valid;
  } pieces[] = {
      {"three-byte character", "\xE4\xB8\xAD", true},
      {"four-byte character", "\xF0\x9F\x98\x80", true},
      {"GBK pair", "\xD6\xD0", false},
      {"stray continuation byte", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut-off character", "\xE4\xB8", false},
  };
  // Before, across and after the blocks a vectorised check works in.
  for (const auto& p : pieces) {
    for (size_t at : {size_t{0}, size_t{7}, size_t{31}, size_t{63}, size_t{64}, size_t{100}, size_t{129}}) {
      SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(at));
      std::string text(at, 'a');
      text += p.piece;
      EXPECT_EQ(isValidUtf8(text), p.valid);
      text += std::string(130 - at, 'b');
      EXPECT_EQ(isValidUtf8(text), p.valid);
    }
  }
  EXPECT_TRUE(isValidUtf8(""));
}

// Each invalid byte is one character, wherever it falls among runs of
// ASCII that the search passes over several bytes at a time.
TEST(MatchTest, InvalidBytesAmongLongAsciiRunsAreOneCharacterEach) {
  const Pattern notA("[^a]");
  for (const std::string invalid : {"\xFF", "\xD6\xD0", "\xE4\xB8", "\x80\x80\x80"}) {
    for (size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(std::to_string(at) + " ASCII bytes before");
      const std::string body = std::string(at, 'a') + invalid + "\xE4\xB8\xAD" + std::string(19 - at, 'a');
      const std::vector<Match> found = notA.findAll(body);
      ASSERT_EQ(found.size(), invalid.size() + 1);
      for (size_t i = 0; i < invalid.size(); ++i) EXPECT_EQ(found[i].groups[0], invalid.substr(i, 1));
      EXPECT_EQ(found.back().groups[0], "\xE4\xB8\xAD");
    }
  }
}

// `unit` repeated to fill `size` bytes (less the rest of a unit), with room
// for `more`.
std::string repeated(const std::string& unit, size_t size, size_t more) {
  const size_t length = size / unit.size() * unit.size();
  std::string text;
  text.reserve(length + more);
  text = unit;
  while (text.size() * 2 <= length) text += text;
  text.append(text, 0, length - text.size());
  return text;
}

// The peak of the bytes allocated while `pattern` searches `body`, beyond
// what was allocated before the search began.
size_t peakExtraBytes(const Pattern& pattern, std::string_view body, size_t& found) {
  const size_t before = liveBytes.load();
  peakBytes.store(before);
  found = pattern.findAll(body).size();
  return peakBytes.load() - before;
}

// A hostile body must not make matching allocate a multiple of itself: the
// extra memory of a search stays within half the body beside a copy of it,
// plus a few MiB for RE2's own automata. Matching in place a valid body
// needs no copy at all.
TEST(MatchTest, ExtraMemoryStaysWithinHalfTheBodyBesideOneCopy) {
  constexpr size_t kBody = 32u << 20;
  constexpr size_t kSlack = 4u << 20;
  const std::string row = "<tr><td>20170807042</td><td>x</td><td>1,2,3,4,5</td></tr>";
  const Pattern pattern(R"((20)([0-9]{9})(</td>)([\S\s]+?)(<td>)([,0-9]{9})(</td>))");
  const struct {
    const char* name;
    std::string unit;  // repeated to fill the body
    size_t bound;
  } cases[] = {
      {"invalid bytes only", "\xFF", kBody + kBody / 2 + kSlack},
      {"GBK text", "\xB5\xDA\xC6\xDA", kBody + kBody / 2 + kSlack},
      {"valid UTF-8", "\xE4\xB8\xAD", kSlack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = repeated(c.unit, kBody, row.size());
    body += row;
    size_t found = 0;
    const size_t extra = peakExtraBytes(pattern, body, found);
    std::printf("match memory: %s body=%zu extra=%zu (%.2fx)\n", c.name, body.size(), extra,
                static_cast<double>(extra) / static_cast<double>(body.size()));
    EXPECT_EQ(found, 1u);
    EXPECT_LE(extra, c.bound);
  }
}

// One compiled pattern shared by several threads, as adapter runs share
// theirs.
TEST(MatchTest, SharedPatternAcrossThreads) {
  static const Pattern pattern(R"((20)([0-9]{9})(</td>)([\S\s]+?)(<td>)([,0-9]{9})(</td>))");
  std::string page;
  for (int row = 10; row < 40; ++row) {
    page += "<tr><td>201708070" + std::to_string(row) + "</td><td>\xB5\xDA\xC6\xDA</td><td>1,2,3,4,5</td></tr>\n";
  }
  std::vector<size_t> counts(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) counts[t] += pattern.findAll(page).size();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t count : counts) EXPECT_EQ(count, 30u * 20u);
}

}  // namespace
}  // namespace collector

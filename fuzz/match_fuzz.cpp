// Fuzz target: pattern matching over bodies that hold any bytes
// (Pattern::findAll, match.h).
//
// Input: one byte choosing a pattern of the list below (its value modulo
// the length of the list), one byte choosing a limit, then the body.
// Holds, for every body:
//  - a second search gives the same matches, and a limited search gives
//    the first matches of an unlimited one;
//  - the matches are texts of the body, in order and without overlap;
//  - every group is a text inside its match; groups that follow one
//    another in the pattern follow one another in the match, and where
//    the pattern is nothing but its groups, the match is their texts
//    joined;
//  - the matches are those of the plain reading, in which every byte that
//    is not valid UTF-8 becomes U+FFFD and RE2 searches the result: group
//    for group, the texts agree once their invalid bytes are replaced the
//    same way. None of the patterns below can tell U+FFFD from any other
//    character that is neither a letter, a digit, white space nor named.

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "base/match.h"
#include "fuzz_check.h"

namespace collector::fuzz {
namespace {

struct PatternCase {
  const char* expression;
  bool ordered;  // its groups follow one another, none inside another
  bool joined;   // and nothing stands between them: the match is the groups joined
};

// The adapters' patterns as their files write them, and shapes from the
// unit tests: any-runs, single characters, empty matches, alternatives.
const PatternCase kPatterns[] = {
    {R"re(([\d]{9})(</li><li class=.?openli2.?>)([,0-9]{9})(</li>))re", true, true},
    {R"re((20)([0-9]{9})(</td>)([\S\s]+?)(<td>)([,0-9]{9})(</td>))re", true, true},
    {R"re((20)([0-9]{8})([\S\s]*)(<td colspan=.?3.?>)([0-9\ ]{9})(</td>))re", true, true},
    {R"re((<span class="ml10 b red fa f14">)([0-9]{6})(</span>)([.\S\s]+?)(<ul class="dib">)([.\S\s]*?)(</ul>))re",
     true, true},
    {"[0-9]{2}", true, true},
    {"(.)(.)", true, true},
    {"A(.)C", true, false},
    {"A(...)C", true, false},
    {R"(B([\S\s]+?)C)", true, false},
    {R"((\S+) (\S+))", true, false},
    {"class=(.?)x(.?)>", true, false},
    {"(.?)(.?)", true, true},
    {"x*", true, true},
    {"(a)|(b)", false, false},
    {R"((\W)(\w+))", true, true},
    {"[^<]*<", true, true},
};

std::vector<std::vector<std::string>> groupsOf(const std::vector<Match>& matches) {
  std::vector<std::vector<std::string>> out;
  for (const Match& match : matches) out.push_back(match.groups);
  return out;
}

// Length of the character at text[at] of a valid UTF-8 text.
size_t characterLength(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Each pattern of the list compiled once, both ways, as the adapters keep
// theirs.
struct Compiled {
  std::unique_ptr<Pattern> pattern;
  std::unique_ptr<re2::RE2> plain;
};

const Compiled& compiled(size_t index) {
  static const std::vector<Compiled> all = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    std::vector<Compiled> out;
    for (const PatternCase& c : kPatterns) {
      out.push_back({std::make_unique<Pattern>(c.expression), std::make_unique<re2::RE2>(c.expression, options)});
      FUZZ_CHECK(out.back().pattern->ok() && out.back().plain->ok());
    }
    return out;
  }();
  return all[index];
}

// The plain reading: RE2 over validUtf8(body), all matches as findAll
// promises them, the group texts as RE2 gives them.
std::vector<std::vector<std::string>> plainReading(const re2::RE2& re, std::string_view body, size_t limit) {
  const std::string text = validUtf8(body);
  const int count = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(count);
  std::vector<std::vector<std::string>> out;
  size_t pos = 0;
  size_t previousEnd = std::string::npos;
  while (out.size() < limit && pos <= text.size() &&
         re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, found.data(), count)) {
    const size_t begin = found[0].data() - text.data();
    const size_t end = begin + found[0].size();
    if (begin == end) {
      pos = end < text.size() ? end + characterLength(text, end) : end + 1;
      if (begin == previousEnd) continue;
    } else {
      pos = end;
    }
    previousEnd = end;
    std::vector<std::string> groups;
    for (const re2::StringPiece& group : found) groups.emplace_back(group.data(), group.size());
    out.push_back(std::move(groups));
  }
  return out;
}

void checkMatches(const PatternCase& pattern, std::string_view body, const std::vector<Match>& matches) {
  size_t bodyAt = 0;
  for (const Match& match : matches) {
    const std::string& whole = match.groups[0];
    const size_t at = body.find(whole, bodyAt);
    FUZZ_CHECK(at != std::string_view::npos);
    bodyAt = at + whole.size();
    std::string joined;
    size_t groupAt = 0;
    for (size_t i = 1; i < match.groups.size(); ++i) {
      const std::string& group = match.groups[i];
      FUZZ_CHECK(whole.find(group) != std::string::npos);
      if (pattern.ordered) {
        const size_t found = whole.find(group, groupAt);
        FUZZ_CHECK(found != std::string::npos);
        groupAt = found + group.size();
      }
      joined += group;
    }
    if (pattern.joined && match.groups.size() > 1) FUZZ_CHECK(joined == whole);
  }
}

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  using fuzz::kPatterns;
  std::string_view input = fuzz::bytesOf(data, size);
  const size_t index = fuzz::takeByte(input) % std::size(kPatterns);
  const fuzz::PatternCase& chosen = kPatterns[index];
  const size_t limit = fuzz::takeByte(input) % 4;
  const std::string_view body = input;

  const Pattern& pattern = *fuzz::compiled(index).pattern;
  const std::vector<Match> matches = pattern.findAll(body);
  FUZZ_CHECK(fuzz::groupsOf(pattern.findAll(body)) == fuzz::groupsOf(matches));
  const std::vector<Match> limited = pattern.findAll(body, limit);
  FUZZ_CHECK(limited.size() == std::min(limit, matches.size()));
  for (size_t i = 0; i < limited.size(); ++i) FUZZ_CHECK(limited[i].groups == matches[i].groups);
  fuzz::checkMatches(chosen, body, matches);

  std::vector<std::vector<std::string>> replaced = fuzz::groupsOf(matches);
  for (std::vector<std::string>& groups : replaced) {
    for (std::string& group : groups) group = validUtf8(group);
  }
  FUZZ_CHECK(replaced == fuzz::plainReading(*fuzz::compiled(index).plain, body, matches.size() + 1));
  return 0;
}

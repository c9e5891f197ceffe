// Pattern matching over page bodies taken as text, in RE2 syntax, without
// any charset conversion.
//
// Thread safety: a Pattern is immutable once built and may be used by any
// number of threads at once; adapters keep theirs in function-local
// statics, so each is compiled once.
//
// A body is a byte string read as a sequence of characters: each valid
// UTF-8 sequence is one character, and each byte that is not part of one
// (GBK text, a cut-off sequence, a stray continuation byte) is one
// character of its own, which "." and "[\S\s]" match like any other. To a
// pattern such a byte reads as the control character SUB (U+001A): what
// names SUB or a class that holds it ("[[:cntrl:]]", "\pC") matches it
// too, and no letter, digit, white space or printable character does.
// Matching is leftmost-first; "\d" and "[0-9]" are ASCII digits only. The
// texts of a match are the body's original bytes.
//
// Memory: a search of a valid UTF-8 body reads the body where it is; any
// other body is searched in one copy of the same length.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace collector {

// One match: groups[0] is the whole match, groups[i] the text of the i-th
// parenthesised group (empty when the group took no part in the match).
struct Match {
  std::vector<std::string> groups;
};

class Pattern {
 public:
  explicit Pattern(std::string_view expression);
  ~Pattern();

  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // False when the expression does not compile; such a pattern matches
  // nothing. error() then says why.
  bool ok() const;
  std::string error() const;

  // The successive non-overlapping matches from the start of `text` to its
  // end, each search starting where the previous match ended, at most
  // `limit` of them. An empty match moves the next search on by one
  // character, and an empty match right behind the previous match is
  // skipped.
  std::vector<Match> findAll(std::string_view text, size_t limit = std::numeric_limits<size_t>::max()) const;

  // The last of the matches findAll would give, holding one match at a
  // time: memory stays small however many rows a hostile page repeats.
  std::optional<Match> findLast(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// `bytes` with every byte that is not part of valid UTF-8 replaced by
// U+FFFD; valid text comes back unchanged.
std::string validUtf8(std::string_view bytes);

// Whether `bytes` is valid UTF-8 throughout (no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace collector

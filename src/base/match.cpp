#include "base/match.h"

#include <re2/re2.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/large_buffer.h"

namespace collector {

namespace {

// U+FFFD, which stands for each invalid byte in validUtf8's text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// SUB, which stands for each invalid byte in the text RE2 searches (see
// SearchText).
constexpr char kStandIn = '\x1A';

bool inRange(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// Length of the valid UTF-8 sequence at text[pos], or 0 when the byte
// there does not start one. Overlong forms, surrogates and code points past
// U+10FFFF are not valid.
size_t sequenceLength(std::string_view text, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const size_t left = text.size() - pos;
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  if (inRange(lead, 0xC2, 0xDF)) {
    return left >= 2 && inRange(at(1), 0x80, 0xBF) ? 2 : 0;
  }
  if (inRange(lead, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return inRange(at(1), low, high) && inRange(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (inRange(lead, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(at(1), low, high) && inRange(at(2), 0x80, 0xBF) && inRange(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Turns every byte of `text` that is not part of a valid UTF-8 sequence
// into kStandIn. Runs of ASCII, the bulk of any page's markup, are passed
// over eight bytes at a time.
void replaceInvalidBytes(std::string& text) {
  const std::string_view view(text);
  const size_t size = text.size();
  size_t pos = 0;
  while (pos < size) {
    uint64_t word;
    if (size - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    const size_t length = sequenceLength(view, pos);
    if (length == 0) text[pos] = kStandIn;
    pos += std::max<size_t>(length, 1);
  }
}

// A body as RE2 searches it. RE2 reads its text as UTF-8 and lets "." and
// "[\S\s]" pass over no byte that is not part of valid UTF-8, so a body
// that is not valid throughout is searched in a copy in which every such
// byte has become a character that is.
//
// The copy keeps the length: each invalid byte becomes one byte, SUB
// (0x1A), the control character meant to stand for a character that is in
// error. UTF-8's only one-byte characters are ASCII, and SUB is the one of
// them that a page's text has no use for: "." and "[\S\s]", "\S", "\W"
// and negated classes take it, as they would take any other character,
// while no letter, digit, white space or printable character matches it.
// Offsets in the copy are then offsets in the body, so the texts of a
// match are cut from the body itself, and a search needs at most one copy
// of the body beside it, none when the body is valid. (U+FFFD, the usual
// stand-in, is three bytes: a copy up to three times the body, and a map
// of every replaced offset besides. RE2's Latin-1 mode needs no stand-in,
// but reads every valid multi-byte character as several.)
class SearchText {
 public:
  explicit SearchText(std::string_view body) : body_(body) {
    if (isValidUtf8(body)) return;  // searched as it is
    copy_ = largeBuffer(body.size());
    copy_.assign(body);
    replaceInvalidBytes(copy_);
  }

  std::string_view text() const { return copy_.empty() ? body_ : std::string_view(copy_); }

  // The body's own bytes from offset `begin` of text() to `end`.
  std::string originalText(size_t begin, size_t end) const { return std::string(body_.substr(begin, end - begin)); }

 private:
  std::string_view body_;
  std::string copy_;  // empty when the body is searched as it is
};

re2::RE2::Options patternOptions() {
  re2::RE2::Options options;  // UTF-8, leftmost-first, Perl classes
  options.set_log_errors(false);
  return options;
}

// Hands each successive non-overlapping match of `re` in `prepared` to
// `take`, one match at a time, until it returns false or the text ends:
// the whole match and, unless `wholeOnly`, its groups, pointing into
// prepared.text(). The whole match alone is much cheaper to find.
template <class Take>
void eachMatch(const re2::RE2& re, const SearchText& prepared, bool wholeOnly, Take take) {
  const std::string_view text = prepared.text();
  const re2::StringPiece whole(text.data(), text.size());
  std::vector<re2::StringPiece> found(wholeOnly ? 1 : re.NumberOfCapturingGroups() + 1);
  size_t pos = 0;
  size_t previousEnd = std::string_view::npos;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, found.data(), static_cast<int>(found.size()))) break;
    const size_t begin = found[0].data() - text.data();
    const size_t end = begin + found[0].size();
    const bool empty = begin == end;
    if (empty) {
      // Step over one character so that the search moves on.
      pos = end < text.size() ? end + std::max<size_t>(sequenceLength(text, end), 1) : end + 1;
      if (begin == previousEnd) continue;
    } else {
      pos = end;
    }
    previousEnd = end;
    if (!take(found)) break;
  }
}

// The match whose groups are `found`, in the original bytes.
Match matchOf(const SearchText& prepared, const std::vector<re2::StringPiece>& found) {
  const std::string_view text = prepared.text();
  Match match;
  match.groups.reserve(found.size());
  for (const re2::StringPiece& group : found) {
    if (group.data() == nullptr) {
      match.groups.emplace_back();
      continue;
    }
    const size_t groupBegin = group.data() - text.data();
    match.groups.push_back(prepared.originalText(groupBegin, groupBegin + group.size()));
  }
  return match;
}

}  // namespace

Pattern::Pattern(std::string_view expression)
    : re_(std::make_unique<re2::RE2>(re2::StringPiece(expression.data(), expression.size()), patternOptions())) {}

Pattern::~Pattern() = default;

bool Pattern::ok() const { return re_->ok(); }

std::string Pattern::error() const { return re_->error(); }

std::vector<Match> Pattern::findAll(std::string_view body, size_t limit) const {
  std::vector<Match> matches;
  if (!re_->ok() || limit == 0) return matches;
  const SearchText prepared(body);
  eachMatch(*re_, prepared, false, [&](const std::vector<re2::StringPiece>& found) {
    matches.push_back(matchOf(prepared, found));
    return matches.size() < limit;
  });
  return matches;
}

std::optional<Match> Pattern::findLast(std::string_view body) const {
  if (!re_->ok()) return std::nullopt;
  const SearchText prepared(body);
  std::optional<size_t> lastBegin;
  eachMatch(*re_, prepared, true, [&](const std::vector<re2::StringPiece>& found) {
    lastBegin = found[0].data() - prepared.text().data();
    return true;
  });
  if (!lastBegin) return std::nullopt;
  // The groups of the last match only: searched from where it begins, the
  // first match is that same match.
  const std::string_view text = prepared.text();
  std::vector<re2::StringPiece> found(re_->NumberOfCapturingGroups() + 1);
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), *lastBegin, text.size(), re2::RE2::UNANCHORED,
                  found.data(), static_cast<int>(found.size())))
    return std::nullopt;
  return matchOf(prepared, found);
}

std::string validUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t length = sequenceLength(bytes, pos);
    if (length == 0) {
      text.append(kReplacement);
      ++pos;
    } else {
      text.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return text;
}

bool isValidUtf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

}  // namespace collector

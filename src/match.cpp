#include "match.h"

#include <re2/re2.h>

#include <algorithm>

namespace collector {

namespace {

// U+FFFD, which stands in for each byte that is not valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

// A body as RE2 sees it: valid UTF-8 in which every invalid byte of the
// original has become one U+FFFD, with the way back to original offsets.
class MatchText {
 public:
  explicit MatchText(std::string_view original) : original_(original) {
    size_t pos = 0;
    while (pos < original.size()) {
      const size_t length = sequenceLength(original, pos);
      if (length == 0) break;
      pos += length;
    }
    if (pos == original.size()) return;  // already valid: used as it is
    utf8_.reserve(original.size() + 16);
    utf8_.append(original.substr(0, pos));
    while (pos < original.size()) {
      const size_t length = sequenceLength(original, pos);
      if (length == 0) {
        replaced_.push_back(utf8_.size());
        utf8_.append(kReplacement);
        ++pos;
      } else {
        utf8_.append(original.substr(pos, length));
        pos += length;
      }
    }
  }

  std::string_view text() const { return replaced_.empty() ? original_ : std::string_view(utf8_); }

  // Offset in the original bytes of offset `at` of text(). Each
  // replacement is three bytes in text() and one in the original.
  size_t originalOffset(size_t at) const {
    const size_t before = std::upper_bound(replaced_.begin(), replaced_.end(), at) - replaced_.begin();
    if (before > 0 && at < replaced_[before - 1] + kReplacement.size()) {
      return replaced_[before - 1] - (kReplacement.size() - 1) * (before - 1);
    }
    return at - (kReplacement.size() - 1) * before;
  }

  std::string originalText(size_t begin, size_t end) const {
    const size_t from = originalOffset(begin);
    return std::string(original_.substr(from, originalOffset(end) - from));
  }

 private:
  std::string_view original_;
  std::string utf8_;
  std::vector<size_t> replaced_;  // offsets in utf8_ of each U+FFFD put in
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
void eachMatch(const re2::RE2& re, const MatchText& prepared, bool wholeOnly, Take take) {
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
Match matchOf(const MatchText& prepared, const std::vector<re2::StringPiece>& found) {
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
  const MatchText prepared(body);
  eachMatch(*re_, prepared, false, [&](const std::vector<re2::StringPiece>& found) {
    matches.push_back(matchOf(prepared, found));
    return matches.size() < limit;
  });
  return matches;
}

std::optional<Match> Pattern::findLast(std::string_view body) const {
  if (!re_->ok()) return std::nullopt;
  const MatchText prepared(body);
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

std::string validUtf8(std::string_view bytes) { return std::string(MatchText(bytes).text()); }

bool isValidUtf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t length = sequenceLength(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace collector

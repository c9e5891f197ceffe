// Beijing PK10 (game 9): the home page of the operator's own site, of
// which only the tail from byte 21,000 on is searched for the one block
// that shows the current draw. Hands over with the numbers text as lock
// text.

#include <string>
#include <vector>

#include "base/match.h"
#include "base/text.h"
#include "sources/adapters.h"

namespace collector {

namespace {

constexpr size_t kShortestBody = 2200;
constexpr size_t kSearchFrom = 21000;
constexpr size_t kPlaces = 10;
constexpr std::string_view kBlockPattern =
    R"re((<span class="ml10 b red fa f14">)([0-9]{6})(</span>)([.\S\s]+?)(<ul class="dib">)([.\S\s]*?)(</ul>))re";
constexpr std::string_view kPairPattern = "[0-9]{2}";

}  // namespace

Parsed parsePk10Official(std::string_view body, std::string_view period) {
  static const Pattern block(kBlockPattern);
  static const Pattern pair(kPairPattern);
  if (body.size() < kShortestBody) return NoDraw{};
  // The tail may begin inside a multi-byte character. A block begins with
  // "<", so the leftover bytes of that character (at most three
  // continuation bytes) can be no part of one: the tail starts after them,
  // and the tail of a page of valid UTF-8 is searched where it lies.
  std::string_view tail = body.size() > kSearchFrom ? body.substr(kSearchFrom) : std::string_view();
  for (int i = 0; i < 3 && !tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80; ++i) {
    tail.remove_prefix(1);
  }
  const std::vector<Match> blocks = block.findAll(tail, 2);
  if (blocks.size() != 1) return NoDraw{};
  const std::vector<std::string>& groups = blocks.front().groups;
  if (!sameDraw(groups[2], period)) return NoDraw{Miss::kOtherDraw};
  const std::vector<Match> pairs = pair.findAll(groups[6], kPlaces + 1);
  if (pairs.size() != kPlaces) return NoDraw{};
  std::string numbers;
  for (const Match& place : pairs) {
    if (!numbers.empty()) numbers += ' ';
    numbers += place.groups[0];
  }
  const std::optional<int64_t> issue = parseInt64(period);
  if (!issue) return NoDraw{};
  std::string lockText = numbers;
  return Found{std::move(numbers), *issue, std::move(lockText)};
}

}  // namespace collector

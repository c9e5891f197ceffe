// Extraction: each adapter's parse function on its sandbox page and on
// pages of 1 MiB and 32 MiB (valid UTF-8, and GBK full of bytes that are
// not UTF-8), against RE2 alone running the same patterns over the same
// bytes with the same number of searches and no copies. Also the extra
// heap memory one parse of a grown page needs, against the body's size.
//
// RE2 alone runs in UTF-8 mode, as match.cpp compiles the patterns, on
// pages of valid UTF-8. On a page with bytes that are not UTF-8 it runs in
// Latin-1 mode: in UTF-8 mode RE2 cannot match across such bytes at all
// (it would find nothing, quickly), while in Latin-1 mode every byte is a
// character and it finds the very matches the adapter must find. That is
// the least work that gives the adapter's answer on those bytes.
#include <re2/re2.h>

#include <string_view>
#include <vector>

#include "base/allocator.h"
#include "base/match.h"
#include "heap.h"
#include "ratio.h"
#include "samples.h"
#include "sources/adapters.h"

namespace collector::bench {
namespace {

// The adapters' patterns, as written in cqssc.cpp, tjssc.cpp, xzssc.cpp
// and pk10.cpp (they are private to those files).
constexpr std::string_view kCqsscOfficial = R"re(([\d]{9})(</li><li class=.?openli2.?>)([,0-9]{9})(</li>))re";
constexpr std::string_view kTjsscStats = R"re((20)([0-9]{9})(</td>)([\S\s]+?)(<td>)([,0-9]{9})(</td>))re";
constexpr std::string_view kXzsscOfficial = R"re((20)([0-9]{8})([\S\s]*)(<td colspan=.?3.?>)([0-9\ ]{9})(</td>))re";
constexpr std::string_view kPk10Block =
    R"re((<span class="ml10 b red fa f14">)([0-9]{6})(</span>)([.\S\s]+?)(<ul class="dib">)([.\S\s]*?)(</ul>))re";
constexpr std::string_view kPk10Pair = "[0-9]{2}";
constexpr size_t kPk10SearchFrom = 21000;

constexpr double kValidTarget = 0.8;
constexpr double kInvalidTarget = 0.5;
constexpr double kMemoryTarget = 1.5;

// A pattern compiled as match.cpp compiles it: UTF-8, leftmost-first.
class Re2Pattern {
 public:
  Re2Pattern(std::string_view text, bool latin1) : re_(re2::StringPiece(text.data(), text.size()), options(latin1)) {
    groups_.resize(re_.NumberOfCapturingGroups() + 1);
  }

  // Searches `text` from the start like Pattern::findAll, at most `limit`
  // times; the group texts are left where RE2 found them. Returns the
  // number of matches and leaves the last one's groups in groups().
  size_t scan(std::string_view text, size_t limit) {
    const re2::StringPiece whole(text.data(), text.size());
    size_t found = 0;
    size_t pos = 0;
    while (found < limit && pos <= text.size() &&
           re_.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups_.data(), static_cast<int>(groups_.size()))) {
      const size_t end = groups_[0].data() - text.data() + groups_[0].size();
      pos = end > pos ? end : pos + 1;
      ++found;
    }
    return found;
  }
  std::string_view group(size_t i) const { return {groups_[i].data(), groups_[i].size()}; }

 private:
  static re2::RE2::Options options(bool latin1) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    if (latin1) options.set_encoding(re2::RE2::Options::EncodingLatin1);
    return options;
  }
  re2::RE2 re_;
  std::vector<re2::StringPiece> groups_;
};

struct Patterns {
  explicit Patterns(bool latin1)
      : cqssc(kCqsscOfficial, latin1),
        tjssc(kTjsscStats, latin1),
        xzssc(kXzsscOfficial, latin1),
        block(kPk10Block, latin1),
        pair(kPk10Pair, latin1) {}
  Re2Pattern cqssc, tjssc, xzssc, block, pair;
};

// What each adapter searches, done by RE2 alone. Returns the number of
// matches of the last search: 0 when the draw was not found.
size_t limitScan(const std::string& label, std::string_view body, bool validUtf8) {
  static Patterns utf8(false), latin1(true);
  auto& [cqssc, tjssc, xzssc, block, pair] = validUtf8 ? utf8 : latin1;
  if (label == "cqssc_official") return cqssc.scan(body, 1);
  if (label == "tjssc_stats") return tjssc.scan(body, SIZE_MAX);
  if (label == "xzssc_official") return xzssc.scan(body, 2);
  const std::string_view tail = body.size() > kPk10SearchFrom ? body.substr(kPk10SearchFrom) : std::string_view();
  if (block.scan(tail, 2) != 1) return 0;
  return pair.scan(block.group(6), 11);
}

Parsed daemonParse(const std::string& label, std::string_view body, std::string_view period) {
  if (label == "cqssc_official") return parseCqsscOfficial(body, period);
  if (label == "tjssc_stats") return parseTjsscStats(body, period);
  if (label == "xzssc_official") return parseXzsscOfficial(body, period);
  return parsePk10Official(body, period);
}

std::string sizeName(size_t bytes) { return std::to_string(bytes >> 20) + "MiB"; }

void registerCase(const std::string& label, const std::string& name, std::string body, const std::string& period) {
  auto page = std::make_shared<const std::string>(std::move(body));
  const bool valid = isValidUtf8(*page);
  registerPair(
      "extract", label + "/" + name, Figure::kBytesPerSecond, valid ? kValidTarget : kInvalidTarget,
      [label, page, period](benchmark::State& state) {
        if (!std::holds_alternative<Found>(daemonParse(label, *page, period))) {
          state.SkipWithError("the adapter does not find the draw on this page");
          return;
        }
        for (auto _ : state) benchmark::DoNotOptimize(daemonParse(label, *page, period));
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page->size()));
      },
      [label, page, valid](benchmark::State& state) {
        if (limitScan(label, *page, valid) == 0) {
          state.SkipWithError("RE2 alone does not find the draw on this page");
          return;
        }
        for (auto _ : state) benchmark::DoNotOptimize(limitScan(label, *page, valid));
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page->size()));
      });
}

void addMemoryRow(const std::string& label, const std::string& name, const std::string& page,
                  const std::string& period) {
  daemonParse(label, page, period);  // the patterns' own caches fill on the first search
  const size_t extra = peakExtraBytes([&] { benchmark::DoNotOptimize(daemonParse(label, page, period)); });
  TableRow row;
  row.family = "extract-memory";
  row.name = label + "/" + name;
  row.unit = "MB";
  row.daemon = static_cast<double>(extra) / 1e6;
  row.limit = static_cast<double>(page.size()) / 1e6;
  row.ratio = static_cast<double>(extra) / static_cast<double>(page.size());
  row.target = "<= 1.50x body";
  row.verdict = verdict(row.ratio <= kMemoryTarget);
  addRow(std::move(row));
}

void registerAll() {
  const size_t sizes[] = {1u << 20, 32u << 20};
  for (const char* label : {"cqssc_official", "tjssc_stats", "xzssc_official", "pk10_official"}) {
    const SourcePage source = sandboxPage(label);
    registerCase(label, "site-" + std::to_string(source.body.size()) + "B", source.body, source.period);
    const std::string utf8 = toUtf8(source.body);
    for (size_t size : sizes) {
      for (bool valid : {true, false}) {
        const std::string name = sizeName(size) + (valid ? "-utf8" : "-invalid");
        std::string page = grownPage(valid ? utf8 : source.body, size, valid);
        if (size == sizes[1]) addMemoryRow(label, name, page, source.period);
        registerCase(label, name, std::move(page), source.period);
      }
    }
  }
}

}  // namespace
}  // namespace collector::bench

int main(int argc, char** argv) {
  collector::setUpAllocator();  // the daemon's allocator, as start-up sets it
  collector::bench::registerAll();
  return collector::bench::runAll(argc, argv);
}

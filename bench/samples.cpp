/*
 * Builds the benchmark inputs from the sandbox's own schedules and page builders. Each call makes
 * a fresh schedule at the fixed wall time, picks draws from it and renders them as the source
 * would show them. The other helpers convert a page between GBK and UTF-8 or enlarge it with
 * filler, so one page can be measured in several sizes and encodings.
 */
#include "samples.h"

#include <iconv.h>

#include <memory>
#include <vector>

#include "base/match.h"
#include "pages.h"     // the sandbox's pages (tools/)
#include "schedule.h"  // its draws (tools/)

namespace collector::bench {
namespace {

using sandbox::Draw;
using sandbox::Schedule;

// A fixed moment, so that every run reads the same pages: 2017-08-07
// 01:49:30 UTC.
constexpr time_t kWallStart = 1502070570;

Schedule scheduleOf(int64_t type) {
  return Schedule(type, std::chrono::steady_clock::now(), std::chrono::system_clock::from_time_t(kWallStart),
                  sandbox::ScheduleTiming{}, 1);
}

// The pointers refer to draws held by the schedule, so it must outlive the result; callers keep it
// in a local variable.
std::vector<const Draw*> oldestFirst(const Schedule& schedule) {
  std::vector<const Draw*> draws;
  for (const Draw& draw : schedule.draws()) draws.push_back(&draw);
  return draws;
}

std::vector<const Draw*> newestFirst(const Schedule& schedule) {
  std::vector<const Draw*> draws = oldestFirst(schedule);
  return {draws.rbegin(), draws.rend()};
}

// Returns the text unchanged when the conversion is unsupported or the input holds an invalid
// sequence.
std::string convert(const char* to, const char* from, const std::string& text) {
  iconv_t opened = iconv_open(to, from);
  if (opened == reinterpret_cast<iconv_t>(-1)) return text;
  std::string in = text;
  // A two-byte GBK character becomes at most three bytes of UTF-8, so twice the input is enough
  // room: 100 bytes get a buffer of 216, and if 66 stay unused the result is cut to 150.
  std::string out(in.size() * 2 + 16, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  const size_t converted = iconv(opened, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(opened);
  if (converted == static_cast<size_t>(-1)) return text;
  out.resize(out.size() - outLeft);
  return out;
}

// One line of markup without digits, in UTF-8.
constexpr const char* kFillerLine =
    "<li class=\"news\"><a href=\"/news/item.html\">北京福彩网 开奖公告 中国福利彩票 销售动态</a>"
    "<span>走势图更新 福彩公益在行动</span></li>\n";

}  // namespace

SourcePage sandboxPage(const std::string& label) {
  if (label == "cqssc_official") {
    const Schedule game = scheduleOf(1);
    return {label, sandbox::cqsscOfficialPage(newestFirst(game)).body, std::to_string(game.draws().back().issue)};
  }
  if (label == "tjssc_stats") {
    const Schedule game = scheduleOf(4);
    return {label, sandbox::tjsscStatsPage(oldestFirst(game)).body, std::to_string(game.draws().back().issue)};
  }
  if (label == "xzssc_official") {
    const Schedule game = scheduleOf(7);
    const Draw& last = game.draws().back();
    // The page is requested by the site's form of the issue, while the period returned stays the
    // plain issue number.
    return {label, sandbox::xzsscDetailPage(&last, sandbox::xzsscLotteryIssue(last.issue)).body,
            std::to_string(last.issue)};
  }
  if (label == "pk10_official") {
    const Schedule game = scheduleOf(9);
    return {label, sandbox::pk10HomePage(game.draws().back()).body, std::to_string(game.draws().back().issue)};
  }
  // Any other label gets the portal reply, with an empty period.
  return {label, portalReplyText(), ""};
}

std::string toUtf8(const std::string& page) { return isValidUtf8(page) ? page : convert("UTF-8", "GBK", page); }

// The page must not be longer than the size, because the subtraction below is unsigned. With size
// 1000, a page of 300 and a line of 150, four lines fit and 100 spaces fill the gap, so the page
// ends exactly at byte 1000.
std::string grownPage(const std::string& page, size_t size, bool validUtf8) {
  const std::string line = validUtf8 ? std::string(kFillerLine) : convert("GBK", "UTF-8", kFillerLine);
  std::string grown;
  grown.reserve(size);
  while (grown.size() + line.size() + page.size() <= size) grown += line;
  grown.append(size - page.size() - grown.size(), ' ');
  grown += page;
  return grown;
}

std::string statusReplyText() {
  const Schedule game = scheduleOf(1);
  return sandbox::statusReply(1, game.draws().back(), game.nextIssue(), 300);
}

std::string portalReplyText() {
  const Schedule game = scheduleOf(1);
  std::vector<const Draw*> entries = newestFirst(game);
  // Newest first, so the cut keeps the latest draws. The schedule must hold at least five, since
  // resize would pad with null pointers.
  entries.resize(5);  // as many as the sandbox sends
  return sandbox::cqsscPortalReply(entries).body;
}

}  // namespace collector::bench

/*
 * Turns draws the caller has already chosen into finished replies: JSON for the companion and the
 * portal, HTML for the other sources. The page builders write their text in UTF-8 and return a
 * Page with status, content type, body and a mark for compression; pages labelled GBK pass through
 * gbk(), which rests on utf8ToGbk(). Nothing is kept between calls. Choosing the draws, holding
 * any lock on them and compressing the body are left to the caller.
 */
#include "pages.h"

#include <iconv.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace collector::sandbox {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kGbkHtml = "text/html; charset=GBK";
constexpr std::string_view kUtf8Html = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json;charset=UTF-8";
constexpr size_t kOfficialRows = 10;

// A page in GBK. The sandbox checks at start that the system converts
// GBK, and every text here is GBK-encodable, so this does not fail there.
std::string gbk(std::string_view utf8) {
  Result<std::string> converted = utf8ToGbk(utf8);
  return converted ? *converted : std::string(utf8);
}

// Local date and time of day as pages print them.
std::string formatWall(WallTime wall, const char* format) {
  const time_t seconds = std::chrono::system_clock::to_time_t(wall);
  tm local{};
  // localtime_r fills this call's own struct, where localtime would share one between threads that
  // build pages at the same time.
  localtime_r(&seconds, &local);
  char text[32];
  strftime(text, sizeof text, format, &local);
  return text;
}

std::string period(const Draw& draw) { return std::to_string(draw.issue); }

// The shape of three digits as the portal names it.
std::string shapeOfThree(int a, int b, int c) {
  // Three equal digits would also pass the pair test below, so they must be caught first: 3,3,3
  // stops here, while 3,8,3 goes on to the pair test.
  if (a == b && b == c) return "豹子";
  if (a == b || b == c || a == c) return "组三";
  return "组六";
}

// Needs a draw of at least five numbers, since n[4] is read without a check. The numbers 1,5,9,0,7
// hold three of 5 or more and four odd ones and add up to 22, so the two ratios read 3:2 and 4:1.
Json portalEntry(const Draw& draw) {
  const std::vector<int>& n = draw.numbers;
  int big = 0, odd = 0, sum = 0;
  for (int digit : n) {
    big += digit >= 5;
    odd += digit % 2;
    sum += digit;
  }
  const int places = static_cast<int>(n.size());
  // The ordered JSON type writes fields in the order they are set, so moving a line here changes
  // the bytes sent.
  Json entry;
  entry["daXiaoBi"] = std::to_string(big) + ":" + std::to_string(places - big);
  entry["firstXt"] = shapeOfThree(n[0], n[1], n[2]);
  entry["geWei"] = std::to_string(n[4]);
  entry["hezhi"] = std::to_string(sum);
  entry["houSan"] = shapeOfThree(n[2], n[3], n[4]);
  entry["jiOuBi"] = std::to_string(odd) + ":" + std::to_string(places - odd);
  entry["period"] = period(draw);
  entry["secondXt"] = shapeOfThree(n[1], n[2], n[3]);
  entry["shiWei"] = std::to_string(n[3]);
  entry["winningNumber"] = numbersText(1, n, ",");
  entry["xingTai"] = "";
  return entry;
}

// A news item of the PK10 home page, there to give the page its real
// length: the draw block stands after 21,000 bytes of such markup.
std::string pk10NewsItem(int item, WallTime wall) {
  static const char* const kHeadlines[] = {
      "北京福彩网 开奖公告",
      "中国福利彩票 销售动态",
      "北京赛车 走势图更新",
      "福彩公益 在行动",
  };
  return "<li><a href=\"/news/" + std::to_string(1000 + item) + ".html\">" + kHeadlines[item % 4] + "</a><span>" +
         formatWall(wall, "%Y-%m-%d") + "</span></li>\n";
}

}  // namespace

std::string statusReply(int64_t type, const Draw& last, int64_t currentIssue, int64_t secondsLeft) {
  Json reply;
  reply["type"] = type;
  reply["last_period"] = last.issue;
  reply["last_open"] = last.noticed ? numbersText(type, last.numbers, ",") : "";
  reply["current_period"] = currentIssue;
  reply["current_period_status"] = "selling";
  reply["timeleft"] = secondsLeft;
  return reply.dump();
}

Page cqsscOfficialPage(const std::vector<const Draw*>& newestFirst) {
  std::string html =
      "<!DOCTYPE html>\n<html>\n<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"
      "<title>重庆时时彩 开奖号码</title></head>\n<body>\n<div class=\"opennum\">\n<ul class=\"openlist\">\n";
  // Rows are taken from the front, so a longer list loses its oldest draws; an empty one gives a
  // page with an empty list.
  for (size_t row = 0; row < std::min(newestFirst.size(), kOfficialRows); ++row) {
    const Draw& draw = *newestFirst[row];
    html += "<li class=\"openli1\">" + period(draw) + "</li><li class=\"openli2\">" +
            numbersText(1, draw.numbers, ",") + "</li><li class=\"openli3\">" + formatWall(draw.wallTime, "%H:%M") +
            "</li>\n";
  }
  html += "</ul>\n</div>\n</body>\n</html>\n";
  return Page{.contentType = std::string(kGbkHtml), .body = gbk(html)};
}

Page cqsscPortalReply(const std::vector<const Draw*>& entries) {
  Json reply;
  reply["status"] = "ok";
  reply["awardNumberInfoList"] = Json::array();
  for (const Draw* draw : entries) reply["awardNumberInfoList"].push_back(portalEntry(*draw));
  return Page{.contentType = std::string(kJson), .body = reply.dump(), .gzip = true};
}

Page tjsscStatsPage(const std::vector<const Draw*>& oldestFirst) {
  std::string html =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">"
      "<title>天津时时彩开奖数据</title></head><body>\n<table class=\"kj\">\n"
      "<tr><th>期号</th><th>开奖时间</th><th>开奖号码</th></tr>\n";
  for (const Draw* draw : oldestFirst) {
    const std::string text = period(*draw);
    // The row shows the whole number after "20" and then its last three digits: 250615042 gives
    // 20250615042 and 042. A number of fewer than three digits would make the substr start wrap
    // around and throw.
    html += "<tr><td>20" + text + "</td><td class=\"t\">第" + text.substr(text.size() - 3) + "期 " +
            formatWall(draw->wallTime, "%H:%M") + "</td><td>" + numbersText(4, draw->numbers, ",") + "</td></tr>\n";
  }
  html += "</table>\n</body></html>\n";
  return Page{.contentType = std::string(kGbkHtml), .body = gbk(html), .gzip = true};
}

Page xzsscDetailPage(const Draw* draw, std::string_view lotteryIssue) {
  std::string html = "<html><head><meta charset=\"utf-8\"><title>新疆时时彩 开奖详情</title></head>\n<body>\n";
  // A null draw still gives a page with status 200; the reader has to tell from the text that
  // there is no result.
  if (draw == nullptr) {
    html += "<p>暂无开奖信息</p>\n</body></html>\n";
    return Page{.contentType = std::string(kUtf8Html), .body = html};
  }
  html += "<p>开奖日期：" + formatWall(draw->wallTime, "%Y-%m-%d") +
          "</p>\n<table class=\"detail\">\n<tr><td>期号</td><td>" + std::string(lotteryIssue) +
          "</td><td>已开奖</td></tr>\n<tr><td colspan=\"3\">" + numbersText(7, draw->numbers, " ") +
          "</td></tr>\n</table>\n</body></html>\n";
  return Page{.contentType = std::string(kUtf8Html), .body = html};
}

Page pk10HomePage(const Draw& newest) {
  std::string html =
      gbk("<!DOCTYPE html>\n<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">"
          "<title>北京福彩网</title></head><body>\n"
          "<div class=\"nav\"><a href=\"/\">首页</a> <a href=\"/kj\">开奖公告</a> "
          "<a href=\"/zst\">走势图</a></div>\n<div class=\"news\"><ul>\n");
  // The length is counted in GBK bytes, because html is already converted; a Chinese character
  // takes two there and three in UTF-8. The last item may overshoot, so the draw block starts at
  // the offset or somewhat after it.
  for (int item = 0; html.size() < kPk10BlockOffset; ++item) html += gbk(pk10NewsItem(item, newest.wallTime));
  std::string block = "</ul></div>\n<div class=\"kj\">\n<span class=\"ml10 b red fa f14\">" + period(newest) +
                      "</span>期 北京赛车 开奖号码\n<ul class=\"dib\">";
  for (int place : newest.numbers) block += "<li class=\"ball\">" + numbersText(9, {place}, "") + "</li>";
  block += "</ul>\n</div>\n<div class=\"footer\">北京福彩网 版权所有</div>\n</body></html>\n";
  // GBK keeps no state from one character to the next, so pieces converted apart can simply be
  // joined.
  html += gbk(block);
  return Page{.contentType = std::string(kGbkHtml), .body = std::move(html), .gzip = true};
}

Draw countingDraw(int64_t issue) {
  Draw draw;
  draw.issue = issue;
  int64_t rest = issue % 100000;
  draw.numbers.assign(5, 0);
  // Filled from the last place backwards, which keeps leading zeros: 250615042 gives 1,5,0,4,2 and
  // 7 gives 0,0,0,0,7.
  for (int place = 4; place >= 0; --place, rest /= 10) draw.numbers[place] = static_cast<int>(rest % 10);
  return draw;
}

Page notFoundPage() {
  return Page{.status = 404,
              .contentType = std::string(kUtf8Html),
              .body = "<html><body><h1>404 Not Found</h1></body></html>\n"};
}

std::string xzsscLotteryIssue(int64_t issue) {
  std::string text = std::to_string(issue);
  // In 250615042 the seventh character is "0" and goes; in 250615123 it is "1", so the number
  // stays whole and becomes 20250615123.
  if (text.size() == 9 && text[6] == '0') text.erase(6, 1);
  return "20" + text;
}

Result<std::string> utf8ToGbk(std::string_view text) {
  struct Close {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
  };
  iconv_t opened = iconv_open("GBK", "UTF-8");
  // iconv_open reports failure as -1, not null, so this test must come before the handle gets an
  // owner that would close it.
  if (opened == reinterpret_cast<iconv_t>(-1)) return fail("no UTF-8 to GBK converter on this system");
  std::unique_ptr<void, Close> cd(opened);
  std::string in(text);
  // No character is longer in GBK than in UTF-8, so the input size is enough and the output cannot
  // run out of room.
  std::string out(in.size() + 16, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  if (iconv(static_cast<iconv_t>(cd.get()), &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    // iconv moves inLeft along as it reads, so the difference is the offset of the first byte it
    // could not convert.
    return fail("text not convertible to GBK at byte " + std::to_string(in.size() - inLeft));
  }
  // Cuts the unused tail: a text of two Chinese characters has 6 bytes, gets a 22-byte buffer,
  // leaves 18 and ends as 4.
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace collector::sandbox

// The status page: its texts and its escaping of texts that come from
// outside (tests/system/status_page_browser_test.cpp renders it in a browser).
#include "observe/status_page.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "support/metrics_endpoint.h"
#include "support/status_example.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

// The cases fix three rules. An ampersand is escaped even when it already begins an entity, so
// "&amp;" becomes "&amp;amp;" and the browser shows the text exactly as it came in. Both kinds of
// quote are escaped, which lets the result stand inside an attribute. Bytes above 0x7F pass
// through unchanged, whatever their encoding.
TEST(StatusPage, EscapesEveryMarkupCharacter) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"plain text", "plain text"},
      {"<b>&amp;</b>", "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
      {R"(a="1" b='2')", "a=&quot;1&quot; b=&#39;2&#39;"},
      {"\xB1\xB1 GBK bytes stay", "\xB1\xB1 GBK bytes stay"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.text), c.escaped) << c.text;
}

// An age shows at most its two largest units and drops the rest without rounding up: 86399 s is 23
// h 59 min 59 s and prints "23 h 59 min", and 90061 s is 1 d 1 h 1 min 1 s and prints "1 d 1 h".
// The cases sit on both sides of the changes of unit at 60 s and 3600 s. A negative age, as from a
// clock set back, prints as zero.
TEST(StatusPage, AgesForPeople) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0 s"},          {59, "59 s"},           {60, "1 min 0 s"},  {192, "3 min 12 s"},
      {3600, "1 h 0 min"}, {86399, "23 h 59 min"}, {90061, "1 d 1 h"}, {-5, "0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(ageText(c.seconds), c.text) << c.seconds;
}

TEST(StatusPage, GamesSourcesQueueAndProcess) {
  Metrics metrics({1, 4, 7, 9}, {"cqssc_portal", "cqssc_official", "pk10_official"});
  Readings readings;
  // One reading of the clock serves both the example data and the page, so the ages come out as
  // exact texts such as "1 min 15 s" instead of depending on how long the test takes.
  readings.now = testing::nowSeconds();
  testing::fillStatusExample(metrics, readings.now);
  readings.noticesWaiting = 3;
  // 125 s is 2 min 5 s, the text expected in the "oldest waiting" row below.
  readings.oldestNoticeSeconds = 125;
  readings.process.threads = 7;
  readings.dbServer = "10.0.0.7:5432";
  readings.dbServerChanges = 1;
  const std::string page = statusPage(metrics, readings);

  // Each entry is looked for anywhere in the page, so the order of the tables is not checked, but
  // the cells within one entry must follow each other without a gap. A change to the markup
  // between two cells breaks the match even if the page looks the same.
  const char* expected[] = {
      "<td>1</td><td class=\"n\">170807050</td>",
      "<td>cqssc_portal</td><td class=\"n\">1 min 15 s</td><td class=\"healthy\">healthy</td>",
      "<td>9</td><td class=\"n\">631234</td>",
      "<td>pk10_official</td><td class=\"n\">2 h 0 min</td><td class=\"stale\">stale</td>",
      "<td>4</td><td class=\"none\">none since start-up</td>",
      "<tr><th>waiting</th><td class=\"n\">3</td></tr>",
      "<tr><th>oldest waiting</th><td class=\"n\">2 min 5 s</td></tr>",
      "<tr><th>threads</th><td class=\"n\">7</td></tr>",
      "<tr><th>PostgreSQL server</th><td class=\"n\">10.0.0.7:5432, 1 change since start-up</td></tr>",
      "&lt;script&gt;document.title=&#39;owned&#39;&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt; &amp; "
      "&quot;quoted&quot;",
      // cqssc_official: 1 fetch, failed, no draw found, 1 refused.
      "<td>cqssc_official</td><td class=\"n\">1</td><td class=\"n\">1</td><td class=\"n\">0</td>"
      "<td class=\"n\">1</td>",
      "<h2>Results that differ</h2>",
      "<td>1</td><td class=\"n\">170807049</td><td>cqssc_portal</td><td class=\"stale\">0,3,9,1,7</td>"
      "<td>cqssc_official</td><td class=\"stale\">&lt;script&gt;",
  };
  for (const char* text : expected) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  // The example's texts from outside carry script and img tags. Their escaped form starts with
  // "&lt;", so a raw "<script" or "<img" in the page could only come from a text that skipped the
  // escaping.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos) << "no outside assets";
  EXPECT_EQ(page.find("<td>other</td>"), std::string::npos) << "an idle \"other\" row is left out";
}

// The companion's state and pending draws, the day's marks, and the version.
TEST(StatusPage, CompanionDayAndVersion) {
  Metrics metrics({1, 4, 7, 9}, {"cqssc_portal", "cqssc_official", "pk10_official"});
  Readings readings;
  readings.now = testing::nowSeconds();
  readings.version = "1.2.3";
  testing::fillStatusExample(metrics, readings.now);
  // This page is rendered while readings.evidence still has its default, which is why the check
  // for "not kept" looks here. The later changes to readings and metrics do not alter this string.
  const std::string page = statusPage(metrics, readings);
  const char* expected[] = {
      "<h2>Companion</h2>",
      "<tr><th>answers</th><td class=\"stale\">no</td></tr>",
      "<tr><th>queries unanswered</th><td class=\"n\">1</td></tr>",
      "<tr><th>recent errors</th><td><ul class=\"errors\"><li>",
      "<td>1</td><td class=\"n\">170807051</td>",
      "<td>taken</td>",
      "<td>7</td><td class=\"n\">270101077</td>",
      "<td>not yet</td>",
      "<td>9</td><td class=\"none\">none reported</td>",
      "<h2>The last day</h2>",
      "aria-label=\"game 1, the last 24 hours\"",
      "<rect class=\"announced\"",
      ": announced, announced in ",
      "<rect class=\"differed\"",
      "<title>draw 170807049 at ",
      "<rect class=\"refused\"",
      "<title>draw 270101069 at ",
      "<footer>draw-collector 1.2.3</footer>",
  };
  for (const char* text : expected) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  EXPECT_NE(page.find("<td class=\"none\">not kept (COLLECTOR_EVIDENCE=0)</td>"), std::string::npos);
  // With the setting on: the last rows kept, newest first, every text escaped.
  readings.evidence = true;
  EXPECT_NE(statusPage(metrics, readings).find("none kept since start-up"), std::string::npos);
  // The address holds an ampersand and angle brackets so that its escaping shows in the row, and
  // the 64 equal letters make each row's code easy to tell from the other's.
  metrics.evidenceKept(4, 270101069, "tjssc_stats", "http://127.0.0.1:9/a?b=1&c=<2>", std::string(64, 'a'));
  metrics.evidenceKept(9, 226739, "pk10_official", "http://127.0.0.1:9/pk10", std::string(64, 'b'));
  const std::string withEvidence = statusPage(metrics, readings);
  const size_t newest = withEvidence.find("<td class=\"n\">226739</td><td>pk10_official</td>");
  const size_t older = withEvidence.find(
      "<td class=\"n\">270101069</td><td>tjssc_stats</td><td class=\"code\">http://127.0.0.1:9/a?b=1&amp;c=&lt;2&gt;"
      "</td><td class=\"code\">" +
      std::string(64, 'a') + "</td>");
  // Both positions must be found before they are compared: npos is the largest size_t, so a
  // missing older row would let the comparison of order pass.
  ASSERT_NE(newest, std::string::npos) << withEvidence;
  ASSERT_NE(older, std::string::npos) << withEvidence;
  EXPECT_LT(newest, older);
  // Game 7's draw is only pending, and game 9 has none: no marks of theirs.
  EXPECT_EQ(page.find("<title>draw 270101077"), std::string::npos);
  // Marks lie inside the strip of the last 24 hours.
  const size_t mark = page.find("<rect class=\"announced\" x=\"");
  ASSERT_NE(mark, std::string::npos);
  // The number starts right after the attribute's opening quote, and stod stops at the closing
  // one.
  const double x = std::stod(page.substr(mark + std::string("<rect class=\"announced\" x=\"").size()));
  EXPECT_GT(x, 700);  // a draw of a moment ago is at the right end
  EXPECT_LT(x, 751);
}

// Six calls make two marks, one for each draw, because later events of a draw change its mark and
// add no new one. A mark only gets worse: the announcement of draw 5 does not turn refused back
// into announced.
TEST(StatusPage, TheDayKeepsADayAndTheWorstMarkOfEachDraw) {
  Metrics metrics({1}, {"cqssc_portal"});
  const int64_t now = testing::nowSeconds();
  metrics.drawPending(1, 5);
  metrics.drawRefused(1, 5);  // one source refused, then it was announced: refused stays
  metrics.announced(1, 5);
  metrics.drawPending(1, 6);
  metrics.announced(1, 6);
  metrics.announced(1, 6);  // the second notice of a draw adds no mark
  // The calls above take no time of their own, so their marks may fall just after now was read.
  // Asking for the day as of one second later keeps them inside it.
  const std::vector<DayMark> day = metrics.day(1, now + 1);
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day[0].issue, 5);
  EXPECT_EQ(day[0].mark, DrawMark::kRefused);
  // The refused mark stays, yet the time to the announcement is still recorded beside it.
  EXPECT_TRUE(day[0].announceSeconds.has_value());
  EXPECT_EQ(day[1].issue, 6);
  EXPECT_EQ(day[1].mark, DrawMark::kAnnounced);
  EXPECT_LT(*day[1].announceSeconds, 5.0);
  EXPECT_TRUE(metrics.day(1, now + kDaySeconds + 2).empty()) << "a day later the marks are gone";
}

// ---- In a real browser ----

}  // namespace
}  // namespace collector

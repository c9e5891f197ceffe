// The status page: its texts, its escaping of texts that come from outside,
// and the page as a real browser (headless Chromium) renders it.
#include "observe/status_page.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "support/metrics_endpoint.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

const std::string kHostile = "<script>document.title='owned'</script><img src=x onerror=alert(1)> & \"quoted\"";

int64_t nowSeconds() { return unixNanosNow() / 1000000000; }

// A registry with a fresh draw of game 1, a draw of game 9 two hours old,
// nothing for games 4 and 7, and a hostile error text from a source.
void fillIn(Metrics& metrics, int64_t now) {
  metrics.drawStored(1, 170807050, metrics.sourceSlot("cqssc_portal"), now - 75);
  metrics.drawStored(9, 631234, metrics.sourceSlot("pk10_official"), now - 7200);
  metrics.fetched(metrics.sourceSlot("cqssc_official"), FetchOutcome::kFailed, 2s);
  metrics.sourceError(metrics.sourceSlot("cqssc_official"), kHostile);
}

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
  readings.now = nowSeconds();
  fillIn(metrics, readings.now);
  readings.noticesWaiting = 3;
  readings.oldestNoticeSeconds = 125;
  readings.process.threads = 7;
  const std::string page = statusPage(metrics, readings);

  const char* expected[] = {
      "<td>1</td><td class=\"n\">170807050</td>",
      "<td>cqssc_portal</td><td class=\"n\">1 min 15 s</td><td class=\"healthy\">healthy</td>",
      "<td>9</td><td class=\"n\">631234</td>",
      "<td>pk10_official</td><td class=\"n\">2 h 0 min</td><td class=\"stale\">stale</td>",
      "<td>4</td><td class=\"none\">none since start-up</td>",
      "<tr><th>waiting</th><td class=\"n\">3</td></tr>",
      "<tr><th>oldest waiting</th><td class=\"n\">2 min 5 s</td></tr>",
      "<tr><th>threads</th><td class=\"n\">7</td></tr>",
      "&lt;script&gt;document.title=&#39;owned&#39;&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt; &amp; "
      "&quot;quoted&quot;",
  };
  for (const char* text : expected) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos) << "no outside assets";
  EXPECT_EQ(page.find("<td>other</td>"), std::string::npos) << "an idle \"other\" row is left out";
}

// ---- In a real browser ----

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs headless Chromium on `url` with one action (`--dump-dom`, or
// `--screenshot=<file>`); its exit status, standard output in `out`.
int chromium(const std::string& action, const std::string& url, const std::string& out) {
  testing::TempDir profile;  // a new, empty profile each run
  const std::string command =
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir='" +
      profile.path() + "' --window-size=1200,900 " + action + " '" + url + "' > '" + out + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The width and height of a PNG image, from its IHDR chunk.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  const auto word = [&](size_t at) {
    return uint32_t{static_cast<unsigned char>(png[at])} << 24 |
           uint32_t{static_cast<unsigned char>(png[at + 1])} << 16 |
           uint32_t{static_cast<unsigned char>(png[at + 2])} << 8 | uint32_t{static_cast<unsigned char>(png[at + 3])};
  };
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n")) return {0, 0};
  return {word(16), word(20)};
}

// The screenshot is kept in the test's working folder (the build tree) for
// people to look at; it is never part of the sources.
TEST(StatusPage, ChromiumRendersThePage) {
  if (std::string(COLLECTOR_SANITIZE_NAME) != "") GTEST_SKIP() << "the browser test runs in the plain build only";
  if (std::system("command -v chromium >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "chromium not found (Debian package chromium); the page is not rendered";
  testing::ServedRuntime served = testing::serveMetrics();
  ASSERT_NE(served.port, 0);
  fillIn(*served.rt->metrics, nowSeconds());
  const std::string url = "http://127.0.0.1:" + std::to_string(served.port) + "/";
  testing::TempDir work;

  ASSERT_EQ(chromium("--dump-dom", url, work.file("dom.html")), 0);
  const std::string dom = readFile(work.file("dom.html"));
  // The DOM as rendered: the hostile text is text, not elements, and the
  // title is the page's own.
  EXPECT_NE(dom.find("<title>draw-collector status</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("&lt;script&gt;document.title='owned'&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt; &amp;"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td class=\"stale\">stale</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td class=\"healthy\">healthy</td>"), std::string::npos) << dom;
  for (const char* game : {"<td>1</td>", "<td>4</td>", "<td>7</td>", "<td>9</td>"})
    EXPECT_NE(dom.find(game), std::string::npos) << game;

  const std::string screenshot = std::filesystem::absolute("status_page.png").string();
  std::filesystem::remove(screenshot);
  ASSERT_EQ(chromium("--screenshot='" + screenshot + "'", url, work.file("screenshot.txt")), 0);
  const std::string png = readFile(screenshot);
  EXPECT_EQ(pngSize(png), (std::pair<uint32_t, uint32_t>{1200, 900}));
  // A blank page compresses to a few hundred bytes; tables of text do not.
  EXPECT_GT(png.size(), 10000u) << screenshot;
  std::printf("status page screenshot: %s (%zu bytes)\n", screenshot.c_str(), png.size());
}

}  // namespace
}  // namespace collector

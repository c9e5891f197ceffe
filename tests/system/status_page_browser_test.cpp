// The status page as a real browser (headless Chromium) renders it, served
// by the metrics endpoint.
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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs headless Chromium on `url` with one action (`--dump-dom`, or
// `--screenshot=<file>`) in a window of `size` ("width,height"); its exit
// status, standard output in `out`.
int chromium(const std::string& action, const std::string& url, const std::string& out,
             const std::string& size = "1200,900") {
  testing::TempDir profile;  // a new, empty profile each run
  const std::string command =
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir='" +
      profile.path() + "' --window-size=" + size + " " + action + " '" + url + "' > '" + out + "' 2>/dev/null";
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
  testing::fillStatusExample(*served.rt->metrics, testing::nowSeconds());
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
  // The day's strips are SVG in the DOM, one per game, with the marks the
  // registry holds; the page refreshes itself; the version is in the footer.
  size_t strips = 0;
  for (size_t at = dom.find("<svg class=\"day\""); at != std::string::npos; at = dom.find("<svg class=\"day\"", at + 1))
    ++strips;
  EXPECT_EQ(strips, 4u) << dom;
  for (const char* mark : {"<rect class=\"announced\"", "<rect class=\"refused\"", "<rect class=\"differed\""})
    EXPECT_NE(dom.find(mark), std::string::npos) << mark;
  EXPECT_NE(dom.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<footer>draw-collector</footer>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h2>Companion</h2>"), std::string::npos) << dom;

  const std::string screenshot = std::filesystem::absolute("status_page.png").string();
  std::filesystem::remove(screenshot);
  ASSERT_EQ(chromium("--screenshot='" + screenshot + "'", url, work.file("screenshot.txt")), 0);
  const std::string png = readFile(screenshot);
  EXPECT_EQ(pngSize(png), (std::pair<uint32_t, uint32_t>{1200, 900}));
  // A blank page compresses to a few hundred bytes; tables of text do not.
  EXPECT_GT(png.size(), 10000u) << screenshot;
  std::printf("status page screenshot: %s (%zu bytes)\n", screenshot.c_str(), png.size());

  // A phone's width: the page lays itself out in it (the tables scroll on
  // their own, the strips shrink).
  const std::string narrow = std::filesystem::absolute("status_page_narrow.png").string();
  std::filesystem::remove(narrow);
  ASSERT_EQ(chromium("--screenshot='" + narrow + "'", url, work.file("narrow.txt"), "400,1400"), 0);
  const std::string narrowPng = readFile(narrow);
  EXPECT_EQ(pngSize(narrowPng), (std::pair<uint32_t, uint32_t>{400, 1400}));
  EXPECT_GT(narrowPng.size(), 10000u) << narrow;
  std::printf("status page screenshot, narrow: %s (%zu bytes)\n", narrow.c_str(), narrowPng.size());
}

}  // namespace
}  // namespace collector

// The alerting rules the package ships (deploy/draw-collector.rules.yml):
// Prometheus' own rule tester runs their cases (tests/alerts), and every
// metric a rule names is one the endpoint writes, so that no alert waits
// for ever on a misspelt series.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "observe/prometheus_text.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

const std::string kRules = std::string(SOURCE_DIR) + "/deploy/draw-collector.rules.yml";
const std::string kRuleTests = std::string(SOURCE_DIR) + "/tests/alerts/draw-collector.rules.test.yml";

bool havePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// Runs promtool with `arguments`; its exit status and what it printed.
std::pair<int, std::string> promtool(const std::string& arguments) {
  testing::TempDir dir;
  const std::string command = "promtool " + arguments + " > '" + dir.file("out.txt") + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(dir.file("out.txt"));
  std::stringstream printed;
  printed << out.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed.str()};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AlertRules, PromtoolPassesEveryCase) {
  if (!havePromtool()) GTEST_SKIP() << "promtool not found (Debian package prometheus); the rules are not tested";
  const auto [checked, checkOut] = promtool("check rules '" + kRules + "'");
  EXPECT_EQ(checked, 0) << checkOut;
  const auto [tested, testOut] = promtool("test rules '" + kRuleTests + "'");
  EXPECT_EQ(tested, 0) << testOut;
  EXPECT_NE(testOut.find("SUCCESS"), std::string::npos) << testOut;
}

TEST(AlertRules, EveryMetricNamedIsWritten) {
  const std::string rules = readFile(kRules);
  ASSERT_FALSE(rules.empty()) << kRules;
  const std::string text = prometheusText(Metrics({1, 4, 7, 9}, {"cqssc_portal"}), Readings{});
  // Every draw_collector_ name, up to the first byte that cannot be in one.
  std::set<std::string> named;
  constexpr std::string_view kPrefix = "draw_collector_";
  for (size_t at = rules.find(kPrefix); at != std::string::npos; at = rules.find(kPrefix, at + 1)) {
    size_t end = at + kPrefix.size();
    while (end < rules.size() && ((rules[end] >= 'a' && rules[end] <= 'z') || rules[end] == '_')) ++end;
    named.insert(rules.substr(at, end - at));
  }
  EXPECT_GE(named.size(), 9u) << "the rules name fewer metrics than they watch";
  for (const std::string& name : named)
    EXPECT_NE(text.find("# TYPE " + name + " "), std::string::npos) << name << " is named by a rule but not written";
}

}  // namespace
}  // namespace collector

// The table of settings (collect/settings_table.h, shown by
// settingsTable()) against everything that names settings: the code that
// reads them, the reference made from it (docs/settings.md), the
// operator's guide, the shipped settings file;
// and the man page's list of console lines against the catalogue of
// tags. --help itself is held against the table in
// tests/system/main_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/usage.h"
#include "base/console_tags.h"
#include "collect/settings.h"
#include "collect/settings_table.h"
#include "sources/source_table.h"

namespace {

using collector::SettingRow;
using collector::settingsTable;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string withoutBackquotes(std::string text) {
  std::erase(text, '`');
  return text;
}

std::map<std::string, const SettingRow*> tableByName() {
  std::map<std::string, const SettingRow*> rows;
  for (const SettingRow& row : settingsTable()) EXPECT_TRUE(rows.emplace(row.name, &row).second) << row.name;
  return rows;
}

// The rows of the markdown table that follows `header` in `text`, split
// into their cells.
std::vector<std::vector<std::string>> markdownRows(const std::string& text, const std::string& header) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (!inTable) {
      inTable = line == header;
      if (inTable) std::getline(in, line);  // the |---| line
      continue;
    }
    if (!line.starts_with("| ")) break;
    std::vector<std::string> cells;
    line = line.substr(2, line.size() - 4);  // "| " and " |"
    for (size_t start = 0;;) {
      const size_t bar = line.find(" | ", start);
      cells.push_back(line.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 3;
    }
    rows.push_back(cells);
  }
  return rows;
}

// Every guide under docs/ that shows the table of settings (the
// reference does) shows it row for row.
TEST(SettingsTable, OperatingGuideShowsTheTableRowForRow) {
  const std::string header = "| variable | default | meaning |";
  size_t guides = 0;
  bool reference = false;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(SOURCE_DIR) / "docs")) {
    if (entry.path().extension() != ".md") continue;
    const std::string text = readFile(entry.path());
    if (text.find("\n" + header + "\n") == std::string::npos) continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++guides;
    reference = reference || entry.path().filename() == "settings.md";
    const auto rows = markdownRows(text, header);
    ASSERT_EQ(rows.size(), settingsTable().size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const SettingRow& row = settingsTable()[i];
      ASSERT_EQ(rows[i].size(), 3u) << row.name;
      EXPECT_EQ(rows[i][0], row.name);
      EXPECT_EQ(withoutBackquotes(rows[i][1]), row.defaultValue) << row.name;
      EXPECT_EQ(withoutBackquotes(rows[i][2]), row.meaning) << row.name;
    }
  }
  EXPECT_GE(guides, 1u);
  EXPECT_TRUE(reference) << "docs/settings.md shows no table of settings";
}

// The files made from the table are as the table makes them now. A stale
// one is written afresh into the temporary folder, to be copied over (or
// made with build/src/settings-reference markdown).
TEST(SettingsTable, ReferencesAreMadeFromTheTable) {
  const struct {
    const char* file;
    std::string text;
  } references[] = {{"docs/settings.md", collector::settingsReference()}};
  for (const auto& reference : references) {
    const std::filesystem::path path = std::filesystem::path(SOURCE_DIR) / reference.file;
    if (readFile(path) == reference.text) continue;
    const std::filesystem::path fresh = std::filesystem::path(::testing::TempDir()) / path.filename();
    std::ofstream(fresh) << reference.text;
    ADD_FAILURE() << reference.file << " is not what the table of settings makes: cp " << fresh.string() << " "
                  << path.string();
  }
}

// Each row: a name of its own, a field unless the source table reads it,
// a default its own parser reads, and the source hosts those of the
// source table.
TEST(SettingsTable, EveryRowIsWhole) {
  std::set<std::string> names, sourceRows, sourceTableNames;
  for (const collector::SettingSpec& row : collector::kSettingTable) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(std::string(row.name)).second);
    EXPECT_TRUE(row.name.starts_with("COLLECTOR_"));
    EXPECT_FALSE(row.meaning.empty());
    EXPECT_FALSE(row.meaning.ends_with('.'));  // --help and the reference end the sentence
    if (row.parse == collector::SettingParse::kSourceHost) {
      sourceRows.insert(std::string(row.name));
      EXPECT_EQ(row.byDefault, "required");
      continue;
    }
    EXPECT_FALSE(std::holds_alternative<std::monostate>(row.field));
    // Set to the default it shows, the setting reads as when unset.
    const std::string shown = collector::shownDefault(row);
    if (shown == "required" || shown == "unset" || shown == "empty") {
      EXPECT_EQ(collector::settingText(collector::Settings{}, row), "");
      continue;
    }
    const std::string value = collector::settingText(collector::Settings{}, row);
    EXPECT_FALSE(value.empty());
    EXPECT_TRUE(shown == value || shown.ends_with(", else " + value)) << shown;
    const collector::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "COLLECTOR_DB_USER") return "u";
      if (name == row.name) return value;
      return std::nullopt;
    };
    const collector::Result<collector::Settings> read = collector::loadSettings(env);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(collector::settingText(*read, row), value);
  }
  for (const collector::Source& source : collector::sourceTable())
    sourceTableNames.insert(std::string(source.hostSetting));
  EXPECT_EQ(sourceRows, sourceTableNames);
}

// Every COLLECTOR_* name that src/ quotes is a setting the daemon reads,
// and so has a row.
TEST(SettingsTable, EverySettingTheCodeNamesHasARow) {
  const auto rows = tableByName();
  std::set<std::string> named;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(SOURCE_DIR) / "src")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = readFile(entry.path());
    for (size_t at = text.find("\"COLLECTOR_"); at != std::string::npos; at = text.find("\"COLLECTOR_", at + 1)) {
      const size_t end = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at + 1);
      const std::string name = text.substr(at + 1, end - at - 1);
      if (!name.ends_with('_')) named.insert(name);  // "COLLECTOR_SOURCE_" + a label is no setting
    }
  }
  EXPECT_GT(named.size(), 20u);
  for (const std::string& name : named)
    EXPECT_TRUE(rows.contains(name)) << name << " has no row in the table of settings";
}

// The shipped settings file names only settings of the table, and a line
// commented out shows the table's default where the table has a value.
TEST(SettingsTable, ShippedSettingsFileAgreesWithTheTable) {
  const auto rows = tableByName();
  std::istringstream env(readFile(std::filesystem::path(SOURCE_DIR) / "deploy/draw-collector.env"));
  size_t lines = 0;
  for (std::string line; std::getline(env, line);) {
    const bool commented = line.starts_with('#');
    const std::string assignment = commented ? line.substr(1) : line;
    const size_t eq = assignment.find('=');
    if (!assignment.starts_with("COLLECTOR_") || eq == std::string::npos) continue;
    ++lines;
    const std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    const auto row = rows.find(name);
    ASSERT_NE(row, rows.end()) << line;
    const std::string shown = row->second->defaultValue;
    if (!commented || shown == "required" || shown == "unset" || shown == "empty") continue;
    // "$STATE_DIRECTORY, else /var/lib/draw-collector" shows its fallback.
    EXPECT_TRUE(shown == value || shown.ends_with(", else " + value)) << line << " vs " << shown;
  }
  EXPECT_GT(lines, 20u);
}

// The names start-up holds the environment against (settingNames) are the
// table's, and no variable that the shipped files, the scripts or the
// tests set is one it would call unknown.
TEST(SettingsTable, NoVariableSetAnywhereIsCalledUnknown) {
  const std::span<const std::string_view> known = collector::settingNames();
  ASSERT_EQ(known.size(), settingsTable().size());
  for (size_t i = 0; i < known.size(); ++i) EXPECT_EQ(known[i], settingsTable()[i].name);

  const std::filesystem::path source(SOURCE_DIR);
  // The tests of the warning itself set misspelt names on purpose.
  const std::set<std::string> misspeltOnPurpose = {"COLLECTOR_REDIS_ADR", "COLLECTOR_DB_PASWORD"};
  const std::set<std::filesystem::path> warningTests = {source / "tests/unit/settings_test.cpp",
                                                        source / "tests/unit/settings_table_test.cpp"};
  std::vector<std::filesystem::path> files = {source / "deploy/draw-collector.env",
                                              source / "deploy/draw-collector.service.in"};
  for (const char* folder : {"scripts", "tests", "tools", "bench", "debian"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source / folder)) {
      if (entry.is_regular_file() && !warningTests.contains(entry.path())) files.push_back(entry.path());
    }
  }
  // Every COLLECTOR_ name quoted or assigned, and those the build names
  // (CMake options and definitions, never read from the environment).
  std::set<std::string> set, build;
  auto namesIn = [](const std::string& text, const std::function<void(const std::string&, size_t, size_t)>& seen) {
    for (size_t at = text.find("COLLECTOR_"); at != std::string::npos; at = text.find("COLLECTOR_", at + 1)) {
      const size_t end = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at);
      seen(text.substr(at, end - at), at, end);
    }
  };
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
    const std::string file = entry.path().filename().string();
    if (entry.path().string().find("/build") != std::string::npos || !entry.is_regular_file()) continue;
    if (file == "CMakeLists.txt" || file.ends_with(".cmake") || file == "CMakePresets.json")
      namesIn(readFile(entry.path()), [&](const std::string& name, size_t, size_t) { build.insert(name); });
  }
  for (const std::filesystem::path& file : files) {
    const std::string text = readFile(file);
    namesIn(text, [&](const std::string& name, size_t at, size_t end) {
      const bool quoted = at > 0 && text[at - 1] == '"';
      const bool assigned = end != std::string::npos && text[end] == '=';
      // "COLLECTOR_SOURCE_" + a label is no name.
      if ((quoted || assigned) && !name.ends_with('_') && !build.contains(name) && !misspeltOnPurpose.contains(name))
        set.insert(name);
    });
  }
  EXPECT_GT(set.size(), 20u);
  for (const collector::UnknownSetting& unknown : collector::unknownSettings({set.begin(), set.end()}))
    ADD_FAILURE() << unknown.text();
}

// The man page's CONSOLE LINES list every tag of the catalogue.
TEST(SettingsTable, ManPageListsEveryConsoleTag) {
  const std::string page = readFile(std::filesystem::path(SOURCE_DIR) / "docs/man/draw-collector.8.scd.in");
  for (const collector::ConsoleTag& entry : collector::tag::kAll) {
    std::string text(entry.text);
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    if (text.empty()) continue;  // the PING failure and a database error: described, no text of their own
    EXPECT_NE(page.find(text), std::string::npos) << "draw-collector.8 does not name \"" << text << "\"";
  }
}

}  // namespace

/*
 * Checks console line priorities and journal detection against facts outside the code: the table
 * in docs/troubleshooting.md, fixed prefix strings, and the device and inode of a real file. Two
 * tests walk tag::kAll, so a newly catalogued tag is covered at once and fails until a table row
 * contains its text. The tests share no state and can run in any order.
 */
#include "base/journal.h"

#include "base/console_tags.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace collector {
namespace {

// The operators' guide's table of console lines gives every catalogued tag the
// priority the catalogue gives it; a tag without text (a line that starts
// with an error) has the table's "anything else" row.
TEST(Journal, TheReadmeTableGivesEveryCatalogedTagItsPriority) {
  std::ifstream readme(std::string(SOURCE_DIR) + "/docs/troubleshooting.md");
  ASSERT_TRUE(readme) << "docs/troubleshooting.md not found";
  std::vector<std::string> rows;  // the table's rows: "| line starts with | priority |"
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    // The header must match to the character; otherwise no row is collected and the size check
    // below fails.
    if (line == "| line starts with | priority |") {
      inTable = true;
    } else if (inTable && !line.starts_with("|")) {
      break;
    } else if (inTable) {
      rows.push_back(line);
    }
  }
  ASSERT_GT(rows.size(), 2u);
  // Looks for the prefix in backticks, such as `<3>`, trying error, then warning, then info. A row
  // with none gives nullopt, which equals no priority.
  const auto rowPriority = [](const std::string& row) -> std::optional<LinePriority> {
    for (LinePriority p : {LinePriority::kError, LinePriority::kWarning, LinePriority::kInfo}) {
      std::string cell(1, '`');
      cell.append(priorityPrefix(p)).push_back('`');
      if (row.find(cell) != std::string::npos) return p;
    }
    return std::nullopt;
  };
  for (const ConsoleTag& entry : tag::kAll) {
    const std::string text(entry.text);
    // The first row containing the text wins, so row order matters when one tag's text occurs
    // within another's row.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
      return text.empty() ? r.find("anything else") != std::string::npos : r.find(text) != std::string::npos;
    });
    ASSERT_NE(row, rows.end()) << "no row for \"" << text << "\"";
    EXPECT_EQ(rowPriority(*row), entry.priority) << *row;
  }
}

// Tags are told apart by their text: no two catalogued tags with text share it.
TEST(Journal, CatalogedTagsAreDistinct) {
  std::set<std::string_view> seen;
  for (const ConsoleTag& entry : tag::kAll) {
    if (entry.text.empty()) continue;
    EXPECT_TRUE(seen.insert(entry.text).second) << entry.text;
  }
}

// The digits are syslog severities. The table test builds its cells with priorityPrefix itself, so
// the literal form is pinned here.
TEST(Journal, PrefixesInTheSdDaemonForm) {
  EXPECT_EQ(priorityPrefix(LinePriority::kError), "<3>");
  EXPECT_EQ(priorityPrefix(LinePriority::kWarning), "<4>");
  EXPECT_EQ(priorityPrefix(LinePriority::kInfo), "<6>");
}

TEST(Journal, TheStreamIsTheFileJournalStreamNames) {
  testing::TempDir dir;
  const std::string path = dir.file("journal");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  const std::string device = std::to_string(info.st_dev);
  const std::string inode = std::to_string(info.st_ino);
  // With device 5 and inode 9 only "5:9" may match; "5:10", "6:9", "5:9x" and "-5:9" each spoil
  // one part.
  const struct {
    std::optional<std::string> value;  // of JOURNAL_STREAM
    bool journal;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"garbage", false},
      {":", false},
      {"12", false},
      {"x:1", false},
      {device + ":" + std::to_string(info.st_ino + 1), false},
      {std::to_string(info.st_dev + 1) + ":" + inode, false},
      {device + ":" + inode + "x", false},
      {"-" + device + ":" + inode, false},
      {device + ":" + inode, true},
  };
  for (const auto& c : cases) {
    // A null pointer means unset, as getenv reports it, distinct from an empty value.
    EXPECT_EQ(isJournalStream(fd, c.value ? c.value->c_str() : nullptr), c.journal) << c.value.value_or("(unset)");
  }
  close(fd);
  // The value that just matched must now fail. Opening anything in between could reuse the
  // descriptor number.
  EXPECT_FALSE(isJournalStream(fd, (device + ":" + inode).c_str())) << "a closed descriptor";
}

}  // namespace
}  // namespace collector

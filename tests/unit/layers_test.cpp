// The folders of src/ are layers: a file includes only its own folder and
// the folders below it. The linker would let an upward call through (all
// the libraries end up in one program), so the includes are checked here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace {

// The quoted name of an `#include "..."` line; nullopt for any other line.
std::optional<std::string> quotedInclude(const std::string& line) {
  const size_t hash = line.find_first_not_of(" \t");
  if (hash == std::string::npos || line[hash] != '#') return std::nullopt;
  const size_t word = line.find_first_not_of(" \t", hash + 1);
  if (word == std::string::npos || line.compare(word, 7, "include") != 0) return std::nullopt;
  const size_t open = line.find_first_not_of(" \t", word + 7);
  if (open == std::string::npos || line[open] != '"') return std::nullopt;
  const size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// What each folder may include besides itself.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"base", {}},
    {"clients", {"base"}},
    {"sources", {"base"}},
    {"observe", {"base"}},
    {"collect", {"base", "clients", "sources", "observe"}},
    {"app", {"base", "clients", "sources", "observe", "collect"}},
};

TEST(Layers, EachFolderIncludesOnlyItselfAndTheFoldersBelow) {
  const std::filesystem::path src = std::filesystem::path(SOURCE_DIR) / "src";
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string folder = entry.path().parent_path().filename();
    const auto allowed = kMayInclude.find(folder);
    ASSERT_NE(allowed, kMayInclude.end()) << entry.path() << ": a folder without a layer";
    ++files;
    std::ifstream in(entry.path());
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::optional<std::string> name = quotedInclude(line);
      if (!name || name->find('/') == std::string::npos) continue;
      const std::string target = name->substr(0, name->find('/'));
      EXPECT_TRUE(target == folder || allowed->second.contains(target))
          << entry.path().string() << ":" << number << " includes " << target << "/ from " << folder << "/";
    }
  }
  EXPECT_GT(files, 50u);
}

// Every quoted include names its folder.
TEST(Layers, IncludesNameTheirFolder) {
  const std::filesystem::path src = std::filesystem::path(SOURCE_DIR) / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::optional<std::string> name = quotedInclude(line);
      EXPECT_FALSE(name && name->find('/') == std::string::npos) << entry.path().string() << ": " << line;
    }
  }
}

}  // namespace

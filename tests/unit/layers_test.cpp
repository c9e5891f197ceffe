// The folders of src/ are layers: a file includes only its own folder and
// the folders below it. The linker would let an upward call through (all
// the libraries end up in one program), so the includes are checked here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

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
  const std::regex include(R"(^\s*#\s*include\s*"([^"/]+)/[^"]+")");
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
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = m[1];
      EXPECT_TRUE(target == folder || allowed->second.contains(target))
          << entry.path().string() << ":" << number << " includes " << target << "/ from " << folder << "/";
    }
  }
  EXPECT_GT(files, 50u);
}

// Every quoted include names its folder.
TEST(Layers, IncludesNameTheirFolder) {
  const std::filesystem::path src = std::filesystem::path(SOURCE_DIR) / "src";
  const std::regex bare(R"(^\s*#\s*include\s*"[^"/]+")");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      EXPECT_FALSE(std::regex_search(line, bare)) << entry.path().string() << ": " << line;
  }
}

}  // namespace

// The folders of src/ are layers: a file includes only its own folder and
// the folders below it. The linker would let an upward call through (all
// the libraries end up in one program), so the includes are checked here.
// The client libraries (hiredis, libpq, libcurl) belong to clients/: no
// other folder of src/ sees their headers, not even through a header of
// clients/, and the tests reach Redis and HTTP through the collector's own
// units too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// The name of an `#include "..."` line (`opening` '"') or of an
// `#include <...>` line (`opening` '<'); nullopt for any other line.
std::optional<std::string> includedName(const std::string& line, char opening) {
  const size_t hash = line.find_first_not_of(" \t");
  if (hash == std::string::npos || line[hash] != '#') return std::nullopt;
  const size_t word = line.find_first_not_of(" \t", hash + 1);
  if (word == std::string::npos || line.compare(word, 7, "include") != 0) return std::nullopt;
  const size_t open = line.find_first_not_of(" \t", word + 7);
  if (open == std::string::npos || line[open] != opening) return std::nullopt;
  const size_t close = line.find(opening == '<' ? '>' : '"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

std::optional<std::string> quotedInclude(const std::string& line) { return includedName(line, '"'); }

// Whether `name` (of an `#include <...>`) is a header of hiredis, libpq or
// libcurl.
bool isClientLibraryHeader(const std::string& name) {
  return name.starts_with("hiredis/") || name.starts_with("curl/") || name == "libpq-fe.h" ||
         name.starts_with("libpq/") || name.starts_with("postgresql/");
}

// The client library headers a file includes itself.
std::set<std::string> clientLibraryHeaders(const std::filesystem::path& file) {
  std::set<std::string> found;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const std::optional<std::string> name = includedName(line, '<');
    if (name && isClientLibraryHeader(*name)) found.insert(*name);
  }
  return found;
}

std::vector<std::string> quotedIncludes(const std::filesystem::path& file) {
  std::vector<std::string> names;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (std::optional<std::string> name = quotedInclude(line)) names.push_back(*name);
  }
  return names;
}

// The client library headers that including `name` (a path below src/)
// brings in, directly or through the headers it includes.
std::set<std::string> headersReached(const std::filesystem::path& src, const std::string& name,
                                     std::map<std::string, std::set<std::string>>& known) {
  if (const auto seen = known.find(name); seen != known.end()) return seen->second;
  known[name] = {};  // an include cycle ends here
  const std::filesystem::path file = src / name;
  if (!std::filesystem::is_regular_file(file)) return {};
  std::set<std::string> reached = clientLibraryHeaders(file);
  for (const std::string& included : quotedIncludes(file)) reached.merge(headersReached(src, included, known));
  known[name] = reached;
  return reached;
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

TEST(Layers, OnlyClientsSeesTheClientLibraries) {
  const std::filesystem::path src = std::filesystem::path(SOURCE_DIR) / "src";
  std::map<std::string, std::set<std::string>> known;
  size_t clientFilesWithLibraries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string where = std::filesystem::relative(entry.path(), src).string();
    if (where.starts_with("clients/")) {
      clientFilesWithLibraries += clientLibraryHeaders(entry.path()).empty() ? 0 : 1;
      continue;
    }
    for (const std::string& header : clientLibraryHeaders(entry.path())) {
      ADD_FAILURE() << where << " includes <" << header << ">: only clients/ may";
    }
    for (const std::string& included : quotedIncludes(entry.path())) {
      for (const std::string& header : headersReached(src, included, known)) {
        ADD_FAILURE() << where << " includes " << included << ", which brings in <" << header << ">";
      }
    }
  }
  // The check would pass on nothing: the clients must still be found using
  // the libraries.
  EXPECT_GE(clientFilesWithLibraries, 3u);
}

// The tests talk to Redis through clients/redis_conn and to HTTP through
// clients/fetch and testkit/; libpq stays only in the PostgreSQL server's
// own helper (its readiness probe and its test).
TEST(Layers, TestsReachTheClientLibrariesThroughClients) {
  const std::set<std::string> mayUseLibpq = {"tests/support/pg_server.cpp", "tests/unit/pg_server_test.cpp"};
  const std::filesystem::path root(SOURCE_DIR);
  size_t files = 0;
  for (const char* folder : {"tests", "testkit"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string ext = entry.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      ++files;
      const std::string where = std::filesystem::relative(entry.path(), root).string();
      for (const std::string& header : clientLibraryHeaders(entry.path())) {
        const bool libpq = !header.starts_with("hiredis/") && !header.starts_with("curl/");
        EXPECT_TRUE(libpq && mayUseLibpq.contains(where)) << where << " includes <" << header << ">";
      }
    }
  }
  EXPECT_GT(files, 50u);
}

}  // namespace

// settings-reference: writes what the build and the docs make from the
// table of settings (collect/settings_table.h).
//
//   settings-reference markdown        docs/settings.md, on standard output
//   settings-reference man IN OUT      the man page template IN with
//                                      @SETTINGS@ replaced by the SETTINGS
//                                      entries, into OUT
//
// Exits 0 when written, 1 when a file cannot be read or written, 2 for
// other arguments.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/usage.h"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc == 2 && mode == "markdown") {
    std::fputs(collector::settingsReference().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 4 && mode == "man") {
    std::ifstream in(argv[2]);
    std::stringstream page;
    page << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "settings-reference: cannot read %s\n", argv[2]);
      return 1;
    }
    std::string text = page.str();
    constexpr std::string_view kMark = "@SETTINGS@";
    for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at)) {
      const std::string entries = collector::settingsManEntries();
      text.replace(at, kMark.size(), entries);
      at += entries.size();
    }
    std::ofstream out(argv[3], std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "settings-reference: cannot write %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  std::fputs("usage: settings-reference markdown | settings-reference man IN OUT\n", stderr);
  return 2;
}

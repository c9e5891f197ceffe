#include "app/usage.h"

#include <cstdio>
#include <iterator>
#include <string_view>

namespace collector {

namespace {

constexpr SettingRow kSettings[] = {
#include "app/settings_table.inc"
};

const char kIntroduction[] =
    "Usage: draw-collector [--version | --help]\n"
    "\n"
    "Collects lottery draw results for the companion service: every polling\n"
    "period it asks which draws are pending, fetches them from their public\n"
    "sources, stores each once in PostgreSQL under a Redis lock and announces\n"
    "it. Runs until it is killed.\n"
    "\n"
    "It reads no configuration file: every setting is a COLLECTOR_* environment\n"
    "variable (COLLECTOR_DB_USER and the five COLLECTOR_SOURCE_* hosts are\n"
    "required); see draw-collector(8) and docs/operating.md. A bad setting\n"
    "exits with status 2, a fault that may pass (the state folder in use by\n"
    "another collector, a full disk) with status 1. A COLLECTOR_* variable\n"
    "that names no setting is named on standard error, and ignored.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "\n"
    "Settings:\n";

const char kCheckUsage[] =
    "Usage: draw-collector-check [--version | --help]\n"
    "\n"
    "The pre-flight check of a draw-collector deployment: reads the daemon's\n"
    "settings with the daemon's own code (the same COLLECTOR_* environment\n"
    "variables; see draw-collector --help) and checks, read-only, Redis (with\n"
    "Sentinel, every sentinel), PostgreSQL, the companion, every source and the\n"
    "state folder. Each check prints one line: OK, WARN or FAIL, its name and\n"
    "the reason. A refused setting is a FAIL line too, and the peers whose\n"
    "settings are sound are still checked; see draw-collector-check(8).\n"
    "\n"
    "Exits with status 0 when no check failed, 1 when one did, 2 when a\n"
    "setting is refused.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

constexpr size_t kWidth = 79;
constexpr std::string_view kIndent = "      ";

// Appends `text` as words filled into lines of at most kWidth columns, each
// starting with kIndent; a word longer than a line gets a line of its own.
void appendFilled(std::string& out, std::string_view text) {
  size_t column = 0;
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::string_view word = text.substr(0, text.find(' '));
    text.remove_prefix(word.size());
    if (column > 0 && column + 1 + word.size() > kWidth) {
      out += '\n';
      column = 0;
    }
    if (column == 0) {
      out += kIndent;
      column = kIndent.size();
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  out += '\n';
}

}  // namespace

std::span<const SettingRow> settingsTable() { return kSettings; }

std::string usageText() {
  std::string out = kIntroduction;
  for (const SettingRow& row : kSettings) {
    const std::string_view shown = row.defaultValue;
    out += "  ";
    out += row.name;
    if (shown == "required" || shown == "unset" || shown == "empty") {
      out += " (" + std::string(shown) + ")\n";
    } else {
      out += " (default: " + std::string(shown) + ")\n";
    }
    appendFilled(out, row.meaning);
  }
  return out;
}

std::string checkUsageText() { return kCheckUsage; }

std::optional<int> answerArguments(int argc, char** argv, std::string_view program, std::string_view version,
                                   std::string (*usage)()) {
  if (argc < 2) return std::nullopt;
  const std::string_view option = argv[1];
  if (argc == 2 && option == "--version") {
    const std::string line = std::string(program) + " " + std::string(version) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  if (argc == 2 && option == "--help") {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  const std::string_view stray = option == "--version" || option == "--help" ? argv[2] : option;
  std::fprintf(stderr, "%.*s: unexpected argument \"%.*s\" (try --help)\n", static_cast<int>(program.size()),
               program.data(), static_cast<int>(stray.size()), stray.data());
  return 2;
}

}  // namespace collector

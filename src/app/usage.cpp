/*
 * Builds the --help text by joining a fixed introduction to one entry per row of a constant table
 * compiled into this unit. Each entry is a line with the setting's name and default, followed by
 * its meaning, word-wrapped and indented below. The same table is handed out as a read-only view,
 * so the help and other readers see the same rows.
 */
#include "app/usage.h"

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
    "another collector, a full disk) with status 1.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "\n"
    "Settings:\n";

constexpr size_t kWidth = 79;
constexpr std::string_view kIndent = "      ";

// Appends `text` as words filled into lines of at most kWidth columns, each
// starting with kIndent; a word longer than a line gets a line of its own.
void appendFilled(std::string& out, std::string_view text) {
  // Zero means that the current line is still empty and its indent is not yet written.
  size_t column = 0;
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::string_view word = text.substr(0, text.find(' '));
    text.remove_prefix(word.size());
    // The 1 is the space before the word: at column 70 a word of 8 fits exactly (79), one of 9
    // starts a new line. Without the column > 0 test, an overlong first word would leave a blank
    // line above it.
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

// The view points into static storage, so it stays valid for the life of the process.
std::span<const SettingRow> settingsTable() { return kSettings; }

std::string usageText() {
  std::string out = kIntroduction;
  for (const SettingRow& row : kSettings) {
    const std::string_view shown = row.defaultValue;
    out += "  ";
    out += row.name;
    // These three words describe a state and are not values, so they are shown without "default:".
    if (shown == "required" || shown == "unset" || shown == "empty") {
      out += " (" + std::string(shown) + ")\n";
    } else {
      out += " (default: " + std::string(shown) + ")\n";
    }
    appendFilled(out, row.meaning);
  }
  return out;
}

}  // namespace collector

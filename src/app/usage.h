// The text of `draw-collector --help` and `draw-collector-check --help`,
// the table of settings the first lists, and the options both programs
// answer before they read any setting.
// The table is made at build time from docs/settings.tsv, which also makes
// the SETTINGS section of the man pages, so the two cannot drift apart.
//
// Thread safety: both functions only read constant data.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace collector {

struct SettingRow {
  const char* name;          // the environment variable
  const char* defaultValue;  // a value, or "required", "unset", "empty"
  const char* meaning;
};

// Every setting, in the order of docs/settings.tsv.
std::span<const SettingRow> settingsTable();

// The whole --help text: usage, what the daemon does, the exit statuses
// and every setting, wrapped to 79 columns.
std::string usageText();

// The whole --help text of draw-collector-check.
std::string checkUsageText();

// --version and --help, which end the process before any setting is read:
// nullopt to go on (no argument), else the exit status, with
// "<program> <version>" or usage() printed on standard output (0), or an
// unexpected argument named on standard error (2).
std::optional<int> answerArguments(int argc, char** argv, std::string_view program, std::string_view version,
                                   std::string (*usage)());

}  // namespace collector

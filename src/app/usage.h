// The text of `draw-collector --help` and `draw-collector-check --help`,
// the table of settings the first lists, and the options both programs
// answer before they read any setting; and the references made from the
// table of settings (collect/settings_table.h): docs/settings.md and the
// SETTINGS section of the man pages, so that none of them can drift from
// what the daemon reads.
//
// Thread safety: both functions only read constant data.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace collector {

// A setting as --help shows it (no backquotes).
struct SettingRow {
  std::string name;          // the environment variable
  std::string defaultValue;  // a value, or "required", "unset", "empty"
  std::string meaning;
};

// Every setting, in the order of the table of settings.
std::span<const SettingRow> settingsTable();

// The whole --help text: usage, what the daemon does, the exit statuses
// and every setting, wrapped to 79 columns.
std::string usageText();

// The whole --help text of draw-collector-check.
std::string checkUsageText();

// docs/settings.md: the table, then each setting with what it accepts,
// what else it asks of the others, and what else an operator needs.
std::string settingsReference();

// The SETTINGS entries of the man pages, in scdoc: each name in bold with
// its default, then its meaning indented (no backquotes).
std::string settingsManEntries();

// --version and --help, which end the process before any setting is read:
// nullopt to go on (no argument), else the exit status, with
// "<program> <version>" or usage() printed on standard output (0), or an
// unexpected argument named on standard error (2).
std::optional<int> answerArguments(int argc, char** argv, std::string_view program, std::string_view version,
                                   std::string (*usage)());

}  // namespace collector

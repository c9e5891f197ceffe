// The text of `draw-collector --help`, and the table of settings it lists.
// The table is made at build time from docs/settings.tsv, which also makes
// the SETTINGS section of the man pages, so the two cannot drift apart.
//
// Thread safety: both functions only read constant data.
#pragma once

#include <span>
#include <string>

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

}  // namespace collector

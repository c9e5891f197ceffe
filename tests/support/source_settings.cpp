/*
 * Pairs the host setting name of each source table row with the same host, in table order, so a
 * new row needs no change here.
 */
#include "support/source_settings.h"

#include "sources/source_table.h"

namespace collector::testing {

std::vector<std::pair<std::string, std::string>> sourceSettings(const std::string& host) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const Source& source : sourceTable()) settings.emplace_back(std::string(source.hostSetting), host);
  return settings;
}

}  // namespace collector::testing

/*
 * Builds the NAME=value lists by appending to a copy of a base list or by filtering the process's
 * own environment.
 */
#include "support/environment.h"

#include <string_view>

extern char** environ;

namespace collector::testing {

std::vector<std::string> environmentWith(std::vector<std::string> base,
                                         const std::vector<std::pair<std::string, std::string>>& settings) {
  for (const auto& [name, value] : settings) base.push_back(name + "=" + value);
  return base;
}

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Keeps settings of the test run from reaching the child.
    if (!std::string_view(*entry).starts_with("COLLECTOR_")) env.emplace_back(*entry);
  }
  return env;
}

}  // namespace collector::testing

// Environments for the daemon and the tools that tests start as child
// processes: lists of NAME=value entries.
//
// Thread safety: plain functions; inheritedEnvironment reads the process's
// environment, which the tests do not change while they run.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace collector::testing {

// `settings` as NAME=value entries after `base`.
std::vector<std::string> environmentWith(std::vector<std::string> base,
                                         const std::vector<std::pair<std::string, std::string>>& settings);

// The environment of this test process without its own COLLECTOR_*
// settings.
std::vector<std::string> inheritedEnvironment();

}  // namespace collector::testing

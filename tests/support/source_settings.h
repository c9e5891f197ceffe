// The source host settings that start-up requires, for tests that run it.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace collector::testing {

// Every COLLECTOR_SOURCE_* variable of the source table, each naming
// `host` ("127.0.0.1:9" by default: nothing answers there, which is all a
// test that serves no source needs).
std::vector<std::pair<std::string, std::string>> sourceSettings(const std::string& host = "127.0.0.1:9");

}  // namespace collector::testing

// The pages and replies kept in tests/fixtures/, byte for byte.
//
// Thread safety: a pure function of the files.
#pragma once

#include <string>

namespace collector::testing {

// The whole file tests/fixtures/<name>. A file that cannot be read ends
// the test program with a line on standard error.
std::string fixture(const std::string& name);

}  // namespace collector::testing

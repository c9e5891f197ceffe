#include "support/fixtures.h"

#include <fstream>
#include <sstream>

namespace collector::testing {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURE_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace collector::testing

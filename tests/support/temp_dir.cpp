/*
 * Makes a uniquely named directory under the system's temporary path and removes it with its
 * contents at destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace collector::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "collector-test-XXXXXX").string();
  // mkdtemp replaces the X's in place; if it fails, path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace collector::testing

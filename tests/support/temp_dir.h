// A temporary folder for one test, removed with everything in it when the
// object goes.
//
// Thread safety: one owner.
#pragma once

#include <string>

namespace collector::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace collector::testing

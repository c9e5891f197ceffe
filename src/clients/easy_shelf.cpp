#include "clients/easy_shelf.h"

#include <mutex>
#include <vector>

namespace collector {
namespace {

struct Shelf {
  std::mutex mu;
  std::vector<EasyHandle> kept;  // the handle kept last at the back
};

Shelf& shelf() {
  static Shelf* const instance = new Shelf;  // never destroyed: fetches may outlive main
  return *instance;
}

}  // namespace

EasyHandle takeEasyHandle() {
  {
    std::lock_guard lock(shelf().mu);
    if (!shelf().kept.empty()) {
      EasyHandle easy = std::move(shelf().kept.back());
      shelf().kept.pop_back();
      return easy;
    }
  }
  return EasyHandle(curl_easy_init());
}

void keepEasyHandle(EasyHandle easy) {
  curl_easy_reset(easy.get());
  std::lock_guard lock(shelf().mu);
  if (shelf().kept.size() < kMostKeptHandles) shelf().kept.push_back(std::move(easy));
}

size_t keptEasyHandles() {
  std::lock_guard lock(shelf().mu);
  return shelf().kept.size();
}

}  // namespace collector

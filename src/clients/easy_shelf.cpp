/*
 * Keeps idle libcurl handles on one mutex-guarded stack for the whole process: taking pops the
 * newest or creates one, giving back resets and pushes.
 */
#include "clients/easy_shelf.h"

#include <vector>

#include "base/mutex.h"

namespace collector {
namespace {

struct Shelf {
  Mutex mu;
  std::vector<EasyHandle> kept GUARDED_BY(mu);  // the handle kept last at the back
};

Shelf& shelf() {
  static Shelf* const instance = new Shelf;  // never destroyed: fetches may outlive main
  return *instance;
}

}  // namespace

EasyHandle takeEasyHandle() {
  {
    Shelf& s = shelf();
    MutexLock lock(s.mu);
    if (!s.kept.empty()) {
      EasyHandle easy = std::move(s.kept.back());
      s.kept.pop_back();
      return easy;
    }
  }
  // Reached with the lock released, so creating a handle holds up no other thread.
  return EasyHandle(curl_easy_init());
}

void keepEasyHandle(EasyHandle easy) {
  curl_easy_reset(easy.get());
  Shelf& s = shelf();
  MutexLock lock(s.mu);
  // On a full shelf, easy still owns the handle and its deleter frees it.
  if (s.kept.size() < kMostKeptHandles) s.kept.push_back(std::move(easy));
}

size_t keptEasyHandles() {
  Shelf& s = shelf();
  MutexLock lock(s.mu);
  return s.kept.size();
}

}  // namespace collector

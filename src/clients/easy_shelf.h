// libcurl easy handles kept between page fetches (fetch.h).
//
// Setting up an easy handle (its buffers, and the transfer machinery that
// its first curl_easy_perform builds, a socket pair included) costs more
// than a request on loopback; a kept handle skips that. A handle comes
// back reset to libcurl's defaults, so no option of an earlier fetch
// carries over; what a reset keeps (connections, the DNS and TLS session
// caches) the fetch turns off with its own options.
//
// Thread safety: take and the LentHandle destructor may run in any number
// of threads at once (one mutex guards the shelf); a handle belongs to
// the one thread that took it until it is given back.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>

namespace collector {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// A kept handle, or a new one; null when none can be made.
EasyHandle takeEasyHandle();

// Resets `easy` and keeps it for a later fetch, unless kMostKeptHandles
// are kept already.
void keepEasyHandle(EasyHandle easy);

// More fetches than this at once are rare; their extra handles are freed.
inline constexpr size_t kMostKeptHandles = 8;

// The handles kept now.
size_t keptEasyHandles();

// A handle for the length of one attempt, kept again when it goes.
class LentHandle {
 public:
  LentHandle() : easy_(takeEasyHandle()) {}
  ~LentHandle() {
    if (easy_) keepEasyHandle(std::move(easy_));
  }
  LentHandle(const LentHandle&) = delete;
  LentHandle& operator=(const LentHandle&) = delete;
  CURL* get() const { return easy_.get(); }

 private:
  EasyHandle easy_;
};

}  // namespace collector

// Page fetch: the collector's only way of making an HTTP request.
//
// fetchPage sends a plain HTTP/1.1 GET with exactly the headers Host,
// User-Agent (drawn at random from a fixed list of 36 browser identities)
// and "Accept-Encoding: gzip", plus Referer on redirect follow-ups; no
// cookie, no proxy whatever the environment says. The query of the URL is
// rewritten (rewriteUrl in url_query.h) before it is sent. Every fetch
// (every attempt) opens a TCP connection of its own and closes it when it
// is done; libcurl handles are kept between fetches, but no connection,
// name lookup, TLS session or request state. At most 3 attempts; after
// each failed attempt (no reply: lookup, connect, send or receive failed,
// or a time limit passed) a new User-Agent is drawn and the fetch pauses
// 2 s (a timer of the loop: no thread waits it out).
// Redirects: at most 10, followed one by one, each checked against
// FetchLimits::redirects (redirect_policy.h) by its URL and by every
// address it would connect to, before a byte of the follow-up is sent. A
// redirect refused fails its attempt like any other attempt without a
// reply. The deadline covers an attempt with all its redirects.
//
// A reply with any status code is a success. The body is decoded by the
// collector itself (body_decoder.h: gzip; "zlib" as a zlib stream;
// "deflate" as a raw deflate stream; anything else passed through). A
// failure while the body is read (connection broken, deadline reached,
// damaged compressed data, a decoded body over 32 MiB) is not a failed
// fetch: it comes back as the body's read error together with the bytes
// read before it. Only a "zlib" body whose stream header is not valid fails
// the fetch itself (without a further attempt): such a body cannot even be
// opened.
//
// startFetch runs the fetch on the one fetch loop (fetch_loop.h): its
// transfers, deadlines and pauses are the loop's, and a fetch under way
// holds no thread; the outcome goes to a completion, the loop's work.
// fetchPage runs the same fetch, the same steps, on the calling thread,
// which waits for it anyway (the notice retries, the check, tests): that spares it
// two hand-overs between threads. While a fetch is under way it counts as
// a live bounded task (base/task.h), so that waiting for tasks waits for
// it, and a loop that stops serving fetches shows as tasks that never end.
//
// Thread safety: startFetch and fetchPage may be called from any number of
// threads at once, fetchPage not from the loop's work (it fails there
// rather than wait for itself). Fetches share only the read-only User-Agent
// list and header list, a locked random source and a locked shelf of idle
// libcurl handles. A Reply belongs to the caller alone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "clients/body_decoder.h"
#include "clients/redirect_policy.h"

namespace collector {

class Reply {
 public:
  Reply() = default;
  Reply(long status, std::vector<std::pair<std::string, std::string>> headers, BodyRead body)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

  long status() const { return status_; }
  // Header lines of the final response, in the order received.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The whole decoded body; reading it hands it over (a second call gives
  // nothing).
  BodyRead readAll() { return std::exchange(body_, BodyRead{}); }

 private:
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  BodyRead body_;
};

// Time limits and pauses; the defaults are the production values.
struct FetchLimits {
  std::chrono::milliseconds connectTimeout{120000};
  std::chrono::milliseconds deadline{120000};
  std::chrono::milliseconds pauseAfterFailure{2000};
  int attempts = 3;
  int maxRedirects = 10;
  size_t maxBodyBytes = 32u << 20;
  RedirectPolicy redirects{};
};

// A redirect a fetch did not follow: where it led, and why not.
struct RefusedRedirect {
  std::string target;
  std::string reason;
};

// What a fetch gives its completion: the outcome, and the redirect refused
// last, if an attempt met one (whatever the outcome).
using FetchDone = std::function<void(Result<Reply>, std::optional<RefusedRedirect>)>;

// Starts the fetch of `url` and returns at once: its first request goes out
// from the calling thread, as far as the socket takes it without waiting.
// `done` runs once, on the fetch loop, as its work, and must not block:
// work that waits on a peer goes to a task. When the fetch cannot even start, `done` runs before this
// returns, on the calling thread, with the error.
void startFetch(std::string_view url, const FetchLimits& limits, FetchDone done);

// Runs `work` as the fetch loop's work once `pause` has passed; no thread
// waits it out. `work` must not block, as a completion. Dropped, unrun,
// only when there is no memory to hold it or no loop to run it.
void pauseOnLoop(std::chrono::milliseconds pause, std::function<void()> work);

// The size of the buffer a transfer receives into.
inline constexpr long kReceiveBufferBytes = 1024;

Result<Reply> fetchPage(std::string_view url);
Result<Reply> fetchPage(std::string_view url, const FetchLimits& limits);
// The same; `refused`, when not null, is set when an attempt met a
// redirect it refused (the last one met), whatever the fetch gives.
Result<Reply> fetchPage(std::string_view url, const FetchLimits& limits, std::optional<RefusedRedirect>* refused);

// Builds the User-Agent list and the HTTP library's global state. Called
// once at start-up before any other thread exists; fetchPage calls it too
// (idempotent, thread-safe).
void fetchInit();

// The 36 User-Agent texts.
const std::vector<std::string>& userAgents();

}  // namespace collector

#include "clients/fetch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "clients/body_decoder.h"
#include "clients/easy_shelf.h"
#include "clients/fetch_loop.h"
#include "clients/redirect_policy.h"
#include "clients/url_query.h"

namespace collector {
namespace {

// Browser identities; one is drawn for every fetch and after every failed
// attempt.
const char* const kUserAgentTexts[] = {
    "Mozilla/5.0 (Windows NT 6.3; x64) Chrome/37 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.3; x64) Chrome/36 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.3; x64) Chrome/35 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.3; x64) Chrome/34 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.3; x64) Chrome/33 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.3; x64) Chrome/32 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.3; x64) Chrome/31 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.3; x64) Chrome/30 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.3; x64; rv:31.0) Gecko/20100101 Firefox/31",
    "Mozilla/5.0 (Windows NT 6.3; x64; rv:30.0) Gecko/20120101 Firefox/30",
    "Mozilla/5.0 (Windows NT 6.3; x64; rv:29.0) Gecko/20120101 Firefox/29",
    "Mozilla/5.0 (Windows NT 6.3; x64; rv:28.0) Gecko/20100101 Firefox/28",
    "Mozilla/5.0 (Windows NT 6.3; x64; rv:27.0) Gecko/20130101 Firefox/27",
    "Mozilla/5.0 (Windows NT 6.3; x64; rv:26.0) Gecko/20121011 Firefox/26",
    "Mozilla/5.0 (Windows NT 6.3; x64; rv:25.0) Gecko/20100101 Firefox/25",
    "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.3; x64; Trident/5.0; .NET CLR 3.5.30729)",
    "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.3; x64; Trident/5.0; .NET CLR 3.0.30729)",
    "Mozilla/5.0 (compatible; MSIE 8.0; Windows NT 6.3; x64; Trident/4.0; .NET CLR 3.0.04320)",
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.3; x64; .NET CLR 2.0.50727)",
    "Opera/9.80 (Windows NT 6.3; U; x64) Presto/2.9.181 Version/12",
    "Opera/9.80 (Windows NT 6.3; U; x64) Presto/2.7.62 Version/11",
    "Opera/9.80 (Windows NT 6.3; U; x64) Presto/2.2.15 Version/10",
    "Opera/9.00 (Windows NT 6.3; U; x64)",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_6_8) AppleWebKit/536.26 (KHTML, like Gecko) Version/6 Safari/8536.25",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_6_8) AppleWebKit/531.2+ (KHTML, like Gecko) Version/5 Safari/531.2+",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_6_8) AppleWebKit/528.16 (KHTML, like Gecko) Version/4 Safari/528.16",
    // One User-Agent, split over two lines to keep within the column limit.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "Mozilla/5.0 (compatible; MSIE 9.0; AOL 9; AOLBuild 4343.19; Windows NT 6.3; WOW64; Trident/5.0; FunWebProducts; "
    "x64)",
    "Mozilla/4.0 (compatible; MSIE 7.0; AOL 8; Windows NT 6.3; GTB5; .NET CLR 1.1.4322; .NET CLR 2.0.50727; x64)",
    "Mozilla/4.0 (compatible; MSIE 7.0; AOL 7; Windows NT 6.3; FunWebProducts; x64)",
    "Mozilla/4.0 (compatible; MSIE 6.0; AOL 6; Windows NT 6.3; x64)",
    "Mozilla/5.0 (compatible; Konqueror/4.0; Linux; x64) KHTML/4.0.3 (like Gecko)",
    "Mozilla/5.0 (compatible; Konqueror/3.0-rc6; i686 Linux; 20021127; x64)",
    "Mozilla/5.0 (compatible; Konqueror/2.1.1; Linux; x64)",
    "Mozilla/5.0 (Windows NT; U; Windows NT 6.3; rv:1.9.2.4; x64) Gecko/20070321 Netscape/9",
    "Mozilla/5.0 (Windows NT; U; Windows NT 6.3; rv:1.7.5; x64) Gecko/20050519 Netscape/8",
    "Mozilla/5.0 (Windows NT; U; Windows NT 6.3; rv:1.0.1; x64) Gecko/20020921 Netscape/7",
};

// The request headers besides Host and User-Agent: "Accept:" removes the
// one libcurl would add, and gzip is asked for by hand so that libcurl
// leaves the body to our own decoder.
const char* const kExtraHeaders[] = {"Accept:", "Accept-Encoding: gzip"};
const char* const kAllowedProtocols = "http,https";

Mutex userAgentMutex;
std::mt19937_64 userAgentEngine GUARDED_BY(userAgentMutex){std::random_device{}()};

std::string randomUserAgent() {
  const std::vector<std::string>& list = userAgents();
  std::uniform_int_distribution<size_t> pick(0, list.size() - 1);
  MutexLock lock(userAgentMutex);
  return list[pick(userAgentEngine)];
}

// ---- One attempt ----------------------------------------------------------

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

// What the header and body callbacks learn during one attempt. libcurl
// reports the header blocks of every response of the exchange: interim 1xx
// responses and the redirects it follows come before the final response.
struct Exchange {
  explicit Exchange(size_t maxBodyBytes) : maxBodyBytes(maxBodyBytes) {}

  // For the next request of the same attempt.
  void clear() {
    status = 0;
    headers.clear();
    decoder.reset();
  }

  const size_t maxBodyBytes;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set once the final response's header block has fully arrived: from
  // then on the exchange has a reply, whatever happens to the body.
  std::unique_ptr<BodyDecoder> decoder;
};

// Whether this response ends the attempt: it is not interim, and it is not
// a redirect to follow (any 3xx with a non-empty Location).
bool isFinalResponse(const Exchange& exchange) {
  if (exchange.status < 200) return false;
  if (exchange.status >= 300 && exchange.status < 400) {
    const std::string* location = findHeader(exchange.headers, "Location");
    if (location != nullptr && !location->empty()) return false;
  }
  return true;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new response begins.
    exchange->decoder.reset();
    exchange->headers.clear();
    long status = 0;
    std::string_view code = line.substr(std::min(line.find(' '), line.size()));
    if (!code.empty()) code.remove_prefix(1);
    for (size_t i = 0; i < code.size() && i < 3 && code[i] >= '0' && code[i] <= '9'; ++i) {
      status = status * 10 + (code[i] - '0');
    }
    exchange->status = status;
    return length;
  }
  if (exchange->decoder) return length;  // trailers after the final body
  line = trimBlanks(line);
  if (line.empty()) {
    if (isFinalResponse(*exchange)) {
      const std::string* encoding = findHeader(exchange->headers, "Content-Encoding");
      exchange->decoder = std::make_unique<BodyDecoder>(codingOf(encoding != nullptr ? *encoding : std::string_view()),
                                                        exchange->maxBodyBytes);
    }
    return length;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    exchange->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return length;
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (!exchange->decoder) return length;  // not the final response's body
  return exchange->decoder->feed(std::string_view(data, length)) ? length : 0;
}

// The request headers besides Host and User-Agent, built once: libcurl
// only reads the list, so every fetch may share it.
const curl_slist* extraHeaders() {
  static const curl_slist* const list = [] {
    curl_slist* built = nullptr;
    for (const char* header : kExtraHeaders) {
      curl_slist* longer = curl_slist_append(built, header);
      if (longer == nullptr) {
        curl_slist_free_all(built);
        return static_cast<curl_slist*>(nullptr);
      }
      built = longer;
    }
    return built;
  }();
  return list;
}

// Sets options one after another and remembers the first failure.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class Value>
  void set(CURLoption option, Value value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

std::string curlErrorText(CURLcode code, const char* buffer) {
  return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

// What the follow-up of a redirect may connect to, and why it did not
// when it did not. libcurl asks before it opens each socket, so a refused
// address sees no connection at all, however the name resolved.
struct ConnectGuard {
  AddressKind origin = AddressKind::kPublic;
  const std::vector<ProtectedAddresses>* protectedAddresses = nullptr;
  std::optional<std::string> refusal;
};

curl_socket_t openGuardedSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<ConnectGuard*>(user);
  if (guard->protectedAddresses != nullptr && purpose == CURLSOCKTYPE_IPCXN) {
    sockaddr_storage peer{};
    std::memcpy(&peer, &address->addr, std::min<size_t>(address->addrlen, sizeof peer));
    char ip[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (peer.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
      port = ntohs(v4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
      port = ntohs(v6->sin6_port);
    }
    if (std::optional<std::string> why = refuseRedirectAddress(ip, port, guard->origin, *guard->protectedAddresses)) {
      guard->refusal = "connects to " + std::string(ip) + ", " + *why;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The Referer of a follow-up: the URL that redirected, without its
// credentials and fragment.
std::string refererOf(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string out = url;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
  }
  curl_url_cleanup(parsed);
  return out;
}

// The kind of the address the handle's last request went to.
AddressKind connectedKind(CURL* easy) {
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr) return AddressKind::kPublic;
  return addressKind(ip).value_or(AddressKind::kPublic);
}

// Remembers a refused redirect and gives the attempt's error.
Error refuse(std::optional<RefusedRedirect>& refused, const std::string& target, std::string reason) {
  std::string message = "redirect to " + target + " refused: " + reason;
  refused = RefusedRedirect{target, std::move(reason)};
  return Error{std::move(message)};
}

// Where a fetch's transfers and pauses run: the fetch loop, or the thread
// of a caller that waits for the fetch anyway.
class FetchDriver {
 public:
  virtual ~FetchDriver() = default;
  virtual void transfer(CURL* easy, std::function<void(CURLcode)> done) = 0;
  virtual void pause(std::chrono::steady_clock::time_point until, std::function<void()> then) = 0;
  // Runs `work`, which may block (a name lookup), where it holds up no
  // other fetch, then `then` where the fetch's steps run.
  virtual void aside(std::function<void()> work, std::function<void()> then) = 0;
};

class LoopDriver final : public FetchDriver {
 public:
  void transfer(CURL* easy, std::function<void(CURLcode)> done) override { loopTransfer(easy, std::move(done)); }
  void pause(std::chrono::steady_clock::time_point until, std::function<void()> then) override {
    loopTimer(until, std::move(then));
  }
  void aside(std::function<void()> work, std::function<void()> then) override {
    auto job =
        std::make_shared<std::pair<std::function<void()>, std::function<void()>>>(std::move(work), std::move(then));
    if (startTask("redirect lookup", [job] {
          job->first();
          // Nothing else touches the fetch while its lookup runs; when the
          // loop cannot take it back, it goes on here rather than never end.
          if (!postToLoop(job->second)) job->second();
        })) {
      return;
    }
    // Without a task to run it, the lookup runs on the loop, as before.
    job->first();
    job->second();
  }
};

LoopDriver& loopDriver() {
  static LoopDriver* const instance = new LoopDriver;  // never destroyed, as the loop
  return *instance;
}

// The calling thread, one step after another: a transfer is performed
// there, a pause slept. A fetch has one step pending at a time.
class InlineDriver final : public FetchDriver {
 public:
  void transfer(CURL* easy, std::function<void(CURLcode)> done) override {
    next_ = [easy, done = std::move(done)] { done(curl_easy_perform(easy)); };
  }
  void pause(std::chrono::steady_clock::time_point until, std::function<void()> then) override {
    next_ = [until, then = std::move(then)] {
      std::this_thread::sleep_until(until);
      then();
    };
  }
  void aside(std::function<void()> work, std::function<void()> then) override {
    next_ = [work = std::move(work), then = std::move(then)] {
      work();
      then();
    };
  }
  // Runs the steps until none is left: the fetch has completed.
  void run() {
    while (next_) {
      std::function<void()> step = std::move(next_);
      next_ = nullptr;
      step();
    }
  }

 private:
  std::function<void()> next_;
};

// One fetch on the fetch loop: its attempts, each the request and the
// follow-up of each redirect on one handle, a connection each, and the
// pauses between them. One step at a time touches it: begin() on the
// thread that starts the fetch, every later step as the loop's work (or,
// inline, on the waiting caller's thread). Held by the closures the loop
// runs until `done` has been called.
class FetchJob : public std::enable_shared_from_this<FetchJob> {
 public:
  FetchJob(FetchDriver& driver, std::string target, FetchLimits limits, FetchDone done)
      : driver_(driver),
        target_(std::move(target)),
        limits_(std::move(limits)),
        done_(std::move(done)),
        exchange_(limits_.maxBodyBytes) {}

  // A fetch whose next step was dropped (no memory to queue it on the
  // loop, an exception in a step) completes here with an error, rather
  // than never.
  ~FetchJob() {
    if (!done_) return;
    try {
      complete(fail("the fetch loop dropped the fetch"));
    } catch (...) {
      // Nothing is left to tell it with.
    }
  }

  void begin() {
    userAgent_ = randomUserAgent();
    startAttempt();
  }

 private:
  void startAttempt() {
    easy_ = std::make_unique<LentHandle>();
    exchange_.clear();
    errorText_[0] = '\0';
    current_ = target_;
    referer_.clear();
    guard_ = ConnectGuard{};
    protectedAddresses_.reset();
    followed_ = 0;
    if (easy_->get() == nullptr) return attemptFailed(Error{"cannot create an HTTP client"});
    const curl_slist* headers = extraHeaders();
    if (headers == nullptr) return attemptFailed(Error{"cannot build the request headers"});

    Options options(easy_->get());
    options.set(CURLOPT_ERRORBUFFER, errorText_);
    options.set(CURLOPT_URL, current_.c_str());
    options.set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    options.set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    options.set(CURLOPT_PATH_AS_IS, 1L);
    options.set(CURLOPT_USERAGENT, userAgent_.c_str());
    options.set(CURLOPT_HTTPHEADER, const_cast<curl_slist*>(headers));
    options.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Redirects are followed here, one by one, so that each can be checked
    // before its follow-up goes out.
    options.set(CURLOPT_FOLLOWLOCATION, 0L);
    options.set(CURLOPT_PROXY, "");
    options.set(CURLOPT_NOSIGNAL, 1L);
    // A kept handle (easy_shelf.h) must behave as a new one: a connection
    // of its own for every fetch, closed when it is done, and nothing
    // remembered.
    options.set(CURLOPT_FRESH_CONNECT, 1L);
    options.set(CURLOPT_FORBID_REUSE, 1L);
    options.set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    options.set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // A fetch that hangs holds its receive buffer all the while; pages
    // arrive in more pieces of this size, at no cost worth a thought.
    options.set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count()));
    options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.deadline.count()));
    options.set(CURLOPT_HEADERFUNCTION, onHeaderLine);
    options.set(CURLOPT_HEADERDATA, &exchange_);
    options.set(CURLOPT_WRITEFUNCTION, onBodyPiece);
    options.set(CURLOPT_WRITEDATA, &exchange_);
    if (options.result() != CURLE_OK) return attemptFailed(Error{curl_easy_strerror(options.result())});
    // The deadline holds for the attempt as a whole, its redirects
    // included, as when libcurl followed them: a chain of slow redirects
    // cannot hold a fetch longer than one request may.
    attemptEnd_ = std::chrono::steady_clock::now() + limits_.deadline;
    transfer();
  }

  void transfer() {
    std::shared_ptr<FetchJob> self = shared_from_this();
    driver_.transfer(easy_->get(), [self](CURLcode code) { self->transferred(code); });
  }

  void transferred(CURLcode code) {
    if (exchange_.decoder) {
      // The final response's headers arrived: whatever went wrong after
      // that ends the body, not the fetch.
      std::optional<Error> transferError;
      if (code != CURLE_OK) transferError = Error{curlErrorText(code, errorText_)};
      exchange_.decoder->finish(std::move(transferError));
      if (const std::optional<Error>& failed = exchange_.decoder->openError())
        return complete(std::unexpected(*failed));
      return complete(Reply(exchange_.status, std::move(exchange_.headers), exchange_.decoder->take()));
    }
    if (code != CURLE_OK) {
      // With every address of the name refused, libcurl could not connect.
      if (guard_.refusal) return attemptFailed(refuse(refused_, current_, std::move(*guard_.refusal)));
      return attemptFailed(Error{curlErrorText(code, errorText_)});
    }
    CURL* easy = easy_->get();
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
      return attemptFailed(Error{"no reply"});
    if (limits_.maxRedirects >= 0 && followed_ >= limits_.maxRedirects)
      return attemptFailed(Error{"Maximum (" + std::to_string(limits_.maxRedirects) + ") redirects followed"});
    std::string target(location);
    if (followed_ == 0) guard_.origin = connectedKind(easy);
    if (std::optional<std::string> why = refuseRedirectTarget(target, guard_.origin, limits_.redirects))
      return attemptFailed(refuse(refused_, target, std::move(*why)));
    if (!protectedAddresses_) {
      // The protected names are looked up once per attempt, at its first
      // redirect; a slow resolver must not hold up every other fetch.
      std::shared_ptr<FetchJob> self = shared_from_this();
      auto resolved = std::make_shared<std::vector<ProtectedAddresses>>();
      driver_.aside([resolved, policy = limits_.redirects] { *resolved = resolveProtected(policy); },
                    [self, resolved, target = std::move(target)]() mutable {
                      self->protectedAddresses_ = std::move(*resolved);
                      self->follow(std::move(target));
                    });
      return;
    }
    follow(std::move(target));
  }

  // The follow-up of a redirect to `target`, which its text allows.
  void follow(std::string target) {
    CURL* easy = easy_->get();
    if (!protectedAddresses_) protectedAddresses_.emplace();  // set by the caller; never left unset
    guard_.protectedAddresses = &*protectedAddresses_;

    ++followed_;
    referer_ = refererOf(current_);
    current_ = std::move(target);
    exchange_.clear();
    guard_.refusal.reset();
    errorText_[0] = '\0';
    Options options(easy);
    options.set(CURLOPT_URL, current_.c_str());
    options.set(CURLOPT_REFERER, referer_.c_str());
    options.set(CURLOPT_OPENSOCKETFUNCTION, openGuardedSocket);
    options.set(CURLOPT_OPENSOCKETDATA, &guard_);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(attemptEnd_ - std::chrono::steady_clock::now()).count();
    options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
    if (options.result() != CURLE_OK) return attemptFailed(Error{curl_easy_strerror(options.result())});
    transfer();
  }

  // No reply in this attempt: a new User-Agent, the pause, and the next
  // attempt or the end.
  void attemptFailed(Error why) {
    easy_.reset();  // the handle goes back to the shelf before the pause
    lastError_ = std::move(why);
    userAgent_ = randomUserAgent();
    ++attempt_;
    std::shared_ptr<FetchJob> self = shared_from_this();
    driver_.pause(std::chrono::steady_clock::now() + limits_.pauseAfterFailure, [self] {
      if (self->attempt_ < self->limits_.attempts) return self->startAttempt();
      self->complete(std::unexpected(std::move(self->lastError_)));
    });
  }

  void complete(Result<Reply> result) {
    easy_.reset();
    FetchDone done = std::move(done_);
    done_ = nullptr;
    done(std::move(result), std::move(refused_));
  }

  FetchDriver& driver_;
  const std::string target_;
  const FetchLimits limits_;
  FetchDone done_;
  std::string userAgent_;
  int attempt_ = 0;
  Error lastError_{"no attempt made"};
  std::optional<RefusedRedirect> refused_;

  // The attempt under way.
  std::unique_ptr<LentHandle> easy_;
  Exchange exchange_;
  char errorText_[CURL_ERROR_SIZE] = {};
  std::string current_;
  std::string referer_;
  ConnectGuard guard_;
  std::optional<std::vector<ProtectedAddresses>> protectedAddresses_;  // resolved at the first redirect
  std::chrono::steady_clock::time_point attemptEnd_;
  int followed_ = 0;
};

}  // namespace

void fetchInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    userAgents();
    extraHeaders();
  });
}

const std::vector<std::string>& userAgents() {
  static const std::vector<std::string> list(std::begin(kUserAgentTexts), std::end(kUserAgentTexts));
  return list;
}

Result<Reply> fetchPage(std::string_view url) { return fetchPage(url, FetchLimits{}); }

Result<Reply> fetchPage(std::string_view url, const FetchLimits& limits) { return fetchPage(url, limits, nullptr); }

void startFetch(std::string_view url, const FetchLimits& limits, FetchDone done) {
  fetchInit();
  std::shared_ptr<FetchJob> job;
  try {
    auto work = std::make_shared<BoundedWork>();
    // `work` ends with this closure, after `done` has run.
    FetchDone counted = [done, work](Result<Reply> result, std::optional<RefusedRedirect> refused) {
      done(std::move(result), std::move(refused));
    };
    job = std::make_shared<FetchJob>(loopDriver(), rewriteUrl(url), limits, std::move(counted));
  } catch (const std::exception& e) {
    done(fail(std::string("cannot start the fetch: ") + e.what()), std::nullopt);
    return;
  }
  // The first attempt starts here: its request goes out from this thread,
  // and the loop takes it from there.
  try {
    job->begin();
  } catch (...) {
    // The job completes with an error when its last holder lets it go.
  }
}

void pauseOnLoop(std::chrono::milliseconds pause, std::function<void()> work) {
  loopTimer(std::chrono::steady_clock::now() + pause, std::move(work));
}

Result<Reply> fetchPage(std::string_view url, const FetchLimits& limits, std::optional<RefusedRedirect>* refused) {
  if (onFetchLoop()) return fail("a fetch waited for on the fetch loop's own thread");
  fetchInit();
  // The caller's thread waits for the fetch anyway: it runs the fetch
  // itself, which spares two hand-overs to and from the loop.
  BoundedWork work;
  InlineDriver driver;
  std::optional<Result<Reply>> result;
  std::optional<RefusedRedirect> refusedRedirect;
  auto job = std::make_shared<FetchJob>(driver, rewriteUrl(url), limits,
                                        [&](Result<Reply> outcome, std::optional<RefusedRedirect> refusal) {
                                          result = std::move(outcome);
                                          refusedRedirect = std::move(refusal);
                                        });
  job->begin();
  driver.run();
  if (refused != nullptr && refusedRedirect.has_value()) *refused = std::move(refusedRedirect);
  if (!result) return fail("no reply");  // not reached: the last step completes the fetch
  return std::move(*result);
}

}  // namespace collector

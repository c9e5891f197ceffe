#include "clients/fetch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"
#include "clients/fetch_loop.h"
#include "support/backlog.h"
#include "support/ports.h"
#include "support/wait.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::Backlog;
using testing::HeaderLines;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

// Whether `text` is one of the daemon's User-Agents.
bool isListedUserAgent(const std::optional<std::string>& text) {
  // A request without the header arrives here as an empty optional and counts as not listed. The
  // test of `text` has to come first, since `*text` must not be read from an empty optional.
  return text && std::find(userAgents().begin(), userAgents().end(), *text) != userAgents().end();
}

// Production limits but short pauses, so that failing cases stay quick.
FetchLimits quickLimits() {
  // The number of attempts, the redirect limit and the body cap keep their defaults. A test that
  // needs other values changes them on the copy it gets.
  FetchLimits limits;
  limits.connectTimeout = 5s;
  limits.deadline = 10s;
  limits.pauseAfterFailure = 10ms;
  return limits;
}

// A page text with bytes that are neither ASCII nor UTF-8, and a NUL.
std::string pageText() {
  // The NUL is added as a char, because a "\0" literal would end at once and add nothing. The
  // running number makes the lines differ, so a lost or repeated stretch shows in a comparison.
  // The whole text is about 10 KB.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "draw 170807050: 1 2 3 4 5 \xD6\xD0\xFF" + std::to_string(i) + '\0' + "\n";
  return text;
}

// Puts a body into HTTP/1.1 chunked form: the size in hex, the bytes, and at the end a chunk of
// size 0. An empty body gives just that last chunk. `chunkSize` must be above 0, or the loop would
// not advance.
std::string chunked(std::string_view body, size_t chunkSize) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    std::string_view piece = body.substr(at, chunkSize);
    std::string size;
    // The lowest digit comes out first, so each one goes in at the front: 1000 gives 8, then e,
    // then 3, which reads "3e8". A piece inside the loop has at least one byte, so `size` is not
    // left empty.
    for (size_t n = piece.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
    out += size + "\r\n" + std::string(piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// GoogleTest builds a new fixture object for each test, so routes, recorded requests and
// connection counts do not leak from one test into another.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, so the tests can rely on a
    // listening server.
    auto started = server_.start();
    ASSERT_TRUE(started) << started.error().message;
  }

  // Joins the two parts as they are, so the argument has to begin with its slash. The base holds
  // the port, so this is for use after the server has started.
  std::string url(std::string_view pathAndQuery) const { return server_.baseUrl() + std::string(pathAndQuery); }

  HttpServer server_;
};

// Every entry can go on a header line as it is: printable ASCII only, since
// a CR or LF would end the header early and other control or non-ASCII
// bytes are not safe in a header value. That each fetch sends one of them
// is checked by the fetch tests below, against this same table.
TEST(UserAgents, AreThirtySixDistinctHeaderValues) {
  const std::vector<std::string>& agents = userAgents();
  EXPECT_EQ(agents.size(), 36u);
  // A set drops repeats, so the sizes agree only if all entries differ.
  EXPECT_EQ(std::set<std::string>(agents.begin(), agents.end()).size(), agents.size()) << "an entry is repeated";
  for (const std::string& agent : agents) {
    EXPECT_FALSE(agent.empty());
    EXPECT_TRUE(std::all_of(agent.begin(), agent.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) << agent;
  }
}

// Pins the request down to the order of its headers. It also shows that the query is rewritten:
// the parameters come out sorted by name, and both "%20" and "+" are read as a space and written
// as "+", so "time=a%20b+c&op=x" becomes "op=x&time=a+b+c".
TEST_F(FetchTest, SendsExactlyHostUserAgentAndAcceptEncoding) {
  server_.route("/page", HttpResponse{.body = "hello"});
  auto reply = fetchPage(url("/page?time=a%20b+c&op=x"), quickLimits());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status(), 200);
  BodyRead body = reply->readAll();
  EXPECT_EQ(body.bytes, "hello");
  EXPECT_FALSE(body.error);

  // This has to be fatal, because the next line takes the first element.
  ASSERT_EQ(server_.requests().size(), 1u);
  const HttpRequest request = server_.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.target, "/page?op=x&time=a+b+c");
  EXPECT_EQ(request.body, "");
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[0].first, "Host");
  EXPECT_EQ(request.headers[0].second, "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(request.headers[1].first, "User-Agent");
  EXPECT_TRUE(isListedUserAgent(request.headers[1].second)) << request.headers[1].second;
  EXPECT_EQ(request.headers[2], (std::pair<std::string, std::string>{"Accept-Encoding", "gzip"}));
}

// A refused connection on loopback fails almost at once, so nearly all of the measured time is
// pauses. The lower bound of 6 s has to be filled by three of them, which includes one after the
// last attempt. The upper bound leaves room for a slow machine.
TEST_F(FetchTest, ServerDownTakesThreeAttemptsAndThreePauses) {
  const int closedPort = testing::freeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  const auto started = std::chrono::steady_clock::now();
  auto reply = fetchPage("http://127.0.0.1:" + std::to_string(closedPort) + "/");  // production limits
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("connect"), std::string::npos) << reply.error().message;
  EXPECT_GE(elapsed, 6s);
  EXPECT_LT(elapsed, 30s);
}

// Four ways to end an attempt without a usable reply: the connection is dropped, the reply is too
// late, the redirects go on past the limit, or a redirect leads to a file URL. The last one must
// fail with one request per attempt, instead of delivering the local file.
TEST_F(FetchTest, AttemptWithoutReplyIsRepeated) {
  server_.route("/drop", HttpResponse{.dropConnection = true});
  server_.route("/slow", HttpResponse{.body = "late", .delay = 3s});
  server_.route("/loop", HttpResponse{.status = 302, .headers = {{"Location", "/loop"}}});
  server_.route("/file", HttpResponse{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  const struct {
    const char* path;
    int attempts;
    size_t requestsPerAttempt;
    const char* errorPart;
  } cases[] = {
      {"/drop", 6, 1, "Empty reply"},
      {"/slow", 3, 1, "timed out"},
      {"/loop", 3, 3, "redirects"},  // maxRedirects 2: three requests, then the limit
      {"/file", 3, 1, "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.clearRequests();
    FetchLimits limits = quickLimits();
    limits.attempts = c.attempts;
    // The deadline runs anew for each attempt. "/slow" holds its reply for 3 s, ten times as long,
    // and still three requests arrive; a deadline over the whole fetch would have ended it after
    // the first.
    limits.deadline = 300ms;
    limits.maxRedirects = 2;
    auto reply = fetchPage(url(c.path), limits);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message.find(c.errorPart), std::string::npos) << reply.error().message;

    const std::vector<HttpRequest> requests = server_.requests();
    // Redirect follow-ups count as requests too: "/loop" makes 3 attempts of 3 requests, so 9 in
    // all.
    EXPECT_EQ(requests.size(), c.attempts * c.requestsPerAttempt);
    std::set<std::string> drawn;
    for (const HttpRequest& request : requests) {
      EXPECT_TRUE(isListedUserAgent(request.header("User-Agent")));
      drawn.insert(request.header("User-Agent").value_or(""));
    }
    // Six attempts with the same User-Agent would mean it is not drawn
    // again after a failure (by chance: 36^-5).
    if (c.attempts == 6) {
      EXPECT_GT(drawn.size(), 1u);
    }
  }
}

// An error status is a result for the caller, not a failure of the fetch, so 404 and 500 come back
// with their bodies. Interim answers such as 100 and 103 are passed over until the final status
// arrives.
TEST_F(FetchTest, AnyStatusIsAReply) {
  const struct {
    HttpResponse response;
    long status;
  } cases[] = {
      {HttpResponse{.status = 404, .body = "no such page"}, 404},
      {HttpResponse{.status = 500, .body = "server broke"}, 500},
      {HttpResponse{.status = 302, .body = "nowhere to go"}, 302},  // no Location: nothing to follow
      {HttpResponse{.body = "after hints", .informational = {100, 103}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Setting the same path again replaces the response of the case before.
    server_.route("/status", c.response);
    auto reply = fetchPage(url("/status"), quickLimits());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status(), c.status);
    // The server adds Content-Length by itself. The list is compared whole, so a header line taken
    // over from an interim answer would fail here.
    EXPECT_EQ(reply->headers(), (HeaderLines{{"Content-Length", std::to_string(c.response.body.size())}}));
    BodyRead body = reply->readAll();
    EXPECT_EQ(body.bytes, c.response.body);
    EXPECT_FALSE(body.error);
  }
}

TEST_F(FetchTest, DecodesBodiesAsDeclared) {
  // kWhole means the full text and no error. With kReadError the reply arrives, but readAll()
  // reports an error and may hold only the beginning of the text. With kFetchFails fetchPage()
  // itself returns the error and there is no body to read.
  enum Outcome { kWhole, kReadError, kFetchFails };
  const std::string text = pageText();
  std::string badCheck = testing::gzipBytes(text);
  // The gzip trailer is eight bytes, four of CRC-32 and then four of length, so this index is the
  // third CRC byte. The compressed data stays intact and only the check at the end can fail.
  badCheck[badCheck.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
  const std::string gzipped = testing::gzipBytes(text);
  // The declared name decides how the body is decoded, not what the bytes look like. "deflate"
  // stands for the raw form, so a zlib stream under that name gives an error and no bytes. An
  // encoding that is not known passes the bytes through unchanged. A second gzip member is decoded
  // and joined to the first.
  const struct {
    const char* name;
    const char* encoding;  // nullptr: no Content-Encoding
    std::string served;
    bool chunked;
    std::string expected;
    Outcome outcome;
  } cases[] = {
      {"plain bytes", nullptr, text, false, text, kWhole},
      {"gzip", "gzip", gzipped, false, text, kWhole},
      {"gzip chunked", "gzip", gzipped, true, text, kWhole},
      {"gzip two members", "gzip", gzipped + testing::gzipBytes("tail"), false, text + "tail", kWhole},
      {"gzip empty", "gzip", "", false, "", kWhole},
      {"zlib", "zlib", testing::zlibBytes(text), false, text, kWhole},
      {"raw deflate", "deflate", testing::rawDeflateBytes(text), false, text, kWhole},
      {"unknown encoding", "br", gzipped, false, gzipped, kWhole},
      {"zlib stream declared deflate", "deflate", testing::zlibBytes(text), false, "", kReadError},
      {"gzip bad check value", "gzip", badCheck, false, text, kReadError},
      {"gzip cut short", "gzip", gzipped.substr(0, gzipped.size() / 2), false, text, kReadError},
      {"gzip declared zlib", "zlib", gzipped, false, "", kFetchFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunk framing goes around the compressed bytes, so the client has to take it off before
    // it unpacks them.
    HttpResponse response{.body = c.chunked ? chunked(c.served, 1000) : c.served};
    if (c.chunked) response.headers.emplace_back("Transfer-Encoding", "chunked");
    if (c.encoding != nullptr) response.headers.emplace_back("Content-Encoding", c.encoding);
    server_.route("/encoded", response);
    server_.clearRequests();

    auto reply = fetchPage(url("/encoded"), quickLimits());
    EXPECT_EQ(server_.requests().size(), 1u);  // never repeated once a reply came
    if (c.outcome == kFetchFails) {
      ASSERT_FALSE(reply);
      EXPECT_FALSE(reply.error().message.empty());
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    BodyRead body = reply->readAll();
    if (c.outcome == kWhole) {
      EXPECT_FALSE(body.error) << body.error->message;
      EXPECT_EQ(body.bytes, c.expected);
    } else {
      EXPECT_TRUE(body.error);
      // Where the expected text is empty, this demands that no bytes came out at all.
      EXPECT_TRUE(c.expected.starts_with(body.bytes));
    }
  }
}

// The cap counts bytes after decoding. The packed zeros are far smaller than 32 MiB, so under the
// production cap only the unpacked size can reach the limit. A body of exactly the cap is whole;
// one that goes beyond it is cut to exactly the cap and carries an error.
TEST_F(FetchTest, BodyOverTheCapEndsWithReadError) {
  EXPECT_EQ(FetchLimits{}.maxBodyBytes, 32u * 1024 * 1024);
  // 40 MiB, which is 8 MiB more than the production cap.
  const std::string zeros(40u << 20, '\0');
  const struct {
    const char* name;
    HttpResponse response;
    size_t cap;
    size_t kept;
    bool readError;
  } cases[] = {
      {"plain, over", HttpResponse{.body = std::string(5000, 'x')}, 1000, 1000, true},
      {"plain, exactly the cap", HttpResponse{.body = std::string(1000, 'x')}, 1000, 1000, false},
      {"gzip bomb", HttpResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = testing::gzipBytes(zeros)}, 1000,
       1000, true},
      {"gzip bomb, production cap",
       HttpResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = testing::gzipBytes(zeros)},
       FetchLimits{}.maxBodyBytes, FetchLimits{}.maxBodyBytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/big", c.response);
    FetchLimits limits = quickLimits();
    limits.maxBodyBytes = c.cap;
    auto reply = fetchPage(url("/big"), limits);
    ASSERT_TRUE(reply) << reply.error().message;
    BodyRead body = reply->readAll();
    EXPECT_EQ(body.bytes.size(), c.kept);
    EXPECT_EQ(body.error.has_value(), c.readError);
  }
}

// What arrived before the break is kept and the request is not repeated. In the first two rows the
// prefix "hello" and the minimum of 5 together fix the body exactly. How much half a gzip stream
// unpacks to is left open, so that row asks for one byte or more.
TEST_F(FetchTest, BrokenBodyKeepsTheBytesReadSoFar) {
  const std::string text = pageText();
  const std::string gzipped = testing::gzipBytes(text);
  const struct {
    const char* name;
    HttpResponse response;
    std::string prefix;  // the body must be a prefix of this
    size_t atLeast;      // and at least this long
    const char* errorPart;
  } cases[] = {
      {"closed mid-body", HttpResponse{.body = "hello world", .closeAfterBodyBytes = 5}, "hello", 5, "closed"},
      {"deadline mid-body", HttpResponse{.body = "hello world", .closeAfterBodyBytes = 5, .holdBeforeClose = 5s},
       "hello", 5, "timed out"},
      {"gzip closed mid-body",
       HttpResponse{
           .headers = {{"Content-Encoding", "gzip"}}, .body = gzipped, .closeAfterBodyBytes = gzipped.size() / 2},
       text, 1, "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/broken", c.response);
    server_.clearRequests();
    FetchLimits limits = quickLimits();
    limits.deadline = 500ms;
    const auto started = std::chrono::steady_clock::now();
    auto reply = fetchPage(url("/broken"), limits);
    // One case holds the connection open for 5 s; a fetchPage() that waited for the server to let
    // go would go over this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(server_.requests().size(), 1u);
    BodyRead body = reply->readAll();
    EXPECT_TRUE(c.prefix.starts_with(body.bytes));
    EXPECT_GE(body.bytes.size(), c.atLeast);
    ASSERT_TRUE(body.error);
    EXPECT_NE(body.error->message.find(c.errorPart), std::string::npos) << body.error->message;
  }
}

// The cookie set by the first response must not come back in the second request, and the Referer
// is the URL as it was sent, with its parameters sorted. The caller sees nothing of the first
// response, neither its headers nor its body.
TEST_F(FetchTest, RedirectCarriesRefererAndNothingElse) {
  server_.route("/from", HttpResponse{.status = 302,
                                      .headers = {{"Location", "/to"}, {"Set-Cookie", "session=1; Path=/"}},
                                      .body = "moved"});
  server_.route("/to", HttpResponse{.headers = {{"X-Page", "final"}}, .body = "arrived"});
  auto reply = fetchPage(url("/from?b=2&a=1"), quickLimits());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->headers(), (HeaderLines{{"X-Page", "final"}, {"Content-Length", "7"}}));
  EXPECT_EQ(reply->readAll().bytes, "arrived");

  const std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/to");
  HeaderLines followUp = requests[1].headers;
  // Sorted because the order of the headers in a follow-up is not part of this check. The
  // User-Agent must equal that of the first request: it is drawn once per attempt, not once per
  // request.
  std::sort(followUp.begin(), followUp.end());
  EXPECT_EQ(followUp, (HeaderLines{{"Accept-Encoding", "gzip"},
                                   {"Host", "127.0.0.1:" + std::to_string(server_.port())},
                                   {"Referer", url("/from?a=1&b=2")},
                                   {"User-Agent", requests[0].header("User-Agent").value_or("?")}}));
}

// The deadline holds for an attempt and its redirects together: a chain
// of slow redirects fails within it, as one request that takes too long.
TEST_F(FetchTest, DeadlineCoversTheRedirectsOfAnAttempt) {
  server_.route("/slow-loop", HttpResponse{.status = 302, .headers = {{"Location", "/slow-loop"}}, .delay = 300ms});
  FetchLimits limits = quickLimits();
  limits.attempts = 1;
  limits.deadline = 900ms;
  const auto started = std::chrono::steady_clock::now();
  auto reply = fetchPage(url("/slow-loop"), limits);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("timed out"), std::string::npos) << reply.error().message;
  EXPECT_LT(elapsed, 2500ms);  // ten redirects would take 3.3 s
  EXPECT_LE(server_.requests().size(), 4u);
}

// A source that redirects to the companion, by its address or by a name
// that resolves to it, or to a scheme other than http: the redirect is
// refused before anything is sent, each attempt fails as one without a
// reply, and the companion sees no connection at all.
TEST_F(FetchTest, RedirectToAProtectedEndpointIsRefused) {
  HttpServer companion;
  ASSERT_TRUE(companion.start());
  companion.route("/dataInNotice/4/999999", HttpResponse{.body = "ok"});
  const std::string port = std::to_string(companion.port());
  const struct {
    const char* what;
    std::string location;
    const char* reason;
  } cases[] = {
      {"the notice URL", "http://127.0.0.1:" + port + "/dataInNotice/4/999999", "a protected endpoint"},
      {"a name for it", "http://localhost:" + port + "/dataInNotice/4/999999", "a protected endpoint"},
      {"gopher", "gopher://127.0.0.1:" + port + "/dataInNotice/4/999999", "not http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clearRequests();
    server_.route("/from", HttpResponse{.status = 302, .headers = {{"Location", c.location}}});
    FetchLimits limits = quickLimits();
    limits.redirects.protectedEndpoints = {{"127.0.0.1", companion.port()}};
    std::optional<RefusedRedirect> refused;
    const auto started = std::chrono::steady_clock::now();
    auto reply = fetchPage(url("/from"), limits, &refused);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message.find("refused"), std::string::npos) << reply.error().message;
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->reason.find(c.reason), std::string::npos) << refused->reason;
    EXPECT_NE(refused->target.find("/dataInNotice/4/999999"), std::string::npos) << refused->target;
    EXPECT_EQ(server_.requests().size(), 3u) << "three attempts";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * limits.pauseAfterFailure);
  }
  EXPECT_EQ(companion.connectionsAccepted(), 0u);
  EXPECT_TRUE(companion.requests().empty());
}

// With the companion protected, a source on loopback still moves: within
// its own host, and to another loopback server.
TEST_F(FetchTest, RedirectWithinLoopbackIsFollowed) {
  HttpServer companion;
  ASSERT_TRUE(companion.start());
  HttpServer moved;
  ASSERT_TRUE(moved.start());
  moved.route("/new", HttpResponse{.body = "moved here"});
  server_.route("/to", HttpResponse{.body = "same host"});
  server_.route("/here", HttpResponse{.status = 301, .headers = {{"Location", "/to"}}});
  server_.route("/away", HttpResponse{.status = 307, .headers = {{"Location", moved.baseUrl() + "/new"}}});
  server_.route("/byname",
                HttpResponse{.status = 302,
                             .headers = {{"Location", "http://localhost:" + std::to_string(moved.port()) + "/new"}}});
  FetchLimits limits = quickLimits();
  limits.redirects.protectedEndpoints = {{"127.0.0.1", companion.port()}};
  const struct {
    const char* path;
    const char* body;
  } cases[] = {{"/here", "same host"}, {"/away", "moved here"}, {"/byname", "moved here"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<RefusedRedirect> refused;
    auto reply = fetchPage(url(c.path), limits, &refused);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(reply->readAll().bytes, c.body);
    EXPECT_FALSE(refused);
  }
  EXPECT_EQ(moved.requests().size(), 2u);
  for (const HttpRequest& request : moved.requests()) EXPECT_TRUE(request.header("Referer"));
  EXPECT_EQ(companion.connectionsAccepted(), 0u);
}

// The proxy address points at a port where nothing listens, so a fetch that obeyed any of the
// variables would fail to connect.
TEST_F(FetchTest, ProxyFromTheEnvironmentIsIgnored) {
  const int deadPort = testing::freeLoopbackPort();
  ASSERT_NE(deadPort, 0);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(deadPort);
  const char* const names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) setenv(name, proxy.c_str(), 1);
  server_.route("/page", HttpResponse{.body = "direct"});
  auto reply = fetchPage(url("/page"), quickLimits());
  // The variables belong to the whole process, so they go before the first ASSERT, which could
  // leave the test early and pass them on to later tests.
  for (const char* name : names) unsetenv(name);

  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->readAll().bytes, "direct");
  ASSERT_EQ(server_.requests().size(), 1u);
  // A request meant for a proxy would name the full URL here instead of the path alone.
  EXPECT_EQ(server_.requests()[0].target, "/page");
}

// libcurl handles are kept between fetches, but nothing of one fetch
// carries over to the next: each opens a TCP connection of its own (to a
// server that would keep the connection open) and sends exactly the three
// headers again, without the Referer of an earlier redirect.
TEST_F(FetchTest, EveryFetchOpensItsOwnConnectionAndStartsAfresh) {
  server_.route("/page", HttpResponse{.body = "hello"});
  server_.route("/from", HttpResponse{.status = 302, .headers = {{"Location", "/page"}}});
  for (int i = 0; i < 2; ++i) {
    auto reply = fetchPage(url("/page"), quickLimits());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->readAll().bytes, "hello");
  }
  EXPECT_EQ(server_.connectionsAccepted(), 2u);

  auto redirected = fetchPage(url("/from"), quickLimits());
  ASSERT_TRUE(redirected) << redirected.error().message;
  // Makes sure that there was a Referer which the next fetch could have carried over.
  ASSERT_TRUE(server_.requests().back().header("Referer"));  // the follow-up of the redirect
  auto plain = fetchPage(url("/page"), quickLimits());
  ASSERT_TRUE(plain) << plain.error().message;

  const std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  // The redirect may use one connection for both its requests or open two, so after the first two
  // fetches it adds one or two and the last fetch one more. Requests are exact: 2 + 2 + 1 = 5.
  EXPECT_GE(server_.connectionsAccepted(), 4u);
  HeaderLines last = requests.back().headers;
  std::sort(last.begin(), last.end());
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0], (std::pair<std::string, std::string>{"Accept-Encoding", "gzip"}));
  EXPECT_EQ(last[1].first, "Host");
  EXPECT_EQ(last[2].first, "User-Agent");
  for (const HttpRequest& request : requests) EXPECT_TRUE(isListedUserAgent(request.header("User-Agent")));
}

// The handler echoes the query, so a reply that reached the wrong thread would show a wrong
// number.
TEST_F(FetchTest, ConcurrentFetchesEachGetTheirOwnReply) {
  server_.setHandler([](const HttpRequest& request) { return HttpResponse{.body = request.query}; });
  constexpr int kFetches = 6;
  std::vector<std::string> bodies(kFetches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; ++i) {
    // `i` is captured by value because the loop goes on changing it. The vector has its full size
    // already and each thread writes only its own element, so no lock is needed. A failed fetch
    // leaves its element empty, which the comparison after the joins reports.
    threads.emplace_back([&, i] {
      auto reply = fetchPage(url("/echo?n=" + std::to_string(i)), quickLimits());
      if (reply) bodies[i] = reply->readAll().bytes;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kFetches; ++i) EXPECT_EQ(bodies[i], "n=" + std::to_string(i));
}

// Fetches that hang hold no thread each: they all wait on the one loop, and
// each counts as a live task until its completion has run.
TEST_F(FetchTest, HangingFetchesHoldNoThreadsAndCountAsLiveTasks) {
  ASSERT_TRUE(fetchPage(url("/warm"), quickLimits()));  // the loop runs from here on
  ASSERT_TRUE(waitForNoLiveTasks(10s));
  Backlog backlog;
  ASSERT_GT(backlog.port(), 0);
  const long threadsBefore = testing::threadsOfThisProcess();
  constexpr int kFetches = 60;
  FetchLimits limits = quickLimits();
  limits.deadline = 60s;
  limits.attempts = 1;
  Mutex mu;
  int ended = 0;
  int onLoop = 0;
  for (int i = 0; i < kFetches; ++i) {
    startFetch("http://127.0.0.1:" + std::to_string(backlog.port()) + "/hang", limits,
               [&](Result<Reply> reply, std::optional<RefusedRedirect>) {
                 MutexLock lock(mu);
                 ++ended;
                 onLoop += onFetchLoop() && !reply ? 1 : 0;
               });
  }
  for (int i = 0; i < 200 && loopTransfers() < kFetches; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loopTransfers(), static_cast<size_t>(kFetches));
  EXPECT_LE(testing::threadsOfThisProcess(), threadsBefore + 1);  // at most a resolver of libcurl's, gone soon
  EXPECT_GE(liveTasks(), static_cast<size_t>(kFetches));
  {
    MutexLock lock(mu);
    EXPECT_EQ(ended, 0);
  }

  backlog.close();  // resets them all: each attempt fails, and so does its fetch
  EXPECT_TRUE(waitForNoLiveTasks(30s));
  MutexLock lock(mu);
  EXPECT_EQ(ended, kFetches);
  EXPECT_EQ(onLoop, kFetches);
}

// A completion runs on the loop and must not wait for a fetch: fetchPage
// there fails at once rather than wait for itself.
TEST_F(FetchTest, FetchPageOnTheLoopFailsInsteadOfWaitingForItself) {
  server_.route("/page", HttpResponse{.body = "x"});
  Mutex mu;
  CondVar done;
  std::optional<std::string> inner;
  startFetch(url("/page"), quickLimits(), [&](Result<Reply> reply, std::optional<RefusedRedirect>) {
    Result<Reply> nested = fetchPage(url("/page"), quickLimits());
    MutexLock lock(mu);
    inner = nested ? std::string("a reply") : nested.error().message;
    EXPECT_TRUE(reply);
    done.notifyAll();
  });
  MutexLock lock(mu);
  ASSERT_TRUE(done.waitFor(mu, 10s, [&]() REQUIRES(mu) { return inner.has_value(); }));
  EXPECT_NE(*inner, "a reply");
}

// On the loop, a redirect's check needs the protected names' addresses:
// they are looked up off the loop, and the fetch goes on there after. The
// companion named "localhost" is still refused by the address a redirect
// would connect to, and a redirect elsewhere is still followed.
TEST_F(FetchTest, ARedirectOnTheLoopIsCheckedAgainstTheProtectedNamesAddresses) {
  HttpServer companion;
  ASSERT_TRUE(companion.start());
  HttpServer moved;
  ASSERT_TRUE(moved.start());
  moved.route("/new", HttpResponse{.body = "moved here"});
  const std::string companionPage = "http://127.0.0.1:" + std::to_string(companion.port()) + "/dataInNotice/4/1";
  server_.route("/to-companion", HttpResponse{.status = 302, .headers = {{"Location", companionPage}}});
  server_.route("/away", HttpResponse{.status = 302, .headers = {{"Location", moved.baseUrl() + "/new"}}});
  FetchLimits limits = quickLimits();
  limits.attempts = 1;
  limits.redirects.protectedEndpoints = {{"localhost", companion.port()}};

  struct Outcome {
    std::optional<std::string> body;  // set when the fetch gave a reply
    std::string error;
    std::optional<RefusedRedirect> refused;
    bool onLoop = false;
  };
  auto fetchOnTheLoop = [&](const std::string& path) {
    Mutex mu;
    CondVar done;
    std::optional<Outcome> outcome;
    startFetch(url(path), limits, [&](Result<Reply> reply, std::optional<RefusedRedirect> refused) {
      Outcome got;
      got.onLoop = onFetchLoop();
      if (reply) {
        got.body = reply->readAll().bytes;
      } else {
        got.error = reply.error().message;
      }
      got.refused = std::move(refused);
      MutexLock lock(mu);
      outcome = std::move(got);
      done.notifyAll();
    });
    MutexLock lock(mu);
    EXPECT_TRUE(done.waitFor(mu, 10s, [&]() REQUIRES(mu) { return outcome.has_value(); }));
    return outcome.value_or(Outcome{});
  };

  const Outcome refused = fetchOnTheLoop("/to-companion");
  EXPECT_FALSE(refused.body);
  EXPECT_TRUE(refused.onLoop);
  ASSERT_TRUE(refused.refused) << refused.error;
  EXPECT_NE(refused.refused->reason.find("connects to 127.0.0.1"), std::string::npos) << refused.refused->reason;
  EXPECT_EQ(companion.connectionsAccepted(), 0u);

  const Outcome followed = fetchOnTheLoop("/away");
  EXPECT_EQ(followed.body.value_or(followed.error), "moved here");
  EXPECT_TRUE(followed.onLoop);
  EXPECT_FALSE(followed.refused);
  EXPECT_TRUE(waitForNoLiveTasks(10s));
}

// A fetch started off the loop sends its request from the calling thread,
// without waiting for the loop's thread to wake: from a loopback peer's
// side the request is there when startFetch returns. (A peer's handshake
// can lag under load, and then the loop sends it; most must not.) The
// accepted connection is closed at once, which fails the fetch.
TEST_F(FetchTest, AFetchStartedOffTheLoopHasSentItsRequestWhenStartFetchReturns) {
  Backlog peer;
  ASSERT_GT(peer.port(), 0);
  const std::string target = "http://127.0.0.1:" + std::to_string(peer.port()) + "/sent";
  FetchLimits limits = quickLimits();
  limits.attempts = 1;

  constexpr int kFetches = 20;
  int sentAtOnce = 0;
  std::atomic<int> ended{0};
  for (int i = 0; i < kFetches; ++i) {
    startFetch(target, limits, [&](Result<Reply>, std::optional<RefusedRedirect>) { ended.fetch_add(1); });
    const int accepted = peer.takeWaiting();
    if (accepted < 0) continue;
    char received[256];
    const ssize_t got = recv(accepted, received, sizeof received, MSG_DONTWAIT);
    if (got > 0 && std::string_view(received, static_cast<size_t>(got)).starts_with("GET /sent HTTP/1.1\r\n"))
      ++sentAtOnce;
    close(accepted);  // no reply: the fetch fails
    // The next starts with the loop at rest, as a fetch mostly does: while
    // the loop's work runs, a fetch is posted to it instead.
    EXPECT_TRUE(testing::waitUntil([&] { return ended.load() == i + 1; }, 10s));
  }
  peer.close();
  EXPECT_TRUE(testing::waitUntil([&] { return ended.load() == kFetches; }, 30s));
  EXPECT_GE(sentAtOnce, kFetches * 3 / 4);
  EXPECT_TRUE(waitForNoLiveTasks(10s));
}

// A completion that starts a task hands the loop to another thread and
// runs the task itself: the task runs where the completion ran, no longer
// as the loop's work, and while it waits the loop serves other fetches.
TEST_F(FetchTest, ATaskAFetchCompletionStartsRunsOnItsThreadWhileTheLoopGoesOn) {
  server_.route("/first", HttpResponse{.body = "first"});
  server_.route("/second", HttpResponse{.body = "second"});
  Mutex mu;
  CondVar changed;
  std::thread::id completionOn;
  std::thread::id taskOn;
  bool taskOnLoop = true;
  bool secondReplied = false;
  bool taskEnded = false;
  startFetch(url("/first"), quickLimits(), [&](Result<Reply> reply, std::optional<RefusedRedirect>) {
    EXPECT_TRUE(reply);
    {
      MutexLock lock(mu);
      completionOn = std::this_thread::get_id();
    }
    startTask("carries on", [&] {
      {
        MutexLock lock(mu);
        taskOn = std::this_thread::get_id();
        taskOnLoop = onFetchLoop();
      }
      startFetch(url("/second"), quickLimits(), [&](Result<Reply> second, std::optional<RefusedRedirect>) {
        MutexLock lock(mu);
        secondReplied = second.has_value();
        changed.notifyAll();
      });
      MutexLock lock(mu);
      changed.waitFor(mu, 10s, [&]() REQUIRES(mu) { return secondReplied; });
      taskEnded = true;
      changed.notifyAll();
    });
  });
  MutexLock lock(mu);
  ASSERT_TRUE(changed.waitFor(mu, 20s, [&]() REQUIRES(mu) { return taskEnded; }));
  EXPECT_TRUE(secondReplied) << "the loop served no fetch while the task waited";
  EXPECT_EQ(taskOn, completionOn);
  EXPECT_FALSE(taskOnLoop);
  lock.unlock();
  EXPECT_TRUE(waitForNoLiveTasks(10s));
}

// Pauses set from any thread run as the loop's work, each once its time
// has come and not before, in the order of their times.
TEST_F(FetchTest, PausesFromAnyThreadRunOnTheLoopInTheOrderOfTheirTimes) {
  Mutex mu;
  CondVar ran;
  std::vector<std::pair<int, std::chrono::steady_clock::duration>> order;  // pause, when it ran
  bool allOnLoop = true;
  const auto start = std::chrono::steady_clock::now();
  for (int pause : {300, 100, 200}) {
    pauseOnLoop(std::chrono::milliseconds(pause), [&, pause] {
      MutexLock lock(mu);
      order.emplace_back(pause, std::chrono::steady_clock::now() - start);
      allOnLoop = allOnLoop && onFetchLoop();
      ran.notifyAll();
    });
  }
  MutexLock lock(mu);
  ASSERT_TRUE(ran.waitFor(mu, 10s, [&]() REQUIRES(mu) { return order.size() == 3; }));
  EXPECT_TRUE(allOnLoop);
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(order[i].first, 100 * static_cast<int>(i + 1));
    EXPECT_GE(order[i].second, std::chrono::milliseconds(order[i].first));
  }
}

// Starting a fetch never waits for the loop's work: while a piece of it
// is stuck (a line a terminal does not take), a fetch is queued behind it,
// and runs once it ends.
TEST_F(FetchTest, StartingAFetchDoesNotWaitForStuckLoopWork) {
  server_.route("/page", HttpResponse{.body = "x"});
  Mutex mu;
  CondVar changed;
  bool stuck = false;
  bool release = false;
  std::optional<bool> replied;
  ASSERT_TRUE(postToLoop([&] {
    MutexLock lock(mu);
    stuck = true;
    changed.notifyAll();
    changed.waitFor(mu, 20s, [&]() REQUIRES(mu) { return release; });
  }));
  {
    MutexLock lock(mu);
    ASSERT_TRUE(changed.waitFor(mu, 10s, [&]() REQUIRES(mu) { return stuck; }));
  }
  const auto started = std::chrono::steady_clock::now();
  startFetch(url("/page"), quickLimits(), [&](Result<Reply> reply, std::optional<RefusedRedirect>) {
    MutexLock lock(mu);
    replied = reply.has_value();
    changed.notifyAll();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "startFetch waited for the loop";
  MutexLock lock(mu);
  EXPECT_FALSE(replied.has_value());
  release = true;
  changed.notifyAll();
  ASSERT_TRUE(changed.waitFor(mu, 10s, [&]() REQUIRES(mu) { return replied.has_value(); }));
  EXPECT_TRUE(*replied);
}

}  // namespace
}  // namespace collector

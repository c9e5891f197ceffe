// The redirect policy as a table: where each redirect leads, from where,
// and the verdict. Pure functions only: the public addresses below are
// judged, never connected to.
#include "clients/redirect_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace collector {
namespace {

using Kind = AddressKind;

TEST(AddressKind, ReadsEveryInsideRange) {
  const struct {
    const char* ip;
    // An empty optional is not the same as kPublic. It says the text is no numeric address, so its
    // kind stays unknown until the name is resolved; reading it as public would let "localhost"
    // through.
    std::optional<Kind> kind;
  } cases[] = {
      {"127.0.0.1", Kind::kLoopback},
      {"127.255.3.4", Kind::kLoopback},
      {"0.0.0.0", Kind::kLoopback},  // reaches this host
      {"::1", Kind::kLoopback},
      {"::", Kind::kLoopback},
      {"::ffff:127.0.0.1", Kind::kLoopback},
      {"::127.0.0.1", Kind::kLoopback},  // IPv4-compatible
      {"[::1]", Kind::kLoopback},
      {"169.254.169.254", Kind::kLinkLocal},
      {"fe80::1", Kind::kLinkLocal},
      {"febf::1", Kind::kLinkLocal},
      {"fe80::1%2", Kind::kLinkLocal},
      {"::ffff:169.254.1.1", Kind::kLinkLocal},
      {"10.0.0.1", Kind::kPrivate},
      {"172.16.0.1", Kind::kPrivate},
      {"172.31.255.255", Kind::kPrivate},
      {"192.168.1.1", Kind::kPrivate},
      {"fc00::1", Kind::kPrivate},
      {"fd12:3456::1", Kind::kPrivate},
      {"::ffff:10.1.2.3", Kind::kPrivate},
      {"172.32.0.1", Kind::kPublic},
      {"172.15.255.255", Kind::kPublic},
      {"192.169.0.1", Kind::kPublic},
      {"203.0.113.7", Kind::kPublic},
      {"2001:db8::1", Kind::kPublic},
      {"fec0::1", Kind::kPublic},
      {"::ffff:203.0.113.7", Kind::kPublic},
      {"localhost", std::nullopt},
      {"127.1", std::nullopt},  // not a numeric address inet_pton reads; a name
      {"", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed
  // address tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(addressKind(c.ip), c.kind) << c.ip;
}

// The companion's status and notice endpoints, as the settings give them.
RedirectPolicy companionOnLoopback() { return RedirectPolicy{{{"127.0.0.1", 8080}, {"127.0.0.1", 8080}}}; }

// The verdict on one redirect: its text first, then, when `connectsTo` is
// given, the address its follow-up would connect to (what a name resolved
// to). Empty: followed.
std::string verdict(const char* target, Kind origin, const char* connectsTo, int port, const RedirectPolicy& policy) {
  if (std::optional<std::string> why = refuseRedirectTarget(target, origin, policy)) return *why;
  // With no address to go on, a target that passed the text check counts as followed. A row that
  // gives nullptr and expects a refusal therefore proves that the text alone was enough to refuse
  // it.
  if (connectsTo == nullptr) return "";
  // An empty optional means no objection, and value_or turns it into the empty string the table
  // uses for "followed". The policy is resolved first because this second check compares
  // addresses, not names.
  return refuseRedirectAddress(connectsTo, port, origin, resolveProtected(policy)).value_or("");
}

TEST(RedirectPolicy, TableOfRedirects) {
  const RedirectPolicy policy = companionOnLoopback();
  const struct {
    const char* what;
    Kind origin;  // the kind of the address the source's own request went to
    const char* target;
    const char* connectsTo;  // nullptr: judged by its text alone
    int port;
    // The refusal text is compared whole, so rewording a reason in the policy breaks these rows.
    const char* verdict;  // "": followed
  } cases[] = {
      {"the same host, another path", Kind::kLoopback, "http://127.0.0.1:9001/moved?a=1", "127.0.0.1", 9001, ""},
      {"the same public host", Kind::kPublic, "http://203.0.113.7/moved", "203.0.113.7", 80, ""},
      {"another public host", Kind::kPublic, "https://198.51.100.20/draws", "198.51.100.20", 443, ""},
      {"a public name", Kind::kPublic, "http://results.example/x", "198.51.100.20", 80, ""},
      {"a public name on IPv6", Kind::kPublic, "http://results.example/x", "2001:db8::5", 80, ""},
      {"the companion's notice endpoint", Kind::kLoopback, "http://127.0.0.1:8080/dataInNotice/4/999999", nullptr, 0,
       "a protected endpoint"},
      {"the companion's status endpoint", Kind::kPublic, "http://127.0.0.1:8080/apiMyself/4", nullptr, 0,
       "a protected endpoint"},
      {"the companion's port on another loopback address", Kind::kLoopback, "http://127.0.0.2:8080/dataInNotice/4/1",
       nullptr, 0, "a protected endpoint"},
      {"the companion's port on ::1", Kind::kLoopback, "http://[::1]:8080/dataInNotice/4/1", nullptr, 0,
       "a protected endpoint"},
      {"the companion's port on 0.0.0.0", Kind::kLoopback, "http://0.0.0.0:8080/dataInNotice/4/1", nullptr, 0,
       "a protected endpoint"},
      {"the companion's port, IPv4-mapped", Kind::kLoopback, "http://[::ffff:127.0.0.1]:8080/dataInNotice/4/1", nullptr,
       0, "a protected endpoint"},
      {"localhost, resolved to the companion", Kind::kLoopback, "http://localhost:8080/dataInNotice/4/1", "127.0.0.1",
       8080, "a protected endpoint"},
      {"localhost on IPv6, resolved to the companion", Kind::kLoopback, "http://localhost:8080/dataInNotice/4/1", "::1",
       8080, "a protected endpoint"},
      {"loopback from a public source", Kind::kPublic, "http://127.0.0.1:9001/", nullptr, 0, "a loopback address"},
      {"::1 from a public source", Kind::kPublic, "http://[::1]/", nullptr, 0, "a loopback address"},
      {"0.0.0.0 from a public source", Kind::kPublic, "http://0.0.0.0/", nullptr, 0, "a loopback address"},
      {"mapped loopback from a public source", Kind::kPublic, "http://[::ffff:127.0.0.1]/", nullptr, 0,
       "a loopback address"},
      {"10.x from a public source", Kind::kPublic, "http://10.1.2.3/", nullptr, 0, "a private address"},
      {"172.16.x from a public source", Kind::kPublic, "http://172.20.0.1/", nullptr, 0, "a private address"},
      {"192.168.x from a public source", Kind::kPublic, "http://192.168.0.1/", nullptr, 0, "a private address"},
      {"fd00:: from a public source", Kind::kPublic, "http://[fd00::1]/", nullptr, 0, "a private address"},
      {"169.254.x from a public source", Kind::kPublic, "http://169.254.169.254/latest/meta-data/", nullptr, 0,
       "a link-local address"},
      {"fe80:: from a public source", Kind::kPublic, "http://[fe80::1]/", nullptr, 0, "a link-local address"},
      {"10.x from a loopback source", Kind::kLoopback, "http://10.1.2.3/", nullptr, 0, "a private address"},
      {"169.254.x from a loopback source", Kind::kLoopback, "http://169.254.169.254/", nullptr, 0,
       "a link-local address"},
      {"within a private network", Kind::kPrivate, "http://10.0.0.9/page", "10.0.0.9", 80, ""},
      {"loopback from a private source", Kind::kPrivate, "http://127.0.0.1:9001/", nullptr, 0, "a loopback address"},
      {"a public name resolving to loopback", Kind::kPublic, "http://results.example/x", "127.0.0.1", 80,
       "a loopback address"},
      {"localhost from a public source", Kind::kPublic, "http://localhost:9001/", "127.0.0.1", 9001,
       "a loopback address"},
      {"a name resolving to 10.x", Kind::kPublic, "http://results.example/x", "10.9.8.7", 80, "a private address"},
      {"a name resolving to mapped loopback", Kind::kPublic, "http://results.example/x", "::ffff:127.0.0.1", 80,
       "a loopback address"},
      // Other spellings of 127.0.0.1: the URL parser writes them as it.
      {"127.0.0.1 as one number", Kind::kLoopback, "http://2130706433:8080/dataInNotice/4/1", nullptr, 0,
       "a protected endpoint"},
      {"127.0.0.1 in hexadecimal", Kind::kPublic, "http://0x7f.1/", nullptr, 0, "a loopback address"},
      {"127.0.0.1 in octal", Kind::kPublic, "http://017700000001/", nullptr, 0, "a loopback address"},
      {"127.0.0.1 shortened", Kind::kLoopback, "http://127.1:8080/", nullptr, 0, "a protected endpoint"},
      // Names the text cannot judge: held where the name resolved to.
      {"127.0.0.1 with a trailing dot", Kind::kLoopback, "http://127.0.0.1.:8080/dataInNotice/4/1", "127.0.0.1", 8080,
       "a protected endpoint"},
      {"localhost with a trailing dot", Kind::kPublic, "http://localhost./", "127.0.0.1", 80, "a loopback address"},
      {"file:", Kind::kLoopback, "file:///etc/passwd", nullptr, 0, "not http or https"},
      {"gopher:", Kind::kLoopback, "gopher://127.0.0.1:9001/1", nullptr, 0, "not http or https"},
      {"ftp:", Kind::kPublic, "ftp://203.0.113.7/", nullptr, 0, "not http or https"},
      {"an unknown scheme", Kind::kPublic, "x-foo://203.0.113.7/", nullptr, 0, "not http or https"},
      {"not a URL", Kind::kPublic, "http://[::1/", nullptr, 0, "not a URL"},
      {"https on loopback, another port", Kind::kLoopback, "https://127.0.0.1/", "127.0.0.1", 443, ""},
  };
  for (const auto& c : cases) {
    // verdict() returns a std::string, so this compares characters and not pointers, although the
    // table holds C strings.
    EXPECT_EQ(verdict(c.target, c.origin, c.connectsTo, c.port, policy), c.verdict) << c.what << ": " << c.target;
  }
}

// A companion named by a name is held by that name, and by what the name
// resolves to ("localhost" resolves through the hosts file, no DNS).
TEST(RedirectPolicy, CompanionNamedByAName) {
  // This policy holds a name where the table above held a number, so the text check has no address
  // to compare and the match has to come from the name.
  const RedirectPolicy policy{{{"localhost", 8080}}};
  // The host is spelled in another case than in the policy and still matches.
  EXPECT_EQ(refuseRedirectTarget("http://LocalHost:8080/dataInNotice/1/2", Kind::kLoopback, policy),
            "a protected endpoint");
  // The same name on another port is not the protected endpoint. Its text gives no address kind
  // either, so nothing is refused at this stage.
  EXPECT_EQ(refuseRedirectTarget("http://localhost:9001/moved", Kind::kLoopback, policy), std::nullopt);
  const std::vector<ProtectedAddresses> resolved = resolveProtected(policy);
  // This has to be an ASSERT: the lines below index resolved[0], which would be out of bounds if
  // the result were empty.
  ASSERT_EQ(resolved.size(), 1u);
  ASSERT_FALSE(resolved[0].ips.empty());
  // Here the name is gone and only the address is known, as when some other name leads to the
  // companion. The addresses found for "localhost" are what still identify it.
  EXPECT_EQ(refuseRedirectAddress("127.0.0.1", 8080, Kind::kLoopback, resolved), "a protected endpoint");
  // Address and port must both match. On 9001 only the kind is left to judge, and loopback to
  // loopback is allowed.
  EXPECT_EQ(refuseRedirectAddress("127.0.0.1", 9001, Kind::kLoopback, resolved), std::nullopt);
}

// A URL without a port gets the one of its scheme, 80 for http and 443 for https, so a companion
// configured without a port can still be compared with a redirect that spells it out. An IPv6 host
// keeps its brackets in the text form. A URL without a network host, or text that is no URL, gives
// no endpoint.
TEST(RedirectPolicy, UrlEndpoint) {
  const struct {
    const char* url;
    std::optional<std::string> endpoint;  // HostPort::text()
  } cases[] = {
      {"http://127.0.0.1:8080/apiMyself/", "127.0.0.1:8080"},
      {"http://companion/dataInNotice/", "companion:80"},
      {"https://companion/x", "companion:443"},
      {"http://[::1]:9000/x", "[::1]:9000"},
      {"file:///etc/passwd", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<HostPort> got = urlEndpoint(c.url);
    // The conditional reads `got` only when it holds a value, so an expected nullopt is compared
    // as such instead of dereferencing an empty optional.
    EXPECT_EQ(got ? std::optional<std::string>(got->text()) : std::nullopt, c.endpoint) << c.url;
  }
}

}  // namespace
}  // namespace collector

/*
 * Judges whether a redirect may be followed, giving the reason for a refusal or nullopt when
 * nothing speaks against it. refuseRedirectTarget() looks at the URL alone, so a host name that
 * matches no protected endpoint passes it; refuseRedirectAddress() judges a numeric address,
 * against lists such as resolveProtected() makes. Both compare addresses as 16 bytes rather than
 * as text, so that different spellings of one address are equal. No state is kept between calls.
 */
#include "clients/redirect_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "base/text.h"

namespace collector {
namespace {

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
using Bytes = std::array<uint8_t, 16>;

std::optional<Bytes> parseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string ip(text.substr(0, text.find('%')));  // an IPv6 zone names an interface, not an address
  Bytes bytes{};
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(&bytes[12], &v4, 4);
    return bytes;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
  }
  return std::nullopt;
}

// The range is half open: `to` itself is not looked at.
bool allZero(const Bytes& bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

AddressKind v4Kind(const uint8_t* a) {
  if (a[0] == 127 || a[0] == 0) return AddressKind::kLoopback;
  if (a[0] == 169 && a[1] == 254) return AddressKind::kLinkLocal;
  // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0 is
  // 16, while 32 & 0xf0 is 32.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168)) return AddressKind::kPrivate;
  return AddressKind::kPublic;
}

AddressKind kindOf(const Bytes& b) {
  const bool mapped = allZero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff;
  // ::a.b.c.d (the old IPv4-compatible form); :: and ::1 are IPv6's own.
  const bool compatible = allZero(b, 0, 12) && !allZero(b, 12, 15);
  if (mapped || compatible) return v4Kind(&b[12]);
  if (allZero(b, 0, 15) && (b[15] == 0 || b[15] == 1)) return AddressKind::kLoopback;
  // Only the top two bits of the second byte count, which covers fe80 to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::kLinkLocal;
  // Ignoring the lowest bit takes in both fc and fd, the unique local addresses.
  if ((b[0] & 0xfe) == 0xfc) return AddressKind::kPrivate;
  return AddressKind::kPublic;
}

std::string_view kindText(AddressKind kind) {
  switch (kind) {
    case AddressKind::kLoopback:
      return "a loopback address";
    case AddressKind::kLinkLocal:
      return "a link-local address";
    case AddressKind::kPrivate:
      return "a private address";
    case AddressKind::kPublic:
      break;
  }
  return "a public address";
}

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL; empty when it has none.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // libcurl reports a missing part as an error, so absence and failure both come out as an empty
  // string.
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// libcurl returns an IPv6 host in its brackets; endpoints are compared without them.
std::string withoutBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::optional<AddressKind> addressKind(std::string_view ip) {
  std::optional<Bytes> bytes = parseIp(ip);
  if (!bytes) return std::nullopt;
  return kindOf(*bytes);
}

std::optional<std::string> refuseRedirectAddress(std::string_view ip, int port, AddressKind origin,
                                                 const std::vector<ProtectedAddresses>& protectedAddresses) {
  const std::optional<Bytes> bytes = parseIp(ip);
  // An address that cannot be read cannot be classified, so it is refused.
  if (!bytes) return "not a numeric address";
  const AddressKind kind = kindOf(*bytes);
  for (const ProtectedAddresses& endpoint : protectedAddresses) {
    if (endpoint.port != port) continue;
    for (const std::string& protectedIp : endpoint.ips) {
      const std::optional<Bytes> other = parseIp(protectedIp);
      if (!other) continue;
      // A server on loopback may listen on every loopback address at once.
      if (*other == *bytes || (kindOf(*other) == AddressKind::kLoopback && kind == AddressKind::kLoopback))
        return "a protected endpoint";
    }
  }
  if (kind != AddressKind::kPublic && kind != origin) return std::string(kindText(kind));
  return std::nullopt;
}

namespace {

// The scheme, host (without brackets) and port of an absolute URL.
struct UrlParts {
  std::string scheme;
  HostPort endpoint;
};

std::optional<UrlParts> partsOf(std::string_view target) {
  std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(target);
  // The flag lets schemes unknown to libcurl parse, so that the caller can tell "not http or
  // https" from "not a URL". Text without a scheme fails here.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  parts.scheme = urlPart(url.get(), CURLUPART_SCHEME);
  parts.endpoint.host = withoutBrackets(urlPart(url.get(), CURLUPART_HOST));
  // The flag fills in the scheme's own port, 443 for https, so a URL that names no port still
  // matches a protected endpoint on it. The port is 0 when there is none to read.
  parts.endpoint.port =
      static_cast<int>(parseInt64(urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)).value_or(0));
  return parts;
}

bool isWebScheme(std::string_view scheme) {
  return equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https");
}

}  // namespace

std::optional<HostPort> urlEndpoint(std::string_view url) {
  std::optional<UrlParts> parts = partsOf(url);
  if (!parts || !isWebScheme(parts->scheme)) return std::nullopt;
  return parts->endpoint;
}

std::optional<std::string> refuseRedirectTarget(std::string_view target, AddressKind origin,
                                                const RedirectPolicy& policy) {
  const std::optional<UrlParts> parts = partsOf(target);
  if (!parts) return "not a URL";
  if (!isWebScheme(parts->scheme)) return "not http or https";
  const HostPort& to = parts->endpoint;
  std::vector<ProtectedAddresses> literal;
  for (const HostPort& endpoint : policy.protectedEndpoints) {
    if (endpoint.port == to.port && equalsIgnoringCase(endpoint.host, to.host)) return "a protected endpoint";
    if (parseIp(endpoint.host)) literal.push_back({{endpoint.host}, endpoint.port});
  }
  if (parseIp(to.host)) return refuseRedirectAddress(to.host, to.port, origin, literal);
  // A name is not resolved here; its addresses are for refuseRedirectAddress() to judge.
  return std::nullopt;
}

// Makes one entry per protected endpoint, in the policy's order; numeric hosts are taken as they
// are. Looking up a name blocks the calling thread.
std::vector<ProtectedAddresses> resolveProtected(const RedirectPolicy& policy) {
  std::vector<ProtectedAddresses> out;
  for (const HostPort& endpoint : policy.protectedEndpoints) {
    ProtectedAddresses resolved{{}, endpoint.port};
    if (parseIp(endpoint.host)) {
      resolved.ips.push_back(endpoint.host);
    } else {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type getaddrinfo would list each address once for every type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (getaddrinfo(endpoint.host.c_str(), nullptr, &hints, &found) == 0) {
        for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
          char ip[INET6_ADDRSTRLEN] = {};
          // The address sits at a different offset in the two structures, so the family has to
          // choose the cast.
          const void* raw =
              at->ai_family == AF_INET
                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr)
                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr);
          if (inet_ntop(at->ai_family, raw, ip, sizeof ip) != nullptr) resolved.ips.emplace_back(ip);
        }
        // The addresses have been copied out as text, so nothing in `out` points into this list.
        freeaddrinfo(found);
      }
    }
    out.push_back(std::move(resolved));
  }
  return out;
}

}  // namespace collector

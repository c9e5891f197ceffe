// Where a redirect may lead: only to http or https, never to a protected
// endpoint, never into the inside of the network unless the fetch began
// there.
//
// Thread safety: values and pure functions.
//
// A protected endpoint is the companion's: a plain-HTTP source, or anyone
// on its path, must not make the collector call the companion. The inside
// of the network is loopback, link-local, private and unspecified
// addresses, allowed only when the fetch's own first connection went to an
// address of that same kind: a source configured on loopback may move
// within loopback, one on a public host may not come back inside.
//
// Two checks, both pure: the redirect's URL text, before anything is
// looked up or connected; and every address a follow-up would connect to,
// once the name is resolved (a public name may resolve to 127.0.0.1), so
// fetch.cpp asks before it opens each socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_port.h"

namespace collector {

enum class AddressKind {
  kPublic,
  kLoopback,   // 127/8, ::1, and the unspecified 0/8 and :: (they reach this host)
  kLinkLocal,  // 169.254/16, fe80::/10
  kPrivate,    // 10/8, 172.16/12, 192.168/16, fc00::/7
};

// The kind of a numeric address, IPv4 or IPv6 (IPv4-mapped and
// IPv4-compatible forms are read as the IPv4 address inside); nothing
// when `ip` is not a numeric address.
std::optional<AddressKind> addressKind(std::string_view ip);

struct RedirectPolicy {
  // Endpoints no redirect may reach, as configured (a name or an address,
  // and its port).
  std::vector<HostPort> protectedEndpoints;
};

// The host and port an http or https URL names (the scheme's port when it
// names none), for the policy's protected endpoints; nothing when `url` is
// not such a URL.
std::optional<HostPort> urlEndpoint(std::string_view url);

// A resolved protected endpoint: its numeric addresses and its port.
struct ProtectedAddresses {
  std::vector<std::string> ips;
  int port = 0;
};

// Why the redirect to `target` (an absolute URL) is refused by its text,
// or nothing when it may be followed as far as the text tells. `origin` is
// the kind of the address the fetch's first request went to.
std::optional<std::string> refuseRedirectTarget(std::string_view target, AddressKind origin,
                                                const RedirectPolicy& policy);

// Why a follow-up's connection to `ip` port `port` is refused, or nothing.
std::optional<std::string> refuseRedirectAddress(std::string_view ip, int port, AddressKind origin,
                                                 const std::vector<ProtectedAddresses>& protectedAddresses);

// The numeric addresses of each protected endpoint: an address as it is,
// a name through the system's resolver (a name that does not resolve is
// left out: the text check still holds it).
std::vector<ProtectedAddresses> resolveProtected(const RedirectPolicy& policy);

}  // namespace collector

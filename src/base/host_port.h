// A host and port as the settings name them, for every client and listener.
//
// Thread safety: values and pure functions.
#pragma once

#include <string>

#include "base/error.h"

namespace collector {

struct HostPort {
  std::string host;  // an IPv6 address without its brackets
  int port = 0;
  // "host:port", an IPv6 address in brackets.
  std::string text() const {
    return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port);
  }
};

// Parses "host:port" or "host" (then `defaultPort`); an IPv6 address goes
// in brackets ("[::1]:6379", "[::1]") and comes out without them. The port
// must be a number from 1 to 65535.
Result<HostPort> parseHostPort(const std::string& text, int defaultPort);

// Parses a listening address: "host:port" or "[IPv6 literal]:port", the
// port from 1 to 65535 and required.
Result<HostPort> parseListenAddr(const std::string& text);

}  // namespace collector

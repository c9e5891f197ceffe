#include "base/host_port.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>

#include "base/text.h"

namespace collector {

Result<HostPort> parseHostPort(const std::string& text, int defaultPort) {
  HostPort result;
  // An IPv6 address needs brackets, so that its colons are not taken for
  // the port's: "[::1]:6379". The host goes on without them.
  size_t hostEnd = text.rfind(':');
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string::npos) return fail("no closing bracket: " + text);
    result.host = text.substr(1, close - 1);
    in6_addr address{};
    if (inet_pton(AF_INET6, result.host.c_str(), &address) != 1) return fail("not an IPv6 address: " + text);
    if (close + 1 < text.size() && text[close + 1] != ':') return fail("not a host name: " + text);
    hostEnd = close + 1 < text.size() ? close + 1 : std::string::npos;
  } else {
    result.host = text.substr(0, hostEnd);
    if (result.host.empty()) return fail("host is empty: " + text);
    for (char c : result.host)
      if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' || c == ':' || c == '[' || c == ']')
        return fail("not a host name: " + text);
  }
  if (hostEnd == std::string::npos) {
    result.port = defaultPort;
    return result;
  }
  const std::string portText = text.substr(hostEnd + 1);
  const std::optional<int64_t> port = parseInt64(portText);
  if (!port || portText.front() == '+' || portText.front() == '-' || *port < 1 || *port > 65535)
    return fail("port is not a number from 1 to 65535: " + text);
  result.port = static_cast<int>(*port);
  return result;
}

Result<HostPort> parseListenAddr(const std::string& text) {
  // As parseHostPort, but the port is required: after the host, or after
  // the closing bracket of an IPv6 address.
  const size_t hostEnd = text.starts_with('[') ? text.find(']') : 0;
  if (hostEnd == std::string::npos || text.find(':', hostEnd) == std::string::npos)
    return fail("not a host:port: " + text);
  return parseHostPort(text, 0);
}

}  // namespace collector

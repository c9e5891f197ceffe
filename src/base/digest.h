// SHA-256 of a byte string, as lowercase hex (OpenSSL's libcrypto).
//
// Thread safety: a pure function; safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// The 64 hex digits of the SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

}  // namespace collector

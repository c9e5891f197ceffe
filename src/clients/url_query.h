// Query rewriting: the form in which every fetched URL is sent.
//
// Thread safety: a pure function.
//
// rewriteUrl splits the query at "&" and ";", percent-decodes each key and
// value ("+" read as a space; a pair that does not decode is dropped), sorts
// the pairs by the bytes of their key (pairs with equal keys keep their
// order), form-encodes each key and value again and joins them with "&".
// Scheme, host, path and fragment stay as they are; when no pair is left the
// URL has no "?".
#pragma once

#include <string>
#include <string_view>

namespace collector {

std::string rewriteUrl(std::string_view url);

}  // namespace collector

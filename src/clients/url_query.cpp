/*
 * Cuts a URL into views, rebuilds its query and joins the pieces again. rewriteUrl hands only the
 * text between "?" and "#" to rewriteQuery, which decodes the pairs into strings of their own,
 * sorts them and encodes them again. Because decoding comes before sorting, two spellings of one
 * key, such as "%61" and "a", compare equal and come out alike.
 */
#include "clients/url_query.h"

#include "base/text.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace collector {
namespace {

// Percent-decodes one key or value, "+" read as a space; nullopt when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // In "a%4" the "%" is at 1, and 1 + 2 reaches the size 3, so the text is refused before
      // text[3] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string queryEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte above 127 would be negative and byte >> 4 a negative index into
    // kHex. 0xC3 gives 12 and 3, hence "%C3".
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '_' || byte == '.' || byte == '~') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string rewriteQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    if (pair.empty()) continue;
    size_t equals = pair.find('=');
    std::optional<std::string> key = queryUnescape(pair.substr(0, equals));
    // A pair without "=" gets an empty value, so "a" comes out as "a=". Only the first "=" splits:
    // "a=b=c" has the value "b=c", sent as "b%3Dc".
    std::optional<std::string> value =
        queryUnescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += queryEscape(key);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

}  // namespace

std::string rewriteUrl(std::string_view url) {
  // The fragment is cut off first, so that the "?" in "/p#x?y" is not taken for the start of a
  // query.
  const size_t hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  const std::string_view beforeFragment = url.substr(0, hash);
  const size_t question = beforeFragment.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string out(beforeFragment.substr(0, question));
  std::string query = rewriteQuery(beforeFragment.substr(question + 1));
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  out += fragment;
  return out;
}

}  // namespace collector

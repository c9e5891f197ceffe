// Fuzz target: query rewriting (rewriteUrl, url_query.h).
//
// Input: a URL, any bytes.
// Holds:
//  - a rewritten URL is stable: rewriting it again changes nothing;
//  - what stands before the query and the fragment are kept as they were;
//  - the rewritten query is pairs "key=value" joined by "&", each key and
//    value made only of unreserved bytes (letters, digits, "-._~"), "+"
//    and "%" with two upper-case hexadecimal digits.

#include <string>

#include "clients/url_query.h"
#include "fuzz_check.h"

namespace collector::fuzz {
namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// One key or value as the rewriting writes it.
bool formEncoded(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (unreserved(text[i]) || text[i] == '+') continue;
    if (text[i] != '%' || i + 2 >= text.size() || !upperHex(text[i + 1]) || !upperHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool wellFormedQuery(std::string_view query) {
  if (query.empty()) return false;  // no pair left means no "?" at all
  while (true) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return false;
    if (!formEncoded(pair.substr(0, equals)) || !formEncoded(pair.substr(equals + 1))) return false;
    if (end == std::string_view::npos) return true;
    query.remove_prefix(end + 1);
  }
}

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  const std::string_view url = fuzz::bytesOf(data, size);
  const std::string rewritten = rewriteUrl(url);
  FUZZ_CHECK(rewriteUrl(rewritten) == rewritten);

  const size_t hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  const size_t question = url.substr(0, hash).find('?');
  if (question == std::string_view::npos) {
    FUZZ_CHECK(rewritten == url);
    return 0;
  }
  const std::string_view head = url.substr(0, question);
  const std::string_view out = rewritten;
  FUZZ_CHECK(out.substr(0, head.size()) == head);
  FUZZ_CHECK(out.size() >= head.size() + fragment.size());
  FUZZ_CHECK(out.substr(out.size() - fragment.size()) == fragment);
  const std::string_view middle = out.substr(head.size(), out.size() - head.size() - fragment.size());
  if (!middle.empty()) {
    FUZZ_CHECK(middle.front() == '?');
    FUZZ_CHECK(fuzz::wellFormedQuery(middle.substr(1)));
  }
  return 0;
}

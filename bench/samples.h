// The pages and replies the benchmarks read: the sandbox's pages of each
// source (the form and size of the real sites: small JSON, GBK tables, the
// 22.8 KB PK10 home page), and the same pages grown to a given size by
// markup in front, in UTF-8 or in GBK (whose bytes are mostly not valid
// UTF-8), so that a search has to go through all of it.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>

namespace collector::bench {

// One source's page and the period its adapter is asked for.
struct SourcePage {
  std::string label;  // the source's label, as in the source table
  std::string body;   // as the sandbox serves it
  std::string period;
};

// The sandbox page of the source `label` showing its game's last draw.
SourcePage sandboxPage(const std::string& label);

// `page` converted from GBK to UTF-8 (UTF-8 text comes back unchanged).
std::string toUtf8(const std::string& page);

// Markup in front of `page` up to `size` bytes in all: UTF-8 text when
// `validUtf8`, else the same text in GBK. The markup holds no digits, so
// no pattern of an adapter matches inside it.
std::string grownPage(const std::string& page, size_t size, bool validUtf8);

// The companion's status reply for a pending draw of game 1.
std::string statusReplyText();

// The portal's award reply as the sandbox serves it (decoded).
std::string portalReplyText();

}  // namespace collector::bench

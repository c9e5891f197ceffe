#include "frame.h"

#include <algorithm>
#include <utility>

#include "console.h"
#include "data_in.h"
#include "fetch.h"
#include "models.h"

namespace collector {

std::string sourceUrl(std::string_view host, std::string_view pathAndQuery) {
  std::string url = "http://";
  url += host;
  url += pathAndQuery;
  return url;
}

std::optional<std::string> fetchBody(const Runtime& rt, const std::string& url, std::string_view tag) {
  Result<Reply> reply = fetchPage(url, rt.fetchLimits);
  if (!reply) {
    println(tag, reply.error());
    return std::nullopt;
  }
  // A read error leaves the bytes read before it; those are the page.
  return reply->readAll().bytes;
}

std::string commasToSpaces(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ',', ' ');
  return out;
}

void handOver(const Runtime& rt, int64_t gameType, const std::string& label, Parsed parsed) {
  if (parsed.line) {
    println(*parsed.line);
    return;
  }
  if (!parsed.found) return;
  data record;
  record.Type = gameType;
  record.Time = now();
  record.Data = std::move(parsed.found->numbers);
  record.Issue = parsed.found->issue;
  dataIn(rt, std::move(record), label, parsed.found->lockText);
}

}  // namespace collector

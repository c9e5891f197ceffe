#include "frame.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "console.h"
#include "data_in.h"
#include "fetch.h"
#include "models.h"
#include "runtime.h"

namespace collector {
namespace {

// Fetches `url` once and reads the whole body. When the fetch fails,
// prints "<tag> <error>" and returns nothing. A read error is not
// printed: the bytes read before it are the page. Either is counted, with
// its text, for the source in `slot`.
std::optional<std::string> fetchBody(const Runtime& rt, const std::string& url, std::string_view tag, size_t slot) {
  const auto started = std::chrono::steady_clock::now();
  Result<Reply> reply = fetchPage(url, rt.fetchLimits);
  if (!reply) {
    println(tag, reply.error());
    rt.metrics->fetched(slot, FetchOutcome::kFailed, std::chrono::steady_clock::now() - started);
    rt.metrics->sourceError(slot, reply.error().message);
    return std::nullopt;
  }
  BodyRead body = reply->readAll();
  const FetchOutcome outcome =
      body.error ? FetchOutcome::kReadError : (reply->status() >= 400 ? FetchOutcome::kHttpError : FetchOutcome::kOk);
  rt.metrics->fetched(slot, outcome, std::chrono::steady_clock::now() - started);
  if (body.error) rt.metrics->sourceError(slot, "reading the page: " + body.error->message);
  if (outcome == FetchOutcome::kHttpError) rt.metrics->sourceError(slot, "status " + std::to_string(reply->status()));
  return std::move(body.bytes);
}

ParseOutcome outcomeOf(Miss why) {
  switch (why) {
    case Miss::kOtherDraw:
      return ParseOutcome::kOtherDraw;
    case Miss::kDecodeError:
      return ParseOutcome::kDecodeError;
    case Miss::kNoMatch:
      break;
  }
  return ParseOutcome::kNoMatch;
}

ParseOutcome outcomeOf(const Parsed& parsed) {
  if (const Found* found = std::get_if<Found>(&parsed))
    return isBlank(found->numbers) ? ParseOutcome::kBlank : ParseOutcome::kFound;
  if (const Line* line = std::get_if<Line>(&parsed)) return outcomeOf(line->why);
  return outcomeOf(std::get<NoDraw>(parsed).why);
}

void handOver(const Runtime& rt, int64_t gameType, std::string_view label, Found found) {
  data record;
  record.Type = gameType;
  record.Time = now();
  record.Data = std::move(found.numbers);
  record.Issue = found.issue;
  dataIn(rt, std::move(record), std::string(label), found.lockText);
}

}  // namespace

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::string commasToSpaces(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ',', ' ');
  return out;
}

std::string sourceUrl(std::string_view host, std::string_view path, std::string_view query) {
  std::string url = "http://";
  url += host;
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

void runSource(const Runtime& rt, const Source& source, int64_t gameType, const Period& period) {
  if (!period) return;
  // The query is built once per run, before the fetch: the portal's cache
  // value is the time of this run.
  const std::string url = sourceUrl(rt.settings.sourceHost(source.label), source.path, source.query(*period));
  const size_t slot = rt.metrics->sourceSlot(source.label);
  std::optional<std::string> body = fetchBody(rt, url, source.fetchTag, slot);
  if (!body) return;
  Parsed parsed = source.parse(*body, *period);
  body.reset();  // the page is not needed while the draw is stored
  rt.metrics->parsed(slot, outcomeOf(parsed));
  if (Line* line = std::get_if<Line>(&parsed)) {
    println(line->text);
    rt.metrics->sourceError(slot, line->text);
  } else if (Found* found = std::get_if<Found>(&parsed)) {
    // A source may list a draw before its numbers are out; such an entry is
    // no result, and storing it would block the right numbers for good.
    if (isBlank(found->numbers)) return;
    handOver(rt, gameType, source.label, std::move(*found));
  }
}

}  // namespace collector

#include "collect/source_run.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/console.h"
#include "base/task.h"
#include "base/text.h"
#include "clients/fetch.h"
#include "sources/result_shape.h"

namespace collector {
namespace {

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

}  // namespace

// Fetches `url` once and reads the whole body. When the fetch fails,
// prints "<tag> <error>" and returns nothing. A read error is not
// printed: the bytes read before it are the page. Either is counted, with
// its text, for the source in `slot`; so is a redirect the fetch refused,
// with a line of its own.
std::optional<SourceRunner::Page> SourceRunner::fetchBody(const std::string& url, std::string_view label,
                                                          const ConsoleTag& tag, size_t slot) const {
  const Timestamp fetchedAt = now();
  const auto started = std::chrono::steady_clock::now();
  std::optional<RefusedRedirect> refusedRedirect;
  Result<Reply> reply = fetchPage(url, limits_, &refusedRedirect);
  return pageOf(std::move(reply), refusedRedirect, label, tag, slot, started, fetchedAt);
}

// The page of a fetch that began at `started` (`fetchedAt` on the wall
// clock), with what fetchBody prints and counts.
std::optional<SourceRunner::Page> SourceRunner::pageOf(Result<Reply> reply,
                                                       const std::optional<RefusedRedirect>& refusedRedirect,
                                                       std::string_view label, const ConsoleTag& tag, size_t slot,
                                                       std::chrono::steady_clock::time_point started,
                                                       const Timestamp& fetchedAt) const {
  if (refusedRedirect) {
    // The target is the source's text: printed and kept escaped.
    const std::string refused =
        std::string(label) + " " + escapeControlBytes(refusedRedirect->target) + " (" + refusedRedirect->reason + ")";
    println(tag::kRedirectRefused, refused);
    metrics_.redirectRefused(slot);
    metrics_.sourceError(slot, std::string(tag::kRedirectRefused.text) + " " + refused);
  }
  if (!reply) {
    println(tag, reply.error());
    metrics_.fetched(slot, FetchOutcome::kFailed, std::chrono::steady_clock::now() - started);
    if (!refusedRedirect) metrics_.sourceError(slot, reply.error().message);  // else kept above
    return std::nullopt;
  }
  BodyRead body = reply->readAll();
  const FetchOutcome outcome =
      body.error ? FetchOutcome::kReadError : (reply->status() >= 400 ? FetchOutcome::kHttpError : FetchOutcome::kOk);
  metrics_.fetched(slot, outcome, std::chrono::steady_clock::now() - started);
  if (body.error) metrics_.sourceError(slot, "reading the page: " + body.error->message);
  if (outcome == FetchOutcome::kHttpError) metrics_.sourceError(slot, "status " + std::to_string(reply->status()));
  return Page{std::move(body.bytes), reply->status(), fetchedAt};
}

// Prints the line of a text that is not a result of the game in the
// source's form, counts it, and keeps it among the source's recent errors.
void SourceRunner::refuse(int64_t gameType, const Source& source, size_t slot, const Found& found) const {
  const std::string refused = std::string(source.label) + " " + decimalText(gameType) + " " + decimalText(found.issue) +
                              " " + quoteText(found.numbers) + " (not " + resultFormText(gameType, source.separator) +
                              ")";
  println(tag::kResultRefused, refused);
  metrics_.resultRefused(slot);
  metrics_.drawRefused(gameType, found.issue);
  metrics_.sourceError(slot, std::string(tag::kResultRefused.text) + " " + refused);
}

// With the agreement on, whether a game-1 draw may go to the store now:
// only what another source confirms, or what no other source showed for
// the whole wait.
bool SourceRunner::agreed(int64_t gameType, std::string_view label, const Found& found,
                          const DrawnNumbers& numbers) const {
  if (agreement_ == nullptr || gameType != kAgreementGame) return true;
  const Agreement::Judgement judged = agreement_->judge(found.issue, label, found.numbers, numbers);
  switch (judged.verdict) {
    case Agreement::Verdict::kStore:
      return true;
    case Agreement::Verdict::kStoreAlone: {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(agreement_->wait()).count();
      println(tag::kResultUnconfirmed, gameType, found.issue, "no other source showed it for", waited, "s; storing",
              quoteText(found.numbers), "from", label, "alone");
      metrics_.storedUnconfirmed(gameType);
      return true;
    }
    case Agreement::Verdict::kDiffer:
      if (judged.firstDisagreement) {
        Disagreement seen;
        seen.game = gameType;
        seen.issue = found.issue;
        seen.held = judged.otherLabel;
        seen.heldText = judged.otherText;
        seen.other = label;
        seen.otherText = found.numbers;
        reportDisagreement(metrics_, seen);
      }
      return false;
    case Agreement::Verdict::kWait:
      break;
  }
  return false;
}

void SourceRunner::handOver(int64_t gameType, std::string_view label, Found found, std::optional<Evidence> evidence,
                            Wait wait) const {
  DrawRecord record;
  record.game = gameType;
  record.time = now();
  record.numbers = std::move(found.numbers);
  record.issue = found.issue;
  if (wait == Wait::kToTheEnd) {
    ingester_.ingest(std::move(record), std::string(label), found.lockText, evidence ? &*evidence : nullptr);
  } else {
    ingester_.start(std::move(record), std::string(label), found.lockText, std::move(evidence));
  }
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

SourceRunner::SourceRunner(const std::map<std::string, std::string, std::less<>>& hosts, FetchLimits limits,
                           Metrics& metrics, const Ingester& ingester, Agreement* agreement, bool keepEvidence)
    : hosts_(hosts),
      limits_(limits),
      metrics_(metrics),
      ingester_(ingester),
      agreement_(agreement),
      keepEvidence_(keepEvidence) {}

std::string SourceRunner::hostOf(std::string_view label) const {
  const auto host = hosts_.find(label);
  return host == hosts_.end() ? std::string() : host->second;
}

void SourceRunner::run(const Source& source, int64_t gameType, const Period& period) const {
  if (!period) return;
  // The query is built once per run, before the fetch: the portal's cache
  // value is the time of this run.
  const std::string url = sourceUrl(hostOf(source.label), source.path, source.query(*period));
  const size_t slot = metrics_.sourceSlot(source.label);
  std::optional<Page> page = fetchBody(url, source.label, source.fetchTag, slot);
  if (!page) return;
  readPage(source, gameType, *period, url, slot, std::move(*page), Wait::kToTheEnd);
}

void SourceRunner::start(const Source& source, int64_t gameType, const Period& period) const {
  if (!period) return;
  const std::string url = sourceUrl(hostOf(source.label), source.path, source.query(*period));
  const size_t slot = metrics_.sourceSlot(source.label);
  const Timestamp fetchedAt = now();
  const auto started = std::chrono::steady_clock::now();
  const Source* row = &source;
  startFetch(
      url, limits_,
      [this, row, gameType, period, url, slot, fetchedAt, started](Result<Reply> reply,
                                                                   std::optional<RefusedRedirect> refusedRedirect) {
        if (!reply) {
          // Only lines and counts: no task needed.
          (void)pageOf(std::move(reply), refusedRedirect, row->label, row->fetchTag, slot, started, fetchedAt);
          return;
        }
        auto fetched = std::make_shared<std::pair<Result<Reply>, std::optional<RefusedRedirect>>>(
            std::move(reply), std::move(refusedRedirect));
        startTask(std::string(row->label), [this, row, gameType, period, url, slot, fetchedAt, started, fetched] {
          std::optional<Page> page =
              pageOf(std::move(fetched->first), fetched->second, row->label, row->fetchTag, slot, started, fetchedAt);
          if (page) readPage(*row, gameType, *period, url, slot, std::move(*page), Wait::kToTheNotice);
        });
      });
}

void SourceRunner::readPage(const Source& source, int64_t gameType, const std::string& period, const std::string& url,
                            size_t slot, Page fetched, Wait wait) const {
  std::optional<Page> page(std::move(fetched));
  Parsed parsed = source.parse(page->body, period);
  std::optional<Evidence> evidence;
  if (const Found* found = std::get_if<Found>(&parsed); found != nullptr && keepEvidence_)
    evidence = evidenceOf(source.label, url, page->fetchedAt, page->status, page->body, found->issue);
  page.reset();  // the page is not needed while the draw is stored
  metrics_.parsed(slot, outcomeOf(parsed));
  if (Line* line = std::get_if<Line>(&parsed)) {
    printLine(line->priority, line->text);
    metrics_.sourceError(slot, line->text);
  } else if (Found* found = std::get_if<Found>(&parsed)) {
    // A source may list a draw before its numbers are out; such an entry is
    // no result, and storing it would block the right numbers for good.
    if (isBlank(found->numbers)) return;
    // Nor is a text that is not exactly a result of the game as this
    // source writes it (a placeholder, a number missing or run together,
    // markup): a row is never corrected once stored, and its text is
    // announced and cached as it is.
    const std::optional<DrawnNumbers> numbers = readResult(gameType, source.separator, found->numbers);
    if (!numbers) {
      refuse(gameType, source, slot, *found);
      return;
    }
    metrics_.drawShown(gameType, found->issue);
    if (!agreed(gameType, source.label, *found, *numbers)) return;
    handOver(gameType, source.label, std::move(*found), std::move(evidence), wait);
  }
}

}  // namespace collector

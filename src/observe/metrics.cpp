#include "observe/metrics.h"

#include <algorithm>

#include "base/clock.h"

namespace collector {
namespace {

constexpr std::string_view kOther = "other";

int64_t unixSecondsNow() { return unixNanosNow() / 1000000000; }

// The first `limit` bytes of `text`, cut before a character rather than
// inside one when the text is UTF-8.
std::string_view cutText(std::string_view text, size_t limit) {
  size_t size = std::min(text.size(), limit);
  if (size < text.size())
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

}  // namespace

Metrics::Metrics(std::vector<int64_t> games, std::vector<std::string> sources)
    : startedAt_(unixSecondsNow()),
      gameCount_(games.size()),
      games_(std::make_unique<GameSlot[]>(games.size() + 1)),
      sourceCount_(sources.size()),
      sources_(std::make_unique<SourceSlot[]>(sources.size() + 1)) {
  for (size_t i = 0; i < gameCount_; ++i) games_[i].game = games[i];
  for (size_t i = 0; i < sourceCount_; ++i) sources_[i].label = std::move(sources[i]);
  sources_[sourceCount_].label = kOther;
}

size_t Metrics::sourceSlot(std::string_view label) const {
  for (size_t i = 0; i < sourceCount_; ++i)
    if (sources_[i].label == label) return i;
  return sourceCount_;
}

Metrics::GameSlot& Metrics::gameSlot(int64_t game) {
  for (size_t i = 0; i < gameCount_; ++i)
    if (games_[i].game == game) return games_[i];
  return games_[gameCount_];
}

void Metrics::drawStored(int64_t game, int64_t issue, size_t source, int64_t unixSeconds) {
  GameSlot& slot = gameSlot(game);
  add(slot.stored);
  set(slot.lastIssue, issue);
  set(slot.lastStoredAt, unixSeconds);
  slot.lastSource.store(std::min(source, sourceCount_), std::memory_order_relaxed);
}

void Metrics::fetched(size_t source, FetchOutcome outcome, std::chrono::nanoseconds took) {
  SourceSlot& slot = sources_[source];
  add(slot.fetches[index(outcome)]);
  const double seconds = std::chrono::duration<double>(took).count();
  size_t bucket = 0;
  while (bucket < kFetchSecondsBounds.size() && seconds > kFetchSecondsBounds[bucket]) ++bucket;
  add(slot.fetchBuckets[bucket]);
  slot.fetchMicrosSum.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, took.count() / 1000)),
                                std::memory_order_relaxed);
}

void Metrics::sourceError(size_t source, std::string_view text) {
  const size_t size = cutText(text, kErrorTextBytes).size();
  const int64_t at = unixSecondsNow();
  SourceSlot& slot = sources_[source];
  MutexLock lock(slot.errorsMu);
  ErrorEntry& entry = slot.errors[slot.errorCount % kRecentErrors];
  entry.unixSeconds = at;
  entry.size = size;
  std::copy_n(text.data(), size, entry.text.data());
  ++slot.errorCount;
}

bool Metrics::resultsDiffered(Disagreement seen) {
  seen.unixSeconds = unixSecondsNow();
  seen.heldText.resize(cutText(seen.heldText, kErrorTextBytes).size());
  seen.otherText.resize(cutText(seen.otherText, kErrorTextBytes).size());
  MutexLock lock(disagreementsMu_);
  const bool kept = std::any_of(disagreements_.begin(), disagreements_.end(), [&seen](const Disagreement& entry) {
    return entry.game == seen.game && entry.issue == seen.issue && entry.held == seen.held &&
           entry.heldText == seen.heldText && entry.other == seen.other && entry.otherText == seen.otherText;
  });
  if (kept) return false;
  add(gameSlot(seen.game).disagreements);
  disagreements_.push_back(std::move(seen));
  if (disagreements_.size() > kDisagreementsKept) disagreements_.pop_front();
  return true;
}

std::vector<Disagreement> Metrics::disagreements() const {
  MutexLock lock(disagreementsMu_);
  return {disagreements_.rbegin(), disagreements_.rend()};
}

std::vector<GameReading> Metrics::games() const {
  std::vector<GameReading> out;
  for (size_t i = 0; i <= gameCount_; ++i) {
    const GameSlot& slot = games_[i];
    GameReading game;
    game.game = i < gameCount_ ? slot.game : 0;
    for (size_t k = 0; k < kStatusOutcomes; ++k) game.statusQueries[k] = load(slot.statusQueries[k]);
    game.stored = load(slot.stored);
    game.storeFailures = load(slot.storeFailures);
    game.lastIssue = slot.lastIssue.load(std::memory_order_relaxed);
    game.lastStoredAt = slot.lastStoredAt.load(std::memory_order_relaxed);
    if (game.lastStoredAt != 0) game.lastSource = sources_[slot.lastSource.load(std::memory_order_relaxed)].label;
    game.lastReportedPending = slot.lastReportedPending.load(std::memory_order_relaxed);
    game.disagreements = load(slot.disagreements);
    game.unconfirmed = load(slot.unconfirmed);
    out.push_back(game);
  }
  return out;
}

std::vector<SourceReading> Metrics::sources() const {
  std::vector<SourceReading> out;
  for (size_t i = 0; i <= sourceCount_; ++i) {
    const SourceSlot& slot = sources_[i];
    SourceReading source;
    source.label = slot.label;
    for (size_t k = 0; k < kFetchOutcomes; ++k) source.fetches[k] = load(slot.fetches[k]);
    for (size_t k = 0; k < source.fetchBuckets.size(); ++k) source.fetchBuckets[k] = load(slot.fetchBuckets[k]);
    source.fetchSecondsSum = static_cast<double>(load(slot.fetchMicrosSum)) / 1e6;
    for (size_t k = 0; k < kParseOutcomes; ++k) source.parses[k] = load(slot.parses[k]);
    source.refused = load(slot.refused);
    source.redirectsRefused = load(slot.redirectsRefused);
    out.push_back(source);
  }
  return out;
}

std::vector<RecentError> Metrics::recentErrors(size_t source) const {
  const SourceSlot& slot = sources_[source];
  MutexLock lock(slot.errorsMu);
  std::vector<RecentError> out;
  for (size_t back = 1; back <= std::min(slot.errorCount, kRecentErrors); ++back) {
    const ErrorEntry& entry = slot.errors[(slot.errorCount - back) % kRecentErrors];
    out.push_back(RecentError{entry.unixSeconds, std::string(entry.text.data(), entry.size)});
  }
  return out;
}

NoticeReading Metrics::notices() const {
  NoticeReading notices;
  for (size_t attempt = 0; attempt < 2; ++attempt)
    for (size_t delivery = 0; delivery < kNoticeOutcomes; ++delivery)
      notices.sent[attempt][delivery] = load(noticesSent_[attempt][delivery]);
  notices.requeued = load(noticesRequeued_);
  return notices;
}

IngestLockReading Metrics::ingestLocks() const {
  return IngestLockReading{load(lockWaits_), load(lockErrors_), load(lockGiveUps_)};
}

bool isStale(const GameReading& game, int64_t now, int64_t startedAt, std::chrono::seconds staleAfter) {
  const int64_t since = game.lastStoredAt != 0 ? game.lastStoredAt : startedAt;
  return now - since > staleAfter.count();
}

}  // namespace collector

/*
 * Counts collector events into slots made at construction and copies them out for display. An
 * event finds its game's slot by number on each call, while source calls take an index obtained
 * earlier from sourceSlot. Plain counts are relaxed atomics; clocks, day marks, error texts,
 * disagreements and evidence rows sit behind mutexes. Two clocks per game pair events: drawPending
 * starts the one that announced stops, and drawShown the one that drawStored stops. A stop that
 * finds no running clock for its draw records no duration.
 */
#include "observe/metrics.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"

namespace collector {
namespace {

constexpr std::string_view kOther = "other";

int64_t unixSecondsNow() { return unixNanosNow() / 1000000000; }
int64_t unixMicrosNow() { return unixNanosNow() / 1000; }

// The first `limit` bytes of `text`, cut before a character rather than
// inside one when the text is UTF-8.
std::string_view cutText(std::string_view text, size_t limit) {
  // text[size] is the first byte left out. While it is a continuation byte the cut lies inside a
  // character, so it moves back to that character's lead byte. With a limit of 300 and a
  // three-byte character starting at 299, the result is 299 bytes.
  size_t size = std::min(text.size(), limit);
  if (size < text.size())
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

}  // namespace

// Each array has one element more than its labels, and that last element is the "other" slot. The
// slots hold atomics and mutexes, which cannot be moved, so the arrays are never resized and
// references to slots stay valid.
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

// An unknown label gives sourceCount_, which is a valid index. The per-source calls use their
// index unchecked, so it must come from here.
size_t Metrics::sourceSlot(std::string_view label) const {
  for (size_t i = 0; i < sourceCount_; ++i)
    if (sources_[i].label == label) return i;
  return sourceCount_;
}

Metrics::GameSlot& Metrics::gameSlot(int64_t game) {
  // Casting const away is sound because this overload runs on a non-const registry, whose slots
  // are not const objects.
  return const_cast<GameSlot&>(std::as_const(*this).gameSlot(game));
}

const Metrics::GameSlot& Metrics::gameSlot(int64_t game) const {
  for (size_t i = 0; i < gameCount_; ++i)
    if (games_[i].game == game) return games_[i];
  return games_[gameCount_];
}

void Metrics::ErrorRing::add(std::string_view text) {
  const size_t size = cutText(text, kErrorTextBytes).size();
  const int64_t at = unixSecondsNow();
  MutexLock lock(mu_);
  // The ring overwrites its oldest entry: with five entries, the sixth text finds count_ at 5 and
  // goes to entry 0. The stored size matters, since bytes of a longer earlier text may remain
  // behind the new one.
  ErrorEntry& entry = entries_[count_ % kRecentErrors];
  entry.unixSeconds = at;
  entry.size = size;
  std::copy_n(text.data(), size, entry.text.data());
  ++count_;
}

std::vector<RecentError> Metrics::ErrorRing::newestFirst() const {
  MutexLock lock(mu_);
  std::vector<RecentError> out;
  // The bound keeps count_ - back from wrapping below zero while the ring is not yet full. After
  // seven texts the entries are read in the order 1, 0, 4, 3, 2.
  for (size_t back = 1; back <= std::min(count_, kRecentErrors); ++back) {
    const ErrorEntry& entry = entries_[(count_ - back) % kRecentErrors];
    out.push_back(RecentError{entry.unixSeconds, std::string(entry.text.data(), entry.size)});
  }
  return out;
}

// Takes the game's lock itself, so code already holding clocksMu, such as announced, calls
// markDayLocked instead.
void Metrics::markDay(int64_t game, int64_t issue, DrawMark mark, std::optional<double> announceSeconds) {
  const int64_t now = unixSecondsNow();
  GameSlot& slot = gameSlot(game);
  MutexLock lock(slot.clocksMu);
  markDayLocked(slot, issue, mark, announceSeconds, now);
}

void Metrics::markDayLocked(GameSlot& slot, int64_t issue, DrawMark mark, std::optional<double> announceSeconds,
                            int64_t now) {
  // Dropping at the limit, not past it, leaves room for the push below, so the day never exceeds
  // kDayMarksKept.
  while (!slot.day.empty() && (slot.day.size() >= kDayMarksKept || slot.day.front().unixSeconds <= now - kDaySeconds))
    slot.day.pop_front();
  // A draw's events come close together: its mark is among the last few.
  for (auto it = slot.day.rbegin(); it != slot.day.rend() && it - slot.day.rbegin() < 8; ++it) {
    if (it->issue != issue) continue;
    // Relies on DrawMark being declared from best to worst. A draw refused first and announced
    // after 40 s stays kRefused but gains the 40 s.
    it->mark = std::max(it->mark, mark);
    if (!it->announceSeconds) it->announceSeconds = announceSeconds;
    return;
  }
  // The zero test tells a started clock from the empty one, whose issue is 0.
  const bool pending = slot.pending.issue == issue && slot.pending.sinceMicros != 0;
  slot.day.push_back(DayMark{issue, pending ? slot.pending.sinceMicros / 1000000 : now, mark, announceSeconds});
}

// A bound belongs to its own bucket. With the fetch bounds, 0.3 s passes 0.05, 0.1 and 0.25 and
// lands in bucket 3, while 400 s passes all twelve and lands in the last. The clamp also keeps a
// negative duration from becoming a huge unsigned addend in the sum.
void Metrics::HistogramSlot::observe(const std::array<double, kHistogramBuckets - 1>& bounds, int64_t micros) {
  micros = std::max<int64_t>(0, micros);  // a clock stepped back
  const double seconds = static_cast<double>(micros) / 1e6;
  size_t bucket = 0;
  while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
  add(buckets[bucket]);
  microsSum.fetch_add(static_cast<uint64_t>(micros), std::memory_order_relaxed);
}

HistogramReading Metrics::HistogramSlot::read() const {
  HistogramReading reading;
  for (size_t k = 0; k < kHistogramBuckets; ++k) reading.buckets[k] = load(buckets[k]);
  reading.sum = static_cast<double>(load(microsSum)) / 1e6;
  return reading;
}

void Metrics::statusQuery(int64_t game, StatusOutcome outcome) {
  add(gameSlot(game).statusQueries[index(outcome)]);
  const bool answered = outcome != StatusOutcome::kFetchError;
  companionAnswered_.store(answered, std::memory_order_relaxed);
  // A failure leaves the time of the last answer alone, so a reader can still tell how long ago
  // the companion replied.
  if (answered)
    set(companionAnsweredAt_, unixSecondsNow());
  else
    add(companionFailures_);
}

void Metrics::drawPending(int64_t game, int64_t issue) {
  const int64_t now = unixMicrosNow();
  GameSlot& slot = gameSlot(game);
  MutexLock lock(slot.clocksMu);
  // Later reports of the same draw change nothing. Restarting here would measure only from the
  // latest poll and would clear the stopped flag, letting one draw be timed twice.
  if (slot.pending.issue != issue) slot.pending = DrawClock{issue, now, false};
}

void Metrics::drawShown(int64_t game, int64_t issue) {
  const int64_t now = unixMicrosNow();
  GameSlot& slot = gameSlot(game);
  MutexLock lock(slot.clocksMu);
  if (slot.shown.issue != issue) slot.shown = DrawClock{issue, now, false};
}

void Metrics::drawStored(int64_t game, int64_t issue, size_t source, int64_t unixSeconds) {
  // Read before the lock is taken, so that waiting for it does not lengthen the measured time.
  const int64_t now = unixMicrosNow();
  GameSlot& slot = gameSlot(game);
  add(slot.stored);
  set(slot.lastIssue, issue);
  set(slot.lastStoredAt, unixSeconds);
  // games() uses this value as an index into sources_, so the clamp keeps that read within the
  // array.
  slot.lastSource.store(std::min(source, sourceCount_), std::memory_order_relaxed);
  MutexLock lock(slot.clocksMu);
  if (slot.shown.issue != issue || slot.shown.stopped) return;
  slot.shown.stopped = true;
  slot.storeSeconds.observe(kStoreSecondsBounds, now - slot.shown.sinceMicros);
}

void Metrics::announced(int64_t game, int64_t issue) {
  const int64_t now = unixMicrosNow();
  GameSlot& slot = gameSlot(game);
  MutexLock lock(slot.clocksMu);
  // A notice taken after the companion has moved on to another draw is neither timed nor marked,
  // because the clock of its draw is gone.
  if (slot.pending.issue != issue || slot.pending.stopped) return;
  slot.pending.stopped = true;
  // Clamped here as well as in observe, because the same duration also goes into the day mark.
  const int64_t micros = std::max<int64_t>(0, now - slot.pending.sinceMicros);
  slot.announceSeconds.observe(kAnnounceSecondsBounds, micros);
  const double seconds = static_cast<double>(micros) / 1e6;
  // Exactly 120 s still counts as announced; only more is late.
  markDayLocked(slot, issue, seconds > kLateAfterSeconds ? DrawMark::kLate : DrawMark::kAnnounced, seconds,
                now / 1000000);
}

std::vector<DayMark> Metrics::day(int64_t game, int64_t now) const {
  const GameSlot& slot = gameSlot(game);
  MutexLock lock(slot.clocksMu);
  std::vector<DayMark> out;
  // Marks are pruned only when a new one arrives, so a quiet game may hold expired ones that must
  // be filtered here.
  for (const DayMark& mark : slot.day)
    if (mark.unixSeconds > now - kDaySeconds && mark.unixSeconds <= now) out.push_back(mark);
  return out;
}

void Metrics::fetched(size_t source, FetchOutcome outcome, std::chrono::nanoseconds took) {
  SourceSlot& slot = sources_[source];
  add(slot.fetches[index(outcome)]);
  // The histogram takes microseconds: 300 ms arrives as 300,000,000 ns and is passed on as
  // 300,000.
  slot.fetchSeconds.observe(kFetchSecondsBounds, took.count() / 1000);
}

void Metrics::sourceError(size_t source, std::string_view text) { sources_[source].errors.add(text); }

bool Metrics::resultsDiffered(Disagreement seen) {
  seen.unixSeconds = unixSecondsNow();
  // The texts are cut before the comparison because the kept ones are cut too; a long text would
  // otherwise never match its own earlier entry.
  seen.heldText.resize(cutText(seen.heldText, kErrorTextBytes).size());
  seen.otherText.resize(cutText(seen.otherText, kErrorTextBytes).size());
  // Held from the search to the insertion, so two threads reporting the same disagreement cannot
  // both count it.
  MutexLock lock(disagreementsMu_);
  const bool kept = std::any_of(disagreements_.begin(), disagreements_.end(), [&seen](const Disagreement& entry) {
    return entry.game == seen.game && entry.issue == seen.issue && entry.held == seen.held &&
           entry.heldText == seen.heldText && entry.other == seen.other && entry.otherText == seen.otherText;
  });
  if (kept) return false;
  add(gameSlot(seen.game).disagreements);
  // Takes the game's clocksMu while disagreementsMu_ is held. Code holding a clocksMu must
  // therefore not take disagreementsMu_, or the two could deadlock.
  markDay(seen.game, seen.issue, DrawMark::kDiffered, std::nullopt);
  disagreements_.push_back(std::move(seen));
  if (disagreements_.size() > kDisagreementsKept) disagreements_.pop_front();
  return true;
}

void Metrics::evidenceKept(int64_t game, int64_t issue, std::string_view source, std::string_view url,
                           std::string_view bodySha256) {
  add(evidenceRows_);
  // Built before the lock is taken, so the string copies do not hold up readers.
  EvidenceSummary kept{unixSecondsNow(),
                       game,
                       issue,
                       std::string(cutText(source, kErrorTextBytes)),
                       std::string(cutText(url, kErrorTextBytes)),
                       std::string(bodySha256)};
  MutexLock lock(evidenceMu_);
  evidence_.push_back(std::move(kept));
  if (evidence_.size() > kEvidenceShown) evidence_.pop_front();
}

std::vector<EvidenceSummary> Metrics::evidence() const {
  MutexLock lock(evidenceMu_);
  return {evidence_.rbegin(), evidence_.rend()};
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
    // Without a stored draw, lastSource is still 0 and would name the first source. The view
    // points into a label that is set only in the constructor, so it stays valid as long as the
    // registry.
    if (game.lastStoredAt != 0) game.lastSource = sources_[slot.lastSource.load(std::memory_order_relaxed)].label;
    game.lastReportedPending = slot.lastReportedPending.load(std::memory_order_relaxed);
    game.disagreements = load(slot.disagreements);
    game.unconfirmed = load(slot.unconfirmed);
    game.announceSeconds = slot.announceSeconds.read();
    game.storeSeconds = slot.storeSeconds.read();
    {
      // The three pending values are copied under one lock so that they describe the same draw.
      MutexLock lock(slot.clocksMu);
      game.pendingIssue = slot.pending.issue;
      game.pendingSince = slot.pending.sinceMicros / 1000000;
      game.pendingAnnounced = slot.pending.stopped;
    }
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
    source.fetchSeconds = slot.fetchSeconds.read();
    for (size_t k = 0; k < kParseOutcomes; ++k) source.parses[k] = load(slot.parses[k]);
    source.refused = load(slot.refused);
    source.redirectsRefused = load(slot.redirectsRefused);
    out.push_back(source);
  }
  return out;
}

std::vector<RecentError> Metrics::recentErrors(size_t source) const { return sources_[source].errors.newestFirst(); }

NoticeReading Metrics::notices() const {
  NoticeReading notices;
  for (size_t attempt = 0; attempt < 2; ++attempt)
    for (size_t delivery = 0; delivery < kNoticeOutcomes; ++delivery)
      notices.sent[attempt][delivery] = load(noticesSent_[attempt][delivery]);
  notices.requeued = load(noticesRequeued_);
  return notices;
}

CompanionReading Metrics::companion() const {
  return CompanionReading{companionAnswered_.load(std::memory_order_relaxed),
                          companionAnsweredAt_.load(std::memory_order_relaxed), load(companionFailures_),
                          companionErrors_.newestFirst()};
}

IngestLockReading Metrics::ingestLocks() const {
  return IngestLockReading{load(lockWaits_), load(lockErrors_), load(lockGiveUps_)};
}

bool isStale(const GameReading& game, int64_t now, int64_t startedAt, std::chrono::seconds staleAfter) {
  const int64_t since = game.lastStoredAt != 0 ? game.lastStoredAt : startedAt;
  // The comparison is strict: with 1800 s allowed and the last draw stored at 1000, the game is
  // stale from 2801 on.
  return now - since > staleAfter.count();
}

}  // namespace collector

// The metrics registry: what the collector did, counted where it happens,
// and read back for the metrics endpoint (prometheus_text.h) and the status
// page (status_page.h).
//
// Thread safety: every method may be called from any thread at any time.
//
// Cost. The label sets are fixed when the registry is made: the games and
// the source labels of the source table, each with an "other" slot for
// anything else, and the outcome enums below. Every number is a slot in
// arrays made once, and counting is one relaxed atomic add or store: no
// lock, no allocation, nothing that can fail or wait. The exceptions are
// the record of a source's recent error texts, kept under a small mutex of
// the source's own, and the record of results that differ between sources,
// kept under a mutex of the registry: each is written only when something
// went wrong, and each such event already costs a console line (the
// companion's error texts likewise). And each game's two draw clocks (when
// its pending draw was first reported, and when a source first showed it)
// with its day of draw marks, under a mutex of the game's own, touched once
// per status query, source run and announcement of the game; and the last
// evidence rows, under a mutex of the registry, once per stored draw.
//
// Consistency. Each number is atomic on its own and the numbers of one
// event are not written together: a reader may see, for a moment, a new
// draw number with the time of the draw before. Counters only grow.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "observe/process_stats.h"

namespace collector {

// How a status query of one game ended.
enum class StatusOutcome {
  kFetchError,   // the companion could not be reached
  kReadError,    // its reply broke off
  kDecodeError,  // its reply is not the expected JSON
  kDrawn,        // no draw pending: the last one has its result
  kCached,       // pending, but its result is in the cache
  kDispatched,   // pending: the game's sources were started
  kNoSources,    // pending, for a game without sources
};
inline constexpr size_t kStatusOutcomes = 7;

// How the page fetch of one source run ended.
enum class FetchOutcome {
  kOk,         // a reply below 400 and its whole body
  kHttpError,  // a reply of 400 or more
  kReadError,  // a reply whose body broke off
  kFailed,     // no reply after every attempt
};
inline constexpr size_t kFetchOutcomes = 4;

// What the parse of a fetched page gave.
enum class ParseOutcome {
  kFound,        // the expected draw, with numbers
  kBlank,        // the expected draw, without numbers yet
  kOtherDraw,    // another draw
  kNoMatch,      // nothing that reads as a draw
  kDecodeError,  // a page that is not in the source's form
};
inline constexpr size_t kParseOutcomes = 5;

enum class NoticeAttempt { kFirst, kRetry };

// How the companion took a notice.
enum class NoticeOutcome {
  kDelivered,    // a 2xx answer
  kUnknownDraw,  // 404 or 410: the companion does not know the draw; counts as delivered
  kFailed,       // no answer, or any other status: retried
};
inline constexpr size_t kNoticeOutcomes = 3;

// Upper bounds (seconds) of the fetch-duration histogram; one fetch may
// take three attempts of up to 120 s each.
inline constexpr std::array<double, 12> kFetchSecondsBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
// Upper bounds (seconds) of the histogram of a draw's time from its first
// pending report to its announcement: a tick or two when a source shows it
// at once, minutes while the sources have not published it.
inline constexpr std::array<double, 12> kAnnounceSecondsBounds = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1800, 3600};
// Upper bounds (seconds) of the histogram of a draw's time from the first
// source run that showed it to its row: the lock, the agreement's wait and
// the transaction.
inline constexpr std::array<double, 12> kStoreSecondsBounds = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                               1,    2.5,   5,    10,  30,   120};
inline constexpr size_t kHistogramBuckets = 13;  // every histogram's bounds, and one above them
static_assert(kFetchSecondsBounds.size() + 1 == kHistogramBuckets &&
              kAnnounceSecondsBounds.size() + 1 == kHistogramBuckets &&
              kStoreSecondsBounds.size() + 1 == kHistogramBuckets);

// A histogram as read at one moment: observations per bucket, not
// cumulative; the last bucket is above every bound.
struct HistogramReading {
  std::array<uint64_t, kHistogramBuckets> buckets{};
  double sum = 0;  // seconds
};

// The error texts kept per source, and the bytes kept of each.
inline constexpr size_t kRecentErrors = 5;
inline constexpr size_t kErrorTextBytes = 300;

struct RecentError {
  int64_t unixSeconds = 0;
  std::string text;
};

// The disagreements kept for the status page, and the bytes kept of each
// text.
inline constexpr size_t kDisagreementsKept = 20;

// The evidence rows kept, for the status page.
inline constexpr size_t kEvidenceShown = 10;
struct EvidenceSummary {
  int64_t unixSeconds = 0;  // when it was kept; set by the registry
  int64_t game = 0;
  int64_t issue = 0;
  std::string source;
  std::string url;
  std::string bodySha256;
};

// How a draw of the day went, as the status page draws it: the worst of
// what happened to it.
enum class DrawMark {
  kAnnounced,  // the companion took its notice within kLateAfter of its first pending report
  kLate,       // ... after kLateAfter
  kRefused,    // a source showed a text that cannot be its result
  kDiffered,   // two sources showed other numbers
};
inline constexpr int64_t kLateAfterSeconds = 120;
// The day of draws kept per game: a day, and at most this many (a draw
// every 30 s, the fastest any game is drawn, for a day).
inline constexpr int64_t kDaySeconds = 86400;
inline constexpr size_t kDayMarksKept = 2880;

struct DayMark {
  int64_t issue = 0;
  int64_t unixSeconds = 0;  // its first pending report, else when it was first marked
  DrawMark mark = DrawMark::kAnnounced;
  std::optional<double> announceSeconds;  // from its first pending report
};

// A draw whose numbers differ between two of its game's sources: the
// stored row (`held` empty) or the source that showed it first, and the
// other source.
struct Disagreement {
  int64_t unixSeconds = 0;  // when it was seen; set by the registry
  int64_t game = 0;
  int64_t issue = 0;
  std::string held;  // a source label; empty: the stored row
  std::string heldText;
  std::string other;  // the source label
  std::string otherText;
};

// What one game's slot holds, as read at one moment.
struct GameReading {
  int64_t game = 0;  // 0 for the "other" slot
  std::array<uint64_t, kStatusOutcomes> statusQueries{};
  uint64_t stored = 0;
  uint64_t storeFailures = 0;
  int64_t lastIssue = 0;             // 0: none stored since start-up
  int64_t lastStoredAt = 0;          // unix seconds; 0: none
  std::string_view lastSource;       // the label of the source that stored it
  int64_t lastReportedPending = 0;   // unix seconds; 0: never
  uint64_t disagreements = 0;        // draws whose sources differed
  uint64_t unconfirmed = 0;          // draws stored from one source after the wait
  HistogramReading announceSeconds;  // first pending report -> announced
  HistogramReading storeSeconds;     // first shown by a source -> stored
  int64_t pendingIssue = 0;          // the draw last reported pending; 0: none
  int64_t pendingSince = 0;          // unix seconds of its first report
  bool pendingAnnounced = false;     // its notice was taken since
};

// What one source's slot holds, as read at one moment.
struct SourceReading {
  std::string_view label;  // "other" for the last slot
  std::array<uint64_t, kFetchOutcomes> fetches{};
  HistogramReading fetchSeconds;
  std::array<uint64_t, kParseOutcomes> parses{};
  uint64_t refused = 0;  // found texts refused for their shape
  // Fetches that met a redirect they did not follow.
  uint64_t redirectsRefused = 0;
};

// The counts of the notices sent to the companion, as read at one moment.
struct NoticeReading {
  std::array<std::array<uint64_t, kNoticeOutcomes>, 2> sent{};  // [first, retry][NoticeOutcome]
  uint64_t requeued = 0;
};

// The counts of the ingest lock, as read at one moment.
struct IngestLockReading {
  uint64_t waits = 0;
  uint64_t errors = 0;
  uint64_t giveUps = 0;
};

// The companion as the status queries found it, as read at one moment.
struct CompanionReading {
  bool answered = false;            // the last status query got an HTTP answer
  int64_t lastAnswerAt = 0;         // unix seconds of the last answer; 0: none yet
  uint64_t failures = 0;            // status queries that got no answer
  std::vector<RecentError> errors;  // its last kRecentErrors errors, newest first
};

// The numbers that are not counted but read when the metrics are asked for.
struct PoolReading {
  size_t open = 0;
  size_t inUse = 0;
  uint64_t waits = 0;
  uint64_t timeouts = 0;
  size_t size = 0;  // the most connections the pool opens
};
struct Readings {
  std::string version;    // the build's, for build_info and the page's footer
  bool evidence = false;  // COLLECTOR_EVIDENCE=1
  int64_t now = 0;        // unix seconds
  std::chrono::seconds staleAfter{1800};
  PoolReading redis;
  PoolReading postgres;
  // Redis Sentinel: new connections that found the master at another
  // address than the connection before (0 without Sentinel).
  uint64_t redisMasterChanges = 0;
  // The PostgreSQL server the pool's last dial reached ("host:port", empty
  // before the first), and how often that server changed.
  std::string dbServer;
  uint64_t dbServerChanges = 0;
  size_t noticesWaiting = 0;
  std::optional<double> oldestNoticeSeconds;
  size_t liveTasks = 0;
  uint64_t consoleLinesDropped = 0;  // lines the console's reader did not take in time
  ProcessReading process;
};

class Metrics {
 public:
  // `games` and `sources` are the labelled slots; anything else counts in
  // the "other" slot of each.
  Metrics(std::vector<int64_t> games, std::vector<std::string> sources);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The slot of a source label, for the per-source calls below.
  size_t sourceSlot(std::string_view label) const;

  // Counts the query; any outcome but kFetchError means the companion
  // answered.
  void statusQuery(int64_t game, StatusOutcome outcome);
  void reportedPending(int64_t game, int64_t unixSeconds) { set(gameSlot(game).lastReportedPending, unixSeconds); }
  // The companion reports `game`'s draw `issue` pending: the first report
  // of a draw starts its clock to the announcement.
  void drawPending(int64_t game, int64_t issue);
  // A source run found `game`'s draw `issue`, in the game's form: the first
  // starts its clock to the store.
  void drawShown(int64_t game, int64_t issue);
  // `unixSeconds` is the row's time; the store's clock stops now.
  void drawStored(int64_t game, int64_t issue, size_t source, int64_t unixSeconds);
  // The companion took the notice of `game`'s draw `issue`: its clock from
  // the first pending report stops (once per draw).
  void announced(int64_t game, int64_t issue);
  void storeFailed(int64_t game) { add(gameSlot(game).storeFailures); }
  // Counts the disagreement for its game and keeps it (its texts cut to
  // kErrorTextBytes bytes), dropping the oldest beyond kDisagreementsKept.
  // One already kept (the same draw, sources and texts) is neither counted
  // nor kept again: false.
  bool resultsDiffered(Disagreement seen);
  void storedUnconfirmed(int64_t game) { add(gameSlot(game).unconfirmed); }
  // A source showed `game`'s draw `issue` in a text that cannot be a result.
  void drawRefused(int64_t game, int64_t issue) { markDay(game, issue, DrawMark::kRefused, std::nullopt); }
  // An evidence row was kept for `game`'s draw `issue`; the newest
  // kEvidenceShown are kept here too (the URL cut to kErrorTextBytes).
  void evidenceKept(int64_t game, int64_t issue, std::string_view source, std::string_view url,
                    std::string_view bodySha256);
  // Keeps the text of a status query that failed (its first kErrorTextBytes
  // bytes), dropping the oldest.
  void companionError(std::string_view text) { companionErrors_.add(text); }

  void fetched(size_t source, FetchOutcome outcome, std::chrono::nanoseconds took);
  void parsed(size_t source, ParseOutcome outcome) { add(sources_[source].parses[index(outcome)]); }
  void resultRefused(size_t source) { add(sources_[source].refused); }
  void redirectRefused(size_t source) { add(sources_[source].redirectsRefused); }
  // Keeps `text` (its first kErrorTextBytes bytes) among the source's
  // recent errors, dropping the oldest.
  void sourceError(size_t source, std::string_view text);

  void lockWaited() { add(lockWaits_); }
  void lockFailed() { add(lockErrors_); }
  void lockGaveUp() { add(lockGiveUps_); }
  void noticeSent(NoticeAttempt attempt, NoticeOutcome outcome) {
    add(noticesSent_[attempt == NoticeAttempt::kFirst ? 0 : 1][index(outcome)]);
  }
  void noticeRequeued() { add(noticesRequeued_); }

  // Reading, for the endpoint and the page.
  int64_t startedAt() const { return startedAt_; }             // unix seconds, when the registry was made
  std::vector<GameReading> games() const;                      // the labelled games, then "other"
  std::vector<SourceReading> sources() const;                  // the labelled sources, then "other"
  std::vector<RecentError> recentErrors(size_t source) const;  // newest first
  std::vector<Disagreement> disagreements() const;             // newest first
  std::vector<EvidenceSummary> evidence() const;               // newest first
  uint64_t evidenceRows() const { return load(evidenceRows_); }
  // `game`'s draws of the day before `now` (unix seconds), oldest first.
  std::vector<DayMark> day(int64_t game, int64_t now) const;
  NoticeReading notices() const;
  IngestLockReading ingestLocks() const;
  CompanionReading companion() const;

 private:
  using Counter = std::atomic<uint64_t>;
  struct HistogramSlot {
    std::array<Counter, kHistogramBuckets> buckets{};
    Counter microsSum{0};
    void observe(const std::array<double, kHistogramBuckets - 1>& bounds, int64_t micros);
    HistogramReading read() const;
  };
  // When a game's draw started a wait, and whether its end was counted.
  struct DrawClock {
    int64_t issue = 0;
    int64_t sinceMicros = 0;  // unix time
    bool stopped = false;
  };
  struct GameSlot {
    int64_t game = 0;
    std::array<Counter, kStatusOutcomes> statusQueries{};
    Counter stored{0};
    Counter storeFailures{0};
    std::atomic<int64_t> lastIssue{0};
    std::atomic<int64_t> lastStoredAt{0};
    std::atomic<size_t> lastSource{0};
    std::atomic<int64_t> lastReportedPending{0};
    Counter disagreements{0};
    Counter unconfirmed{0};
    HistogramSlot announceSeconds;
    HistogramSlot storeSeconds;
    mutable Mutex clocksMu;
    DrawClock pending GUARDED_BY(clocksMu);
    DrawClock shown GUARDED_BY(clocksMu);
    std::deque<DayMark> day GUARDED_BY(clocksMu);  // oldest first
  };
  struct ErrorEntry {
    int64_t unixSeconds = 0;
    size_t size = 0;
    std::array<char, kErrorTextBytes> text{};
  };
  // The last kRecentErrors texts of a source or of the companion.
  class ErrorRing {
   public:
    void add(std::string_view text) EXCLUDES(mu_);
    std::vector<RecentError> newestFirst() const EXCLUDES(mu_);

   private:
    mutable Mutex mu_;
    std::array<ErrorEntry, kRecentErrors> entries_ GUARDED_BY(mu_){};
    size_t count_ GUARDED_BY(mu_) = 0;  // ever recorded
  };
  struct SourceSlot {
    std::string label;
    std::array<Counter, kFetchOutcomes> fetches{};
    HistogramSlot fetchSeconds;
    std::array<Counter, kParseOutcomes> parses{};
    Counter refused{0};
    Counter redirectsRefused{0};
    ErrorRing errors;
  };

  static void add(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
  static uint64_t load(const Counter& counter) { return counter.load(std::memory_order_relaxed); }
  static void set(std::atomic<int64_t>& gauge, int64_t value) { gauge.store(value, std::memory_order_relaxed); }
  template <class Enum>
  static size_t index(Enum value) {
    return static_cast<size_t>(value);
  }
  GameSlot& gameSlot(int64_t game);
  const GameSlot& gameSlot(int64_t game) const;
  // Records `mark` for `game`'s draw `issue` in the day, keeping the worst
  // mark and the first announcement time; drops what is older than a day.
  void markDay(int64_t game, int64_t issue, DrawMark mark, std::optional<double> announceSeconds);
  static void markDayLocked(GameSlot& slot, int64_t issue, DrawMark mark, std::optional<double> announceSeconds,
                            int64_t now) REQUIRES(slot.clocksMu);

  const int64_t startedAt_;
  const size_t gameCount_;  // labelled games; slot gameCount_ is "other"
  std::unique_ptr<GameSlot[]> games_;
  const size_t sourceCount_;  // labelled sources; slot sourceCount_ is "other"
  std::unique_ptr<SourceSlot[]> sources_;
  Counter lockWaits_{0};
  Counter lockErrors_{0};
  Counter lockGiveUps_{0};
  Counter noticesSent_[2][kNoticeOutcomes] = {};  // [first, retry][NoticeOutcome]
  Counter noticesRequeued_{0};
  std::atomic<bool> companionAnswered_{false};
  std::atomic<int64_t> companionAnsweredAt_{0};
  Counter companionFailures_{0};
  ErrorRing companionErrors_;
  Counter evidenceRows_{0};
  mutable Mutex evidenceMu_;
  std::deque<EvidenceSummary> evidence_ GUARDED_BY(evidenceMu_);  // oldest first
  mutable Mutex disagreementsMu_;
  std::deque<Disagreement> disagreements_ GUARDED_BY(disagreementsMu_);  // oldest first
};

// Whether a game counts as stale at `now`: no draw stored for `staleAfter`,
// counted from its last stored draw or, before the first, from start-up.
bool isStale(const GameReading& game, int64_t now, int64_t startedAt, std::chrono::seconds staleAfter);

}  // namespace collector

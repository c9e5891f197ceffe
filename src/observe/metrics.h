// The metrics registry: what the collector did, counted where it happens,
// and read back for the metrics endpoint (prometheus_text.h) and the status
// page (status_page.h).
//
// Cost. The label sets are fixed when the registry is made: the games and
// the source labels of the source table, each with an "other" slot for
// anything else, and the outcome enums below. Every number is a slot in
// arrays made once, and counting is one relaxed atomic add or store: no
// lock, no allocation, nothing that can fail or wait. The one exception is
// the record of a source's recent error texts, kept under a small mutex of
// the source's own, and the record of results that differ between sources,
// kept under a mutex of the registry: each is written only when something
// went wrong, and each such event already costs a console line.
//
// Consistency. Each number is atomic on its own and the numbers of one
// event are not written together: a reader may see, for a moment, a new
// draw number with the time of the draw before. Counters only grow.
//
// Thread safety: every method may be called from any thread at any time.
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
  int64_t lastIssue = 0;            // 0: none stored since start-up
  int64_t lastStoredAt = 0;         // unix seconds; 0: none
  std::string_view lastSource;      // the label of the source that stored it
  int64_t lastReportedPending = 0;  // unix seconds; 0: never
  uint64_t disagreements = 0;       // draws whose sources differed
  uint64_t unconfirmed = 0;         // draws stored from one source after the wait
};

// What one source's slot holds, as read at one moment.
struct SourceReading {
  std::string_view label;  // "other" for the last slot
  std::array<uint64_t, kFetchOutcomes> fetches{};
  // Fetches per bucket, not cumulative; the last bucket is above every bound.
  std::array<uint64_t, kFetchSecondsBounds.size() + 1> fetchBuckets{};
  double fetchSecondsSum = 0;
  std::array<uint64_t, kParseOutcomes> parses{};
  uint64_t refused = 0;  // found texts refused for their shape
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

// The numbers that are not counted but read when the metrics are asked for.
struct PoolReading {
  size_t open = 0;
  size_t inUse = 0;
  uint64_t waits = 0;
  uint64_t timeouts = 0;
};
struct Readings {
  int64_t now = 0;  // unix seconds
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

  void statusQuery(int64_t game, StatusOutcome outcome) { add(gameSlot(game).statusQueries[index(outcome)]); }
  void reportedPending(int64_t game, int64_t unixSeconds) { set(gameSlot(game).lastReportedPending, unixSeconds); }
  void drawStored(int64_t game, int64_t issue, size_t source, int64_t unixSeconds);
  void storeFailed(int64_t game) { add(gameSlot(game).storeFailures); }
  // Counts the disagreement for its game and keeps it (its texts cut to
  // kErrorTextBytes bytes), dropping the oldest beyond kDisagreementsKept.
  // One already kept (the same draw, sources and texts) is neither counted
  // nor kept again: false.
  bool resultsDiffered(Disagreement seen);
  void storedUnconfirmed(int64_t game) { add(gameSlot(game).unconfirmed); }

  void fetched(size_t source, FetchOutcome outcome, std::chrono::nanoseconds took);
  void parsed(size_t source, ParseOutcome outcome) { add(sources_[source].parses[index(outcome)]); }
  void resultRefused(size_t source) { add(sources_[source].refused); }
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
  NoticeReading notices() const;
  IngestLockReading ingestLocks() const;

 private:
  using Counter = std::atomic<uint64_t>;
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
  };
  struct ErrorEntry {
    int64_t unixSeconds = 0;
    size_t size = 0;
    std::array<char, kErrorTextBytes> text{};
  };
  struct SourceSlot {
    std::string label;
    std::array<Counter, kFetchOutcomes> fetches{};
    std::array<Counter, kFetchSecondsBounds.size() + 1> fetchBuckets{};
    Counter fetchMicrosSum{0};
    std::array<Counter, kParseOutcomes> parses{};
    Counter refused{0};
    mutable Mutex errorsMu;
    std::array<ErrorEntry, kRecentErrors> errors GUARDED_BY(errorsMu){};  // a ring
    size_t errorCount GUARDED_BY(errorsMu) = 0;                           // ever recorded
  };

  static void add(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
  static uint64_t load(const Counter& counter) { return counter.load(std::memory_order_relaxed); }
  static void set(std::atomic<int64_t>& gauge, int64_t value) { gauge.store(value, std::memory_order_relaxed); }
  template <class Enum>
  static size_t index(Enum value) {
    return static_cast<size_t>(value);
  }
  GameSlot& gameSlot(int64_t game);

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
  mutable Mutex disagreementsMu_;
  std::deque<Disagreement> disagreements_ GUARDED_BY(disagreementsMu_);  // oldest first
};

// Whether a game counts as stale at `now`: no draw stored for `staleAfter`,
// counted from its last stored draw or, before the first, from start-up.
bool isStale(const GameReading& game, int64_t now, int64_t startedAt, std::chrono::seconds staleAfter);

}  // namespace collector

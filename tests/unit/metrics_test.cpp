// The metrics registry and its exposition text: each event lands in its
// game's or source's slot (or "other"), the histogram and the error ring
// keep what they promise, and counting from many threads loses nothing.
#include "observe/metrics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/init.h"
#include "base/clock.h"
#include "sources/source_table.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

Metrics registry() { return Metrics({1, 4, 7, 9}, {"cqssc_portal", "tjssc_stats"}); }

// The value of the sample written exactly as `series` (name and labels),
// or nullopt when the text has no such line.
std::optional<std::string> sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return std::nullopt;
}

TEST(Metrics, EventsLandInTheirSlots) {
  Metrics metrics = registry();
  const size_t tjssc = metrics.sourceSlot("tjssc_stats");
  const size_t unknown = metrics.sourceSlot("no_such_source");
  metrics.statusQuery(4, StatusOutcome::kDispatched);
  metrics.statusQuery(4, StatusOutcome::kDispatched);
  metrics.statusQuery(1, StatusOutcome::kFetchError);
  metrics.statusQuery(3, StatusOutcome::kDrawn);  // not a game of the table
  metrics.drawStored(4, 170807050, tjssc, 1502041770);
  metrics.storeFailed(9);
  metrics.fetched(tjssc, FetchOutcome::kOk, 30ms);
  metrics.fetched(unknown, FetchOutcome::kFailed, 2s);
  metrics.parsed(tjssc, ParseOutcome::kOtherDraw);
  metrics.lockWaited();
  metrics.lockGaveUp();
  metrics.noticeSent(NoticeAttempt::kFirst, false);
  metrics.noticeSent(NoticeAttempt::kRetry, true);
  metrics.noticeRequeued();
  const std::string text = metrics.exposition(Readings{});

  const struct {
    const char* series;
    const char* value;
  } cases[] = {
      {R"(draw_collector_status_queries_total{game="4",outcome="dispatched"})", "2"},
      {R"(draw_collector_status_queries_total{game="1",outcome="fetch_error"})", "1"},
      {R"(draw_collector_status_queries_total{game="1",outcome="dispatched"})", "0"},
      {R"(draw_collector_status_queries_total{game="other",outcome="drawn"})", "1"},
      {R"(draw_collector_draws_stored_total{game="4"})", "1"},
      {R"(draw_collector_last_draw_number{game="4"})", "170807050"},
      {R"(draw_collector_last_draw_timestamp_seconds{game="4"})", "1502041770"},
      {R"(draw_collector_last_draw_number{game="7"})", "0"},
      {R"(draw_collector_store_failures_total{game="9"})", "1"},
      {R"(draw_collector_source_fetches_total{source="tjssc_stats",outcome="ok"})", "1"},
      {R"(draw_collector_source_fetches_total{source="other",outcome="failed"})", "1"},
      {R"(draw_collector_source_fetches_total{source="cqssc_portal",outcome="ok"})", "0"},
      {R"(draw_collector_source_parses_total{source="tjssc_stats",outcome="other_draw"})", "1"},
      {R"(draw_collector_ingest_lock_waits_total)", "1"},
      {R"(draw_collector_ingest_lock_errors_total)", "0"},
      {R"(draw_collector_ingest_lock_give_ups_total)", "1"},
      {R"(draw_collector_notices_sent_total{attempt="first",outcome="failed"})", "1"},
      {R"(draw_collector_notices_sent_total{attempt="retry",outcome="delivered"})", "1"},
      {R"(draw_collector_notices_sent_total{attempt="first",outcome="delivered"})", "0"},
      {R"(draw_collector_notices_requeued_total)", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.value) << c.series << "\n" << text;

  const std::vector<GameReading> games = metrics.games();
  ASSERT_EQ(games.size(), 5u);
  EXPECT_EQ(games[1].game, 4);
  EXPECT_EQ(games[1].lastSource, "tjssc_stats");
  EXPECT_EQ(games[4].game, 0);  // "other"
}

TEST(Metrics, EveryFamilyHasHelpAndTypeFirst) {
  const std::string text = registry().exposition(Readings{});
  std::istringstream lines(text);
  std::string family;  // the family whose HELP and TYPE came last
  std::string previous;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ")) {
      family = line.substr(7, line.find(' ', 7) - 7);
    } else if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(previous.starts_with("# HELP " + family + " ")) << line;
    } else {
      EXPECT_TRUE(line.starts_with(family)) << line << " after the family " << family;
      EXPECT_TRUE(line.starts_with("draw_collector_") || line.starts_with("process_")) << line;
    }
    previous = line;
  }
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}

TEST(Metrics, FetchDurationsFillCumulativeBuckets) {
  Metrics metrics = registry();
  const size_t portal = metrics.sourceSlot("cqssc_portal");
  for (auto took : {std::chrono::nanoseconds(40ms), std::chrono::nanoseconds(50ms), std::chrono::nanoseconds(700ms),
                    std::chrono::nanoseconds(400s)})
    metrics.fetched(portal, FetchOutcome::kOk, took);
  const std::string text = metrics.exposition(Readings{});
  const std::string name = "draw_collector_source_fetch_duration_seconds";
  const struct {
    std::string series;
    const char* value;
  } cases[] = {
      {name + R"(_bucket{source="cqssc_portal",le="0.05"})", "2"},  // a bound holds what equals it
      {name + R"(_bucket{source="cqssc_portal",le="0.5"})", "2"},
      {name + R"(_bucket{source="cqssc_portal",le="1"})", "3"},
      {name + R"(_bucket{source="cqssc_portal",le="300"})", "3"},
      {name + R"(_bucket{source="cqssc_portal",le="+Inf"})", "4"},
      {name + R"(_count{source="cqssc_portal"})", "4"},
      {name + R"(_sum{source="cqssc_portal"})", "400.79"},
      {name + R"(_count{source="tjssc_stats"})", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.value) << c.series;
}

TEST(Metrics, RecentErrorsKeepTheNewestFiveCutAtACharacter) {
  Metrics metrics = registry();
  const size_t portal = metrics.sourceSlot("cqssc_portal");
  EXPECT_TRUE(metrics.recentErrors(portal).empty());
  for (int i = 1; i <= 7; ++i) metrics.sourceError(portal, "error " + std::to_string(i));
  std::vector<RecentError> errors = metrics.recentErrors(portal);
  ASSERT_EQ(errors.size(), kRecentErrors);
  EXPECT_EQ(errors.front().text, "error 7");
  EXPECT_EQ(errors.back().text, "error 3");
  EXPECT_NEAR(static_cast<double>(errors.front().unixSeconds), unixNanosNow() / 1e9, 5);

  // Three-byte characters across the cut: the one the cut would split goes.
  std::string wide = std::string(kErrorTextBytes - 1, 'x') + "\xE4\xB8\xAD\xE4\xB8\xAD";
  metrics.sourceError(portal, wide);
  EXPECT_EQ(metrics.recentErrors(portal).front().text, std::string(kErrorTextBytes - 1, 'x'));
  EXPECT_TRUE(metrics.recentErrors(metrics.sourceSlot("tjssc_stats")).empty());
}

TEST(Metrics, StaleCountsFromTheLastDrawOrFromStartUp) {
  const int64_t start = 1000000;
  const struct {
    const char* name;
    int64_t lastStoredAt;
    int64_t now;
    bool stale;
  } cases[] = {
      {"draw 10 min ago", start + 3600, start + 4200, false},
      {"draw exactly 30 min ago", start + 3600, start + 3600 + 1800, false},
      {"draw 31 min ago", start + 3600, start + 3600 + 1860, true},
      {"none yet, up 10 min", 0, start + 600, false},
      {"none yet, up 1 h", 0, start + 3600, true},
  };
  for (const auto& c : cases) {
    GameReading game;
    game.lastStoredAt = c.lastStoredAt;
    EXPECT_EQ(isStale(game, c.now, start, 1800s), c.stale) << c.name;
  }
}

TEST(Metrics, ReadingsAppearAsGaugesAndProcessMetrics) {
  Metrics metrics = registry();
  metrics.reportedPending(7, 1000);
  Readings readings;
  readings.now = 1042;
  readings.redis = PoolReading{3, 1, 5, 2};
  readings.postgres = PoolReading{20, 20, 9, 4};
  readings.noticesWaiting = 2;
  readings.oldestNoticeSeconds = 12.5;
  readings.liveTasks = 6;
  readings.process = readProcess();
  const std::string text = metrics.exposition(readings);
  const struct {
    const char* series;
    const char* value;
  } cases[] = {
      {R"(draw_collector_pending_report_age_seconds{game="7"})", "42"},
      {R"(draw_collector_pool_connections_open{pool="redis"})", "3"},
      {R"(draw_collector_pool_connections_in_use{pool="redis"})", "1"},
      {R"(draw_collector_pool_waits_total{pool="postgresql"})", "9"},
      {R"(draw_collector_pool_timeouts_total{pool="postgresql"})", "4"},
      {R"(draw_collector_notice_queue_depth)", "2"},
      {R"(draw_collector_notice_queue_oldest_age_seconds)", "12.5"},
      {R"(draw_collector_tasks)", "6"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.value) << c.series;
  // Never reported pending: no sample rather than a made-up age.
  EXPECT_FALSE(sample(text, R"(draw_collector_pending_report_age_seconds{game="1"})"));

  EXPECT_GT(readings.process.residentBytes, 1u << 20);
  EXPECT_GE(readings.process.threads, 1u);
  EXPECT_GE(readings.process.openFds, 3u);
  EXPECT_NEAR(readings.process.startTimeSeconds, unixNanosNow() / 1e9, 3600);
  EXPECT_EQ(sample(text, "draw_collector_threads"), std::to_string(readings.process.threads));
  EXPECT_TRUE(sample(text, "process_resident_memory_bytes"));
  EXPECT_TRUE(sample(text, "process_cpu_seconds_total"));
}

// The slots of the daemon's registry come from the source table.
TEST(Metrics, TheDaemonsRegistryHasASlotPerGameAndSource) {
  std::unique_ptr<Metrics> metrics = metricsFor(sourceTable());
  std::vector<int64_t> games;
  for (const GameReading& game : metrics->games()) games.push_back(game.game);
  EXPECT_EQ(games, (std::vector<int64_t>{1, 4, 7, 9, 0}));
  for (const Source& source : sourceTable())
    EXPECT_EQ(metrics->sources()[metrics->sourceSlot(source.label)].label, source.label);
  EXPECT_EQ(metrics->sources().size(), sourceTable().size() + 1);
}

// Many tasks count at once (ThreadSanitizer watches): no count is lost.
TEST(Metrics, ConcurrentCountingLosesNothing) {
  Metrics metrics = registry();
  const size_t portal = metrics.sourceSlot("cqssc_portal");
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        metrics.statusQuery(1, StatusOutcome::kDispatched);
        metrics.fetched(portal, FetchOutcome::kOk, 1ms);
        if (i % 1000 == 0) metrics.sourceError(portal, "thread " + std::to_string(t));
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) (void)metrics.exposition(Readings{});
  });
  for (std::thread& thread : threads) thread.join();
  reader.join();
  EXPECT_EQ(metrics.games()[0].statusQueries[static_cast<size_t>(StatusOutcome::kDispatched)],
            uint64_t{kThreads * kEach});
  EXPECT_EQ(metrics.sources()[portal].fetches[0], uint64_t{kThreads * kEach});
  EXPECT_EQ(metrics.recentErrors(portal).size(), kRecentErrors);
}

}  // namespace
}  // namespace collector

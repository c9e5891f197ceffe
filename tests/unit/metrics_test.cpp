// The metrics registry: each event lands in its game's or source's slot
// (or "other"), the error ring keeps what it promises, and counting from
// many threads loses nothing. Its text for Prometheus is tested in
// prometheus_text_test.cpp.
#include "observe/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/init.h"
#include "base/clock.h"
#include "sources/source_table.h"
#include "support/status_example.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

// Most cases start from a fresh registry of four games and two sources, feed it events and compare
// the readings it hands back. Game readings come in the order listed here with "other" last, so
// games 1, 4, 7 and 9 are read at indexes 0 to 3 and "other" at 4. Game events carry the game
// number itself, while source events carry a slot that sourceSlot must first look up from the
// label. The stale check works on a bare reading, and the daemon check builds its registry from
// the source table.
Metrics registry() { return Metrics({1, 4, 7, 9}, {"cqssc_portal", "tjssc_stats"}); }

TEST(Metrics, EventsLandInTheirSlots) {
  Metrics metrics = registry();
  testing::countExampleEvents(metrics);
  const size_t tjssc = metrics.sourceSlot("tjssc_stats");
  // An unlisted label still has to give an index that is valid in sources(), because the table
  // below uses it unchecked.
  const size_t unknown = metrics.sourceSlot("no_such_source");
  const std::vector<GameReading> games = metrics.games();
  const std::vector<SourceReading> sources = metrics.sources();
  const NoticeReading notices = metrics.notices();
  const IngestLockReading locks = metrics.ingestLocks();
  const auto status = [](StatusOutcome outcome) { return static_cast<size_t>(outcome); };
  const auto fetch = [](FetchOutcome outcome) { return static_cast<size_t>(outcome); };
  const auto parse = [](ParseOutcome outcome) { return static_cast<size_t>(outcome); };

  // These sizes are asserted, not just expected: the table below indexes up to games[4], which
  // would run past the end of a shorter vector.
  ASSERT_EQ(games.size(), 5u);  // the four games, then "other"
  ASSERT_EQ(sources.size(), 3u);
  // The wanted counts mirror countExampleEvents, so a change there has to be matched here. Rows
  // wanting 0 catch an event counted in a neighbouring slot: game 1 has one fetch error but no
  // dispatch. In notices.sent the first index is 0 for a first try and 1 for a retry, the second
  // is 0 delivered, 1 unknown draw, 2 failed.
  const struct {
    const char* what;
    uint64_t got;
    uint64_t want;
  } cases[] = {
      {"game 4 dispatched", games[1].statusQueries[status(StatusOutcome::kDispatched)], 2},
      {"game 1 fetch error", games[0].statusQueries[status(StatusOutcome::kFetchError)], 1},
      {"game 1 dispatched", games[0].statusQueries[status(StatusOutcome::kDispatched)], 0},
      {"other game drawn", games[4].statusQueries[status(StatusOutcome::kDrawn)], 1},
      {"game 4 stored", games[1].stored, 1},
      {"game 4 last draw", static_cast<uint64_t>(games[1].lastIssue), 170807050},
      {"game 4 stored at", static_cast<uint64_t>(games[1].lastStoredAt), 1502041770},
      {"game 7 last draw", static_cast<uint64_t>(games[2].lastIssue), 0},
      {"game 9 store failures", games[3].storeFailures, 1},
      {"tjssc_stats ok", sources[tjssc].fetches[fetch(FetchOutcome::kOk)], 1},
      {"other failed", sources[unknown].fetches[fetch(FetchOutcome::kFailed)], 1},
      {"cqssc_portal ok", sources[0].fetches[fetch(FetchOutcome::kOk)], 0},
      {"tjssc_stats other draw", sources[tjssc].parses[parse(ParseOutcome::kOtherDraw)], 1},
      {"lock waits", locks.waits, 1},
      {"lock errors", locks.errors, 0},
      {"lock give-ups", locks.giveUps, 1},
      {"first, failed", notices.sent[0][2], 1},
      {"first, unknown draw", notices.sent[0][1], 0},
      {"retry, delivered", notices.sent[1][0], 1},
      {"first, delivered", notices.sent[0][0], 0},
      {"requeued", notices.requeued, 1},
      {"tjssc_stats refused", sources[tjssc].refused, 1},
      {"cqssc_portal refused", sources[0].refused, 0},
      {"game 1 disagreements", games[0].disagreements, 1},
      {"game 4 disagreements", games[1].disagreements, 0},
      {"game 1 unconfirmed", games[0].unconfirmed, 1},
      {"game 4 unconfirmed", games[1].unconfirmed, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  EXPECT_EQ(sources[unknown].label, "other");
  EXPECT_EQ(games[1].game, 4);
  EXPECT_EQ(games[1].lastSource, "tjssc_stats");
  EXPECT_EQ(games[0].lastSource, "");  // nothing stored: no source named
  EXPECT_EQ(games[4].game, 0);         // "other"
  const std::vector<Disagreement> seen = metrics.disagreements();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].issue, 170807050);
  EXPECT_EQ(seen[0].held, "");
  EXPECT_EQ(seen[0].other, "cqssc_official");
  EXPECT_EQ(seen[0].otherText, "0 3 9 1 8");
}

// The disagreements kept are the newest, their texts cut like error texts.
TEST(Metrics, DisagreementsKeepTheNewestCutAtACharacter) {
  Metrics metrics = registry();
  // Three more than are kept, so issues 1 to 3 are pushed out and 4 is the oldest left.
  for (int64_t issue = 1; issue <= static_cast<int64_t>(kDisagreementsKept) + 3; ++issue) {
    Disagreement seen;
    seen.game = 1;
    seen.issue = issue;
    // The three bytes are one UTF-8 character starting at the last byte that fits. Cutting by
    // bytes alone would leave a broken character, so the whole of it goes and only the letters
    // remain.
    seen.heldText = std::string(kErrorTextBytes - 1, 'a') + "\xE4\xB8\xAD";
    seen.otherText = "0 3 9 1 8";
    metrics.resultsDiffered(seen);
  }
  const std::vector<Disagreement> kept = metrics.disagreements();
  ASSERT_EQ(kept.size(), kDisagreementsKept);
  EXPECT_EQ(kept.front().issue, static_cast<int64_t>(kDisagreementsKept) + 3);
  EXPECT_EQ(kept.back().issue, 4);
  EXPECT_EQ(kept.front().heldText, std::string(kErrorTextBytes - 1, 'a'));
  EXPECT_EQ(kept.front().otherText, "0 3 9 1 8");
  // The counter is separate from the kept list and still includes the three that were pushed out.
  EXPECT_EQ(metrics.games().front().disagreements, kDisagreementsKept + 3);
}

// Of seven errors the ring keeps 7, 6, 5, 4 and 3, read newest first.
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
  // Each source has its own ring, so the portal's errors leave this one empty.
  EXPECT_TRUE(metrics.recentErrors(metrics.sourceSlot("tjssc_stats")).empty());
}

// The limit itself is not yet stale: 1800 s passes, 1860 s does not. A lastStoredAt of 0 means no
// draw yet, and the wait then counts from start. Taken as a real time, 0 would make the "up 10
// min" row 1,000,600 s old and stale at once.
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

// The slots of the daemon's registry come from the source table.
TEST(Metrics, TheDaemonsRegistryHasASlotPerGameAndSource) {
  std::unique_ptr<Metrics> metrics = metricsFor(sourceTable());
  std::vector<int64_t> games;
  for (const GameReading& game : metrics->games()) games.push_back(game.game);
  // The closing 0 is the "other" entry, and the comparison checks the order too.
  EXPECT_EQ(games, (std::vector<int64_t>{1, 4, 7, 9, 0}));
  // Going from label to slot and back shows that no source falls into "other", which would answer
  // with its own label instead.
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
    // The thread number is captured by value because the loop changes t while the thread runs. The
    // rest is by reference, which holds because the threads are joined before the registry goes
    // out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        metrics.statusQuery(1, StatusOutcome::kDispatched);
        metrics.fetched(portal, FetchOutcome::kOk, 1ms);
        // Twenty errors a thread, 160 in all, so the ring of five wraps many times while others
        // write to it.
        if (i % 1000 == 0) metrics.sourceError(portal, "thread " + std::to_string(t));
      }
    });
  }
  // The readings are thrown away: this thread is here to read while the counts are being written.
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      (void)metrics.games();
      (void)metrics.sources();
      (void)metrics.notices();
      (void)metrics.recentErrors(portal);
    }
  });
  // The totals are exact only once every writer has finished, here 8 x 20000 = 160000 for each
  // counter.
  for (std::thread& thread : threads) thread.join();
  reader.join();
  EXPECT_EQ(metrics.games()[0].statusQueries[static_cast<size_t>(StatusOutcome::kDispatched)],
            uint64_t{kThreads * kEach});
  EXPECT_EQ(metrics.sources()[portal].fetches[0], uint64_t{kThreads * kEach});
  EXPECT_EQ(metrics.recentErrors(portal).size(), kRecentErrors);
}

}  // namespace
}  // namespace collector

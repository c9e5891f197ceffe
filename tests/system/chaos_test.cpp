// Chaos: two shipped collectors against Redis under Sentinel (a master, a
// replica, three sentinels), PostgreSQL as a primary with a synchronous
// streaming standby, and the sandbox, while a seeded schedule kills
// collectors, stops the Redis master and the PostgreSQL primary (immediate
// stop) for a while, fails either engine over (SENTINEL FAILOVER; the
// primary cut off from its standby for longer than a COMMIT's deadline,
// then the standby promoted, the old primary stopped at once and made the
// new one's standby), makes the companion's notice endpoint drop,
// refuse (503, 429, 401) or hang, makes sources hang, and makes one of
// game 1's sources show wrong digits or a text that is no result. After
// the schedule every fault is restored, the sandbox stops drawing, and the
// collectors get a quiet spell to catch up. Then every draw the sandbox
// made must have exactly one row with its numbers, and the companion must
// have heard of every stored draw at least once; every row seen on an old
// primary just before a promotion must be on the new one; the collectors'
// sessions on a server must stay within their pools; no collector may
// have died but by an injected kill.
//
// The world does not wait: the sources move on to the next draw on their
// own clock, whether or not the companion was told, and the companion
// keeps reporting a game's oldest draw without a notice as pending until
// the notice arrives (120 s at most; a draw still without a notice then
// counts as skipped, a failure). So a notice lost with a killed collector
// leaves a game stuck on a draw that no source shows any more, unless the
// collector delivers it from its state folder or the repair finds it from
// the status. Kills land anywhere, in every form of the run, including
// during a hanging first notice attempt. The only sources of games 4 and 9
// show just the current draw, so those games draw every 20 to 30 s: a draw
// that passed while every way to it was down could not be collected by
// anyone.
//
// It runs in the plain build only, unless asked for (CHAOS_RUN,
// CHAOS_MINUTES or CHAOS_SEED set; scripts/chaos.sh): the kill and restart
// paths also run under both sanitizers in RestartKeepsNotices below, and
// the whole of CI must stay within its time. CHAOS_MINUTES sets
// the length of the schedule (default 2, the CI form), CHAOS_SEED
// replays a schedule, CHAOS_AGREE=1 runs the collectors with
// COLLECTOR_GAME1_AGREE=1. The one line starting "chaos:" on standard output
// holds the figures of the run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/pg_conn.h"
#include "collect/models.h"
#include "sandbox.h"
#include "sources/result_shape.h"
#include "support/collector_process.h"
#include "support/environment.h"
#include "support/pg_server.h"
#include "support/redis_sentinel_group.h"
#include "support/redis_server.h"
#include "support/tcp_relay.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sandbox::Draw;
using sandbox::Sandbox;
using std::chrono::milliseconds;
using testing::CollectorProcess;

// The CI form: two minutes of faults, at least 100 draws and 15 kills, the
// whole test within four minutes.
constexpr double kCiMinutes = 2.0;
constexpr milliseconds kCiLength = 120s;
constexpr size_t kLeastDraws = 100;
// With the agreement on, game 1 draws slowly too (see currentOnlyGames):
// game 7 alone draws fast.
constexpr size_t kLeastDrawsAgreeing = 60;
constexpr int kLeastKills = 15;
// Long enough for a stored but unannounced draw to be found again (the
// companion has reported it pending for 15 s, its row is more than 15 s
// old) and its notice retried; ends as soon as every invariant holds.
constexpr milliseconds kLongestDrain = 100s;
// The sandbox: a draw every 1 to 2.5 s per game (games 4 and 9: 20 to 30 s),
// shown 0.5 s later; a draw kept pending at most 120 s for its notice; a
// hanging peer keeps a request 3 s.
constexpr milliseconds kShortestInterval = 1000ms;
constexpr milliseconds kLongestInterval = 2500ms;
constexpr milliseconds kCurrentOnlyShortest = 20s;
constexpr milliseconds kCurrentOnlyLongest = 30s;
constexpr milliseconds kPublicationDelay = 500ms;
constexpr milliseconds kPendingBound = 120s;
// With the agreement on: longer than any misstatement (7 s at most), so a
// source alone is stored only with the digits it kept through a wait.
constexpr const char* kAgreeWaitS = "15";
constexpr milliseconds kHangFor = 3s;
constexpr const char* kPollIntervalMs = "1000";
constexpr const char* kDbPassword = "chaos-pw";
constexpr const char* kSourceLabels[] = {"cqssc_official", "cqssc_portal", "tjssc_stats", "xzssc_official",
                                         "pk10_official"};
constexpr size_t kCollectors = 2;
// A PostgreSQL failover starts with the primary cut off from its
// synchronous standby for longer than a COMMIT's deadline (3 s).
constexpr milliseconds kShortestPartition = 5s;
constexpr milliseconds kLongestPartition = 8s;
// The daemon's pool: a collector's sessions on a server stay within it.
const size_t kPoolSize = PgOptions{}.poolSize;
constexpr milliseconds kSessionSampleEvery = 1s;
constexpr size_t kTailLines = 40;

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

std::string fixed1(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// ---------------------------------------------------------------------------
// The schedule of faults

enum class Trouble { kKill, kRedis, kPostgres, kRedisFailover, kPgFailover, kNotice, kSourceHang, kMisstate };

// The ways one of game 1's sources misstates its newest draw.
struct SourceMisstatement {
  const char* label;
  sandbox::Misstatement how;
  const char* name;
};
constexpr SourceMisstatement kMisstatements[] = {
    {"cqssc_portal", sandbox::Misstatement::kWrongDigits, "shows wrong digits"},
    {"cqssc_portal", sandbox::Misstatement::kPlaceholder, "shows -,-,-,-,-"},
    {"cqssc_official", sandbox::Misstatement::kWrongDigits, "shows wrong digits"},
    {"cqssc_official", sandbox::Misstatement::kPlaceholder, "drops a digit"},
};

// The ways the notice endpoint misbehaves, as the schedule names them.
struct NoticeTrouble {
  sandbox::Fault fault;
  const char* name;
};
constexpr NoticeTrouble kNoticeTroubles[] = {
    {sandbox::Fault::kDrop, "drops"},
    {sandbox::Fault::kUnavailable, "answers 503"},
    {sandbox::Fault::kHang, "hangs"},
    {sandbox::Fault::kTooMany, "answers 429"},
    {sandbox::Fault::kUnauthorized, "answers 401"},
};

// One fault of the schedule: it starts `at` after the schedule's start and
// lasts `span` (for a kill: until the restart).
struct Event {
  milliseconds at;
  Trouble what;
  int which;  // the collector, or an index into kNoticeTroubles, kSourceLabels or kMisstatements
  milliseconds span;
};

std::string describe(const Event& event) {
  switch (event.what) {
    case Trouble::kKill:
      return "SIGKILL collector " + std::to_string(event.which) + ", restart after " + fixed1(seconds(event.span)) +
             " s";
    case Trouble::kRedis:
      return "Redis master stopped for " + fixed1(seconds(event.span)) + " s";
    case Trouble::kPostgres:
      return "PostgreSQL primary immediate stop for " + fixed1(seconds(event.span)) + " s";
    case Trouble::kRedisFailover:
      return "Redis failover (SENTINEL FAILOVER)";
    case Trouble::kPgFailover:
      return "PostgreSQL failover: the primary cut off from its standby for " + fixed1(seconds(event.span)) +
             " s, then the standby promoted, the old primary stopped at once";
    case Trouble::kNotice:
      return std::string("notice endpoint ") + kNoticeTroubles[event.which].name + " for " +
             fixed1(seconds(event.span)) + " s";
    case Trouble::kSourceHang:
      return std::string("source ") + kSourceLabels[event.which] + " hangs for " + fixed1(seconds(event.span)) + " s";
    case Trouble::kMisstate:
      return std::string("source ") + kMisstatements[event.which].label + " " + kMisstatements[event.which].name +
             " for " + fixed1(seconds(event.span)) + " s";
  }
  return "";
}

// The faults of a run of `length`, from `seed` alone, in time order.
// Redis and PostgreSQL each meet a fault every 25 to 35 s, in turn a stop
// (the Redis master, the PostgreSQL primary) and a failover, which of the
// two comes first drawn from the seed; the notice endpoint
// misbehaves every 20 to 30 s and a source hangs every 16 to 24 s, each for
// 3 to 7 s. Kills come every 3 to 5 s, each of a collector that is up at
// that moment, anywhere: in the middle of a notice fault too, where a
// first attempt may be hanging.
std::vector<Event> planFaults(uint64_t seed, milliseconds length) {
  std::mt19937_64 random(seed);
  auto between = [&random](milliseconds low, milliseconds high) {
    return milliseconds(std::uniform_int_distribution<int64_t>(low.count(), high.count())(random));
  };
  auto pick = [&random](size_t count) {
    return std::uniform_int_distribution<int>(0, static_cast<int>(count) - 1)(random);
  };
  std::vector<Event> events;

  bool redisStop = pick(2) == 0;
  for (milliseconds at = between(5s, 15s); at < length; at += between(25s, 35s), redisStop = !redisStop) {
    const milliseconds down = between(1s, 4s);
    events.push_back(redisStop ? Event{at, Trouble::kRedis, 0, down} : Event{at, Trouble::kRedisFailover, 0, 0ms});
  }
  // The partitions before the promotions from a stream of their own, so
  // that a seed's other faults stay as they were.
  std::mt19937_64 partitioning(seed ^ 0x7061727469746e);
  bool pgStop = pick(2) == 0;
  for (milliseconds at = between(8s, 18s); at < length; at += between(25s, 35s), pgStop = !pgStop) {
    const milliseconds down = between(500ms, 3s);
    const milliseconds cutOff(
        std::uniform_int_distribution<int64_t>(kShortestPartition.count(), kLongestPartition.count())(partitioning));
    events.push_back(pgStop ? Event{at, Trouble::kPostgres, 0, down} : Event{at, Trouble::kPgFailover, 0, cutOff});
  }
  for (milliseconds at = between(3s, 8s); at < length; at += between(20s, 30s)) {
    events.push_back({at, Trouble::kNotice, pick(std::size(kNoticeTroubles)), between(3s, 7s)});
  }
  for (milliseconds at = between(4s, 10s); at < length; at += between(16s, 24s)) {
    events.push_back({at, Trouble::kSourceHang, pick(std::size(kSourceLabels)), between(3s, 7s)});
  }
  // From a stream of their own, so that a seed's other faults stay as they were.
  std::mt19937_64 misstating(seed ^ 0x6d69737374617465);
  const auto misstatingBetween = [&misstating](milliseconds low, milliseconds high) {
    return milliseconds(std::uniform_int_distribution<int64_t>(low.count(), high.count())(misstating));
  };
  for (milliseconds at = misstatingBetween(6s, 12s); at < length; at += misstatingBetween(16s, 24s)) {
    const int which =
        std::uniform_int_distribution<int>(0, static_cast<int>(std::size(kMisstatements)) - 1)(misstating);
    events.push_back({at, Trouble::kMisstate, which, misstatingBetween(3s, 7s)});
  }

  milliseconds upAgain[kCollectors] = {0ms, 0ms};
  for (milliseconds at = between(1s, 3s); at < length; at += between(3s, 5s)) {
    int which = pick(kCollectors);
    if (at < upAgain[which]) which = 1 - which;
    if (at < upAgain[which]) at = std::min(upAgain[0], upAgain[1]) + 100ms;
    if (at < upAgain[which]) which = 1 - which;
    if (at >= length) break;
    const milliseconds down = between(500ms, 3s);
    upAgain[which] = at + down;
    events.push_back({at, Trouble::kKill, which, down});
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  return events;
}

TEST(ChaosPlan, TheSameSeedGivesTheSameScheduleAndKillsOnlyLiveCollectors) {
  int killsInNoticeFaults = 0;
  const std::vector<Event> first = planFaults(42, kCiLength);
  const std::vector<Event> again = planFaults(42, kCiLength);
  ASSERT_EQ(first.size(), again.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].at, again[i].at);
    EXPECT_EQ(describe(first[i]), describe(again[i]));
  }
  EXPECT_NE(describe(planFaults(43, kCiLength)[0]) + std::to_string(planFaults(43, kCiLength)[0].at.count()),
            describe(first[0]) + std::to_string(first[0].at.count()));
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    std::map<Trouble, int> count;
    milliseconds upAgain[kCollectors] = {0ms, 0ms};
    const std::vector<Event> plan = planFaults(seed, kCiLength);
    for (const Event& event : plan) {
      ++count[event.what];
      if (event.what == Trouble::kPgFailover) {
        EXPECT_GE(event.span, kShortestPartition) << seed;
        EXPECT_LE(event.span, kLongestPartition) << seed;
      }
      if (event.what != Trouble::kKill) continue;
      for (const Event& notice : plan) {
        if (notice.what == Trouble::kNotice && event.at >= notice.at && event.at < notice.at + notice.span)
          ++killsInNoticeFaults;
      }
      EXPECT_GE(event.at, upAgain[event.which]) << seed;
      upAgain[event.which] = event.at + event.span;
    }
    EXPECT_GE(count[Trouble::kKill], kLeastKills + 3) << seed;
    EXPECT_GE(count[Trouble::kRedis], 1) << seed;
    EXPECT_GE(count[Trouble::kPostgres], 1) << seed;
    EXPECT_GE(count[Trouble::kRedisFailover], 1) << seed;
    EXPECT_GE(count[Trouble::kPgFailover], 1) << seed;
    EXPECT_GE(count[Trouble::kRedis] + count[Trouble::kRedisFailover], 3) << seed;
    EXPECT_GE(count[Trouble::kPostgres] + count[Trouble::kPgFailover], 3) << seed;
    EXPECT_GE(count[Trouble::kNotice], 4) << seed;
    EXPECT_GE(count[Trouble::kSourceHang], 4) << seed;
    EXPECT_GE(count[Trouble::kMisstate], 4) << seed;
  }
  // Kills strike during notice faults too: about one in five.
  EXPECT_GT(killsInNoticeFaults, 200);
}

// ---------------------------------------------------------------------------
// The collectors

std::string describeWait(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "wait status " + std::to_string(status);
}

// Starts a new life of `collector`, marked in its output file.
Status startLife(CollectorProcess& collector) {
  std::ofstream(collector.outFile(), std::ios::app) << "--- chaos: life " << collector.lives() + 1 << "\n";
  return collector.start();
}

std::vector<std::string> linesOf(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string tailOf(const std::vector<std::string>& lines, size_t count) {
  std::string text;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) text += lines[i] + "\n";
  return text;
}

// The lines of a collector's output that no fault excuses.
std::vector<std::string> alarmingLines(const std::vector<std::string>& lines) {
  static const char* const kAlarms[] = {"ended by an exception", "ended by an unknown exception",
                                        "AddressSanitizer",      "LeakSanitizer",
                                        "ThreadSanitizer",       "runtime error:"};
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    for (const char* alarm : kAlarms) {
      if (line.find(alarm) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// The invariants

using DrawKey = std::pair<int64_t, int64_t>;  // (type, issue)

struct StoredRow {
  DrawKey key;
  std::optional<std::string> numbers;
};

struct Verdict {
  size_t draws = 0;
  size_t rows = 0;
  size_t missing = 0;      // draws without a row
  size_t doubled = 0;      // draws with more than one row
  size_t wrong = 0;        // rows with other numbers, or of a draw never made; notices of draws never made
  size_t unannounced = 0;  // stored draws the companion never took a notice of
  size_t duplicateNotices = 0;
  size_t skipped = 0;  // draws the companion gave up waiting for
  // With the agreement off, game-1 rows that hold a misstating source's
  // digits (the first source to store wins), and those of them that no
  // "results differ:" line named: the other source may never have shown
  // that draw. The draws such lines named.
  size_t wrongStored = 0;
  size_t wrongUnreported = 0;
  size_t disagreements = 0;
  std::vector<std::string> problems;

  bool holds() const { return missing == 0 && doubled == 0 && wrong == 0 && unannounced == 0 && skipped == 0; }
  void note(std::string problem) {
    if (problems.size() < 30) problems.push_back(std::move(problem));
  }
};

// The numbers as an adapter of the game hands them over: spaces; game 1's
// portal adapter keeps the portal's commas.
bool rightNumbers(const DrawKey& key, const Draw& draw, const std::string& numbers) {
  if (numbers == sandbox::numbersText(key.first, draw.numbers, " ")) return true;
  return key.first == 1 && numbers == sandbox::numbersText(key.first, draw.numbers, ",");
}

std::string keyText(const DrawKey& key) { return std::to_string(key.first) + " " + std::to_string(key.second); }

// Whether `numbers` are the digits of `draw` as a misstating source shows
// them: each one higher, 9 becoming 0.
bool misstated(const Draw& draw, const std::string& numbers) {
  DrawnNumbers wrong = draw.numbers;
  for (int& n : wrong) n = (n + 1) % 10;
  return readStoredResult(1, numbers) == std::optional<DrawnNumbers>(wrong);
}

// `reported`: the draws named by a "results differ:" line; `agree`: the
// collectors ran with COLLECTOR_GAME1_AGREE=1, so no wrong row is allowed.
Verdict judge(const std::map<DrawKey, Draw>& made, const std::vector<StoredRow>& rows,
              const std::vector<sandbox::RecordedNotice>& notices, const std::vector<DrawKey>& skipped,
              const std::set<DrawKey>& reported = {}, bool agree = false) {
  Verdict verdict;
  verdict.disagreements = reported.size();
  verdict.draws = made.size();
  verdict.rows = rows.size();
  std::map<DrawKey, size_t> rowsOf;
  for (const StoredRow& row : rows) {
    ++rowsOf[row.key];
    auto draw = made.find(row.key);
    if (draw == made.end()) {
      ++verdict.wrong;
      verdict.note("a row of a draw never made: " + keyText(row.key));
    } else if (!row.numbers || !rightNumbers(row.key, draw->second, *row.numbers)) {
      if (!agree && row.key.first == 1 && row.numbers && misstated(draw->second, *row.numbers)) {
        ++verdict.wrongStored;
        if (!reported.contains(row.key)) ++verdict.wrongUnreported;
        continue;
      }
      ++verdict.wrong;
      verdict.note("draw " + keyText(row.key) + " stored as \"" + row.numbers.value_or("NULL") + "\", drawn " +
                   sandbox::numbersText(row.key.first, draw->second.numbers, " "));
    }
  }
  std::map<DrawKey, size_t> noticesOf;
  for (const sandbox::RecordedNotice& notice : notices) {
    if (notice.refused) continue;
    const DrawKey key{notice.type, notice.issue};
    if (++noticesOf[key] > 1) ++verdict.duplicateNotices;
    if (noticesOf[key] == 1 && !made.contains(key)) {
      ++verdict.wrong;
      verdict.note("a notice of a draw never made: " + keyText(key));
    }
  }
  for (const auto& [key, draw] : made) {
    const size_t count = rowsOf[key];
    if (count == 0) {
      ++verdict.missing;
      verdict.note("draw " + keyText(key) + " has no row" + (noticesOf[key] ? " (but was announced)" : ""));
    } else if (count > 1) {
      ++verdict.doubled;
      verdict.note("draw " + keyText(key) + " has " + std::to_string(count) + " rows");
    }
    if (count > 0 && noticesOf[key] == 0) {
      ++verdict.unannounced;
      verdict.note("draw " + keyText(key) + " is stored but was never announced");
    }
  }
  verdict.skipped = skipped.size();
  for (const DrawKey& key : skipped) verdict.note("draw " + keyText(key) + " stayed unannounced for 120 s");
  return verdict;
}

TEST(ChaosVerdict, CountsEachWayADrawCanGoWrong) {
  auto drawOf = [](std::vector<int> numbers) {
    Draw draw;
    draw.numbers = std::move(numbers);
    return draw;
  };
  const std::map<DrawKey, Draw> made = {
      {{1, 101}, drawOf({1, 2, 3, 4, 5})},
      {{1, 102}, drawOf({0, 0, 7, 1, 9})},
      {{4, 201}, drawOf({9, 9, 9, 0, 0})},
      {{4, 202}, drawOf({5, 4, 3, 2, 1})},
      {{9, 301}, drawOf({10, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
  };
  const std::vector<StoredRow> rows = {
      {{1, 101}, "1 2 3 4 5"},
      {{1, 102}, "0,0,7,1,9"},  // the portal's form: right
      {{4, 201}, "9 9 9 0 0"},
      {{4, 201}, "9 9 9 0 0"},  // doubled
      {{9, 301}, "10 01 02 03 04 05 06 07 08 09"},
      {{7, 999}, "1 1 1 1 1"},  // never drawn: wrong
  };
  const std::vector<sandbox::RecordedNotice> notices = {
      {1, 101, true, false}, {1, 101, true, false},  // a duplicate
      {1, 102, true, true},                          // refused: does not count
      {4, 201, true, false}, {9, 301, true, false},
  };
  const Verdict verdict = judge(made, rows, notices, {{4, 202}});
  EXPECT_EQ(verdict.draws, 5u);
  EXPECT_EQ(verdict.rows, 6u);
  EXPECT_EQ(verdict.missing, 1u);      // 4 202
  EXPECT_EQ(verdict.doubled, 1u);      // 4 201
  EXPECT_EQ(verdict.wrong, 1u);        // 7 999
  EXPECT_EQ(verdict.unannounced, 1u);  // 1 102: its only notice was refused
  EXPECT_EQ(verdict.duplicateNotices, 1u);
  EXPECT_EQ(verdict.skipped, 1u);
  EXPECT_FALSE(verdict.holds());

  const std::vector<StoredRow> wrongNumbers = {{{4, 201}, "9 9 9 0 1"}, {{4, 202}, std::nullopt}};
  const std::map<DrawKey, Draw> two = {{{4, 201}, made.at({4, 201})}, {{4, 202}, made.at({4, 202})}};
  const Verdict bad = judge(two, wrongNumbers, {{4, 201, true, false}, {4, 202, true, false}}, {});
  EXPECT_EQ(bad.wrong, 2u);
  EXPECT_EQ(bad.missing + bad.doubled + bad.unannounced, 0u);

  const Verdict good = judge(two, {{{4, 201}, "9 9 9 0 0"}, {{4, 202}, "5 4 3 2 1"}},
                             {{4, 201, true, false}, {4, 202, true, false}}, {});
  EXPECT_TRUE(good.holds());

  // Game 1's rows with a misstating source's digits: allowed with the
  // agreement off, reported or not; wrong with it on. Any other wrong
  // digits are wrong either way.
  const std::map<DrawKey, Draw> game1 = {
      {{1, 101}, made.at({1, 101})}, {{1, 102}, made.at({1, 102})}, {{1, 103}, made.at({1, 101})}};
  const std::vector<StoredRow> misstatedRows = {
      {{1, 101}, "2,3,4,5,6"}, {{1, 102}, "1 1 8 2 0"}, {{1, 103}, "1 2 3 4 6"}};
  const std::vector<sandbox::RecordedNotice> all = {
      {1, 101, true, false}, {1, 102, true, false}, {1, 103, true, false}};
  const struct {
    std::set<DrawKey> reported;
    bool agree;
    size_t wrongStored;
    size_t wrongUnreported;
    size_t wrong;
  } cases[] = {
      {{{1, 101}, {1, 102}, {1, 103}}, false, 2, 0, 1},
      {{{1, 101}}, false, 2, 1, 1},
      {{}, false, 2, 2, 1},
      {{{1, 101}, {1, 102}}, true, 0, 0, 3},
  };
  for (const auto& c : cases) {
    const Verdict got = judge(game1, misstatedRows, all, {}, c.reported, c.agree);
    EXPECT_EQ(got.wrongStored, c.wrongStored);
    EXPECT_EQ(got.wrongUnreported, c.wrongUnreported);
    EXPECT_EQ(got.wrong, c.wrong);
    EXPECT_EQ(got.disagreements, c.reported.size());
    EXPECT_FALSE(got.holds());
  }
  const Verdict reportedOff = judge(game1, {misstatedRows[0], misstatedRows[1]}, all, {}, {{1, 101}}, false);
  EXPECT_EQ(reportedOff.missing, 1u);  // 1 103
  EXPECT_EQ(reportedOff.wrong, 0u);
}

// ---------------------------------------------------------------------------
// The run

std::optional<std::string> envText(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

struct RunSettings {
  uint64_t seed = 0;
  double minutes = kCiMinutes;
  bool agree = false;  // COLLECTOR_GAME1_AGREE=1 for the collectors
};

RunSettings runSettings() {
  RunSettings run;
  if (std::optional<std::string> minutes = envText("CHAOS_MINUTES")) run.minutes = std::stod(*minutes);
  run.agree = envText("CHAOS_AGREE") == "1";
  if (std::optional<std::string> seed = envText("CHAOS_SEED")) {
    run.seed = std::stoull(*seed);
  } else {
    run.seed = std::random_device{}() ^ static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  }
  return run;
}

// The games whose sources show just their current draw. With the
// agreement on, game 1 waits for its official list, which is read at its
// top: so game 1 draws slowly too, or each draw the list has moved past
// would wait out the agreement on the portal alone.
std::vector<int64_t> currentOnlyGames(const RunSettings& run) {
  if (run.agree) return {1, 4, 9};
  return {4, 9};
}

class ChaosRun {
 public:
  explicit ChaosRun(RunSettings run) : run_(run) {
    for (auto& server : pg_) server = std::make_unique<testing::PgServer>(testing::durablePgOptions());
  }
  ~ChaosRun() {
    collectors_.clear();
    if (!keepDir_ && !dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  void setUp();
  void runSchedule();
  void drain();
  void finish();

 private:
  Sandbox& sandbox() { return *sandbox_; }
  testing::PgServer& primary() { return *pg_[primary_]; }
  testing::PgServer& standby() { return *pg_[1 - primary_]; }
  void cutPostgres(milliseconds span);
  void failOverPostgres();
  void failOverRedis();
  void sampleSessions();
  std::set<std::vector<std::string>> rowsSeenOn(const testing::PgServer& server);
  void apply(const Event& event);
  void restore(Trouble what, int which);
  void startCollector(size_t which);
  void watchCollectors();
  void recordDraws();
  std::vector<StoredRow> storedRows();
  Verdict verdictNow();
  void log(const std::string& line);
  std::string figures(const Verdict& verdict) const;

  RunSettings run_;
  testing::RedisSentinelGroup redis_;
  // The two PostgreSQL servers; pg_[primary_] takes the writes.
  std::unique_ptr<testing::PgServer> pg_[2];
  size_t primary_ = 0;
  // Between the standby and the primary: the standby streams through it,
  // so that a failover can begin with a partition.
  testing::TcpRelay relay_;
  bool partitioned_ = false;
  Clock::time_point cutAt_;
  std::unique_ptr<Sandbox> sandbox_;
  std::vector<std::unique_ptr<CollectorProcess>> collectors_;
  std::string dir_;
  bool keepDir_ = false;
  Clock::time_point began_ = Clock::now();
  Clock::time_point scheduleStart_;
  double drainSeconds_ = 0;

  std::map<int64_t, int64_t> firstSequence_;
  std::map<DrawKey, Draw> made_;
  std::vector<std::string> events_;
  std::vector<std::string> deaths_;
  int kills_ = 0;
  int redisRestarts_ = 0;
  int pgRestarts_ = 0;
  int redisFailovers_ = 0;
  int pgFailovers_ = 0;
  int companionFaults_ = 0;
  int sourceHangs_ = 0;
  int misstatements_ = 0;
  int killsInNoticeFaults_ = 0;
  Clock::time_point noticeFaultUntil_;
  size_t requeued_ = 0;       // "done() requeue:" lines of every collector
  size_t commitsFailed_ = 0;  // "dataIn()103:" lines: COMMITs refused, or in doubt
  int partitions_ = 0;
  double longestFailover_ = 0;  // seconds from the cut to a synchronous standby again
  // Rows a reader saw on an old primary just before its standby's
  // promotion that the new primary lacks.
  size_t lostAtFailover_ = 0;
  std::vector<std::string> lostRows_;
  int64_t maxSessions_ = 0;  // the collectors' sessions on one server, sampled
  Clock::time_point lastSample_;
};

void ChaosRun::log(const std::string& line) {
  events_.push_back("t=" + fixed1(seconds(Clock::now() - scheduleStart_)) + " " + line);
}

void ChaosRun::setUp() {
  char pattern[] = "/tmp/collector-chaos-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  Status redisUp = redis_.start();
  ASSERT_TRUE(redisUp) << redisUp.error().message;
  Status pgUp = pg_[0]->start();
  if (pgUp) pgUp = relay_.start(pg_[0]->port());
  if (pgUp) pgUp = pg_[1]->startStandbyOf(*pg_[0], testing::kPgStandbyName, relay_.port());
  if (pgUp) pgUp = pg_[0]->requireSynchronousStandby(testing::kPgStandbyName);
  ASSERT_TRUE(pgUp) << pgUp.error().message;
  ASSERT_TRUE(primary().createResultsDatabase("ruvo", SCHEMA_FILE, "collector", kDbPassword));

  sandbox_ = std::make_unique<Sandbox>(sandbox::SandboxOptions{.shortestInterval = kShortestInterval,
                                                               .longestInterval = kLongestInterval,
                                                               .publicationDelay = kPublicationDelay,
                                                               .seed = run_.seed | 1,
                                                               .clock = {},
                                                               .pendingUntilNoticed = kPendingBound,
                                                               .currentOnlyShortestInterval = kCurrentOnlyShortest,
                                                               .currentOnlyLongestInterval = kCurrentOnlyLongest,
                                                               .currentOnlyGames = currentOnlyGames(run_),
                                                               .hangFor = kHangFor});
  ASSERT_TRUE(sandbox().start());
  for (int64_t type : sandbox::kGameTypes) firstSequence_[type] = sandbox().draws(type).back().sequence;

  const std::string passwordFile = dir_ + "/db-password";
  std::ofstream(passwordFile) << kDbPassword << "\n";
  chmod(passwordFile.c_str(), 0600);
  std::vector<std::string> common =
      testing::environmentWith(testing::inheritedEnvironment(), sandbox().collectorSettings());
  common.push_back("COLLECTOR_REDIS_SENTINELS=" + redis_.sentinelsSetting());
  common.push_back("COLLECTOR_REDIS_MASTER_NAME=" + redis_.masterName());
  // The same list whichever server is the primary: half the time the
  // standby comes first.
  common.push_back("COLLECTOR_DB_ADDR=" + pg_[0]->address() + "," + pg_[1]->address());
  common.push_back("COLLECTOR_DB_USER=collector");
  common.push_back("COLLECTOR_DB_PASSWORD_FILE=" + passwordFile);
  common.push_back(std::string("COLLECTOR_POLL_INTERVAL_MS=") + kPollIntervalMs);
  if (run_.agree) {
    common.push_back("COLLECTOR_GAME1_AGREE=1");
    common.push_back(std::string("COLLECTOR_GAME1_AGREE_WAIT_S=") + kAgreeWaitS);
  }
  for (size_t which = 0; which < kCollectors; ++which) {
    const std::string stateDir = dir_ + "/state-" + std::to_string(which);
    ASSERT_EQ(mkdir(stateDir.c_str(), 0700), 0);
    std::vector<std::string> env = common;
    env.push_back("COLLECTOR_STATE_DIR=" + stateDir);
    collectors_.push_back(std::make_unique<CollectorProcess>(COLLECTOR_BINARY, std::move(env),
                                                             dir_ + "/collector-" + std::to_string(which) + ".out"));
    ASSERT_TRUE(startLife(*collectors_.back()));
  }
}

void ChaosRun::startCollector(size_t which) {
  Status started = startLife(*collectors_[which]);
  EXPECT_TRUE(started) << "collector " << which << ": " << (started ? "" : started.error().message);
}

// A collector that ended without being killed is a failure; it is started
// again so that the run goes on.
void ChaosRun::watchCollectors() {
  for (size_t which = 0; which < kCollectors; ++which) {
    if (std::optional<int> status = collectors_[which]->endedByItself()) {
      deaths_.push_back("collector " + std::to_string(which) + " ended by itself: " + describeWait(*status));
      log(deaths_.back());
      startCollector(which);
    }
  }
}

void ChaosRun::recordDraws() {
  for (int64_t type : sandbox::kGameTypes) {
    for (const Draw& draw : sandbox().draws(type)) {
      if (draw.sequence >= firstSequence_[type]) made_.try_emplace({type, draw.issue}, draw);
    }
  }
}

void ChaosRun::apply(const Event& event) {
  log(describe(event));
  switch (event.what) {
    case Trouble::kKill: {
      if (Clock::now() < noticeFaultUntil_) ++killsInNoticeFaults_;
      CollectorProcess& collector = *collectors_[static_cast<size_t>(event.which)];
      if (!collector.running()) startCollector(static_cast<size_t>(event.which));
      const std::optional<int> status = collector.end(SIGKILL);
      if (!status) break;  // it could not be started: already a failure
      if (!WIFSIGNALED(*status) || WTERMSIG(*status) != SIGKILL) {
        deaths_.push_back("collector " + std::to_string(event.which) +
                          " had ended before the kill: " + describeWait(*status));
      }
      ++kills_;
      break;
    }
    case Trouble::kRedis: {
      Result<int> master = redis_.masterPort();
      testing::RedisServer* server = master ? redis_.serverOnPort(*master) : nullptr;
      if (server == nullptr) {
        log("no sentinel names a master: " + (master ? "port " + std::to_string(*master) : master.error().message));
        break;
      }
      server->stop();
      ++redisRestarts_;
      break;
    }
    case Trouble::kPostgres:
      primary().stopImmediate();
      ++pgRestarts_;
      break;
    case Trouble::kRedisFailover:
      failOverRedis();
      break;
    case Trouble::kPgFailover:
      cutPostgres(event.span);
      break;
    case Trouble::kNotice:
      sandbox().setNoticeFault(kNoticeTroubles[event.which].fault, event.span);
      noticeFaultUntil_ = Clock::now() + event.span;
      ++companionFaults_;
      break;
    case Trouble::kSourceHang:
      sandbox().setSourceHang(kSourceLabels[event.which], event.span);
      ++sourceHangs_;
      break;
    case Trouble::kMisstate:
      sandbox().setSourceMisstatement(kMisstatements[event.which].label, kMisstatements[event.which].how, event.span);
      ++misstatements_;
      break;
  }
}

// Brings back what `what` took down; the sandbox's faults end by themselves.
void ChaosRun::restore(Trouble what, int which) {
  switch (what) {
    case Trouble::kKill:
      if (!collectors_[static_cast<size_t>(which)]->running()) {
        log("collector " + std::to_string(which) + " restarted");
        startCollector(static_cast<size_t>(which));
      }
      break;
    case Trouble::kRedis:
      for (size_t server = 0; server < 2; ++server) {
        if (redis_.server(server).running()) continue;
        log("Redis server :" + std::to_string(redis_.server(server).port()) + " restarted");
        Status started = redis_.server(server).start();
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
      }
      break;
    case Trouble::kPostgres:
      for (auto& server : pg_) {
        if (server->running()) continue;
        log("PostgreSQL " + server->address() + " restarted");
        Status started = server->start();
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
      }
      break;
    case Trouble::kPgFailover:
      if (partitioned_) failOverPostgres();
      break;
    case Trouble::kRedisFailover:
    case Trouble::kNotice:
    case Trouble::kSourceHang:
    case Trouble::kMisstate:
      break;
  }
}

// A failover begins with a partition: the primary loses its synchronous
// standby (the relay between them cut) for longer than a COMMIT's
// deadline, so collectors' COMMITs time out in doubt while their rows wait
// for a standby that never gets them.
void ChaosRun::cutPostgres(milliseconds span) {
  if (!standby().running() || !primary().running()) {
    log("PostgreSQL failover skipped: a server is down");
    return;
  }
  relay_.cut();
  partitioned_ = true;
  cutAt_ = Clock::now();
  ++partitions_;
  log("PostgreSQL partition: " + primary().address() + " cut off from its standby " + standby().address() + " for " +
      fixed1(seconds(span)) + " s");
}

// (type, issue, id) of every row a reader sees on `server` now.
std::set<std::vector<std::string>> ChaosRun::rowsSeenOn(const testing::PgServer& server) {
  std::set<std::vector<std::string>> seen;
  auto result = server.exec("SELECT type, issue, id FROM data", "ruvo");
  EXPECT_TRUE(result) << "rows on " << server.address() << ": " << (result ? "" : result.error().message);
  if (!result) return seen;
  for (const testing::PgRow& row : *result) {
    seen.insert({row.at(0).value_or(""), row.at(1).value_or(""), row.at(2).value_or("")});
  }
  return seen;
}

// After the partition, the standby promoted while the primary still runs,
// then the old primary stopped at once: a collector may be in the middle
// of a COMMIT on it. Every row a reader could see on the old primary just
// before the promotion must be on the new one: a row shown before its
// standby had it (a cancelled commit wait) fails this. The new primary
// waits for a synchronous standby from the start, and the old primary
// becomes that standby (its cluster copied anew, on the same address,
// streaming through the relay again), so its commits wait meanwhile: a
// failover costs writes some seconds, never a row.
void ChaosRun::failOverPostgres() {
  partitioned_ = false;
  const auto began = Clock::now();
  if (!standby().running() || !primary().running()) {
    relay_.heal();
    log("PostgreSQL failover skipped: a server is down");
    return;
  }
  testing::PgServer& old = primary();
  testing::PgServer& promoted = standby();
  const std::set<std::vector<std::string>> seenBefore = rowsSeenOn(old);
  Status done = promoted.promote();
  if (done) {
    old.stopImmediate();
    primary_ = 1 - primary_;
    ++pgFailovers_;
    const std::set<std::vector<std::string>> seenAfter = rowsSeenOn(promoted);
    for (const std::vector<std::string>& row : seenBefore) {
      if (seenAfter.contains(row)) continue;
      ++lostAtFailover_;
      if (lostRows_.size() < 30) {
        lostRows_.push_back("draw " + row[0] + " " + row[1] + " (id " + row[2] + ") was on " + old.address() +
                            " before the promotion and is not on " + promoted.address());
      }
    }
    const std::string name = testing::kPgStandbyName;
    auto required = promoted.exec("ALTER SYSTEM SET synchronous_standby_names = '" + name + "'");
    if (required) required = promoted.exec("SELECT pg_reload_conf()");
    if (!required) done = std::unexpected(required.error());
  }
  relay_.setTarget(promoted.port());
  relay_.heal();
  if (done) done = old.startStandbyOf(promoted, testing::kPgStandbyName, relay_.port());
  if (done) done = promoted.requireSynchronousStandby(testing::kPgStandbyName);
  EXPECT_TRUE(done) << "PostgreSQL failover: " << (done ? "" : done.error().message);
  const double cost = seconds(Clock::now() - cutAt_);
  longestFailover_ = std::max(longestFailover_, cost);
  log("PostgreSQL failover: " + promoted.address() + " is the primary, " + old.address() + " its standby, after " +
      fixed1(seconds(Clock::now() - began)) + " s (" + fixed1(cost) + " s since the cut); " +
      std::to_string(seenBefore.size()) + " rows seen before the promotion");
}

// The collectors' sessions on each running server. A collector holds at
// most its pool's connections; a statement given up on must not leave its
// session behind on the server.
void ChaosRun::sampleSessions() {
  const auto now = Clock::now();
  if (now - lastSample_ < kSessionSampleEvery) return;
  lastSample_ = now;
  for (const auto& server : pg_) {
    if (!server->running()) continue;
    auto count = server->exec("SELECT count(*) FROM pg_stat_activity WHERE usename = 'collector'");
    if (!count || count->empty() || count->front().empty()) continue;
    const std::optional<int64_t> sessions = parseInt64(count->front().front().value_or(""));
    if (sessions && *sessions > maxSessions_) {
      maxSessions_ = *sessions;
      if (maxSessions_ > static_cast<int64_t>(kCollectors * kPoolSize)) {
        log(std::to_string(maxSessions_) + " collector sessions on " + server->address());
      }
    }
  }
}

// SENTINEL FAILOVER with every server up; the old master takes the writes
// of the connections it holds until the sentinels make it a replica.
void ChaosRun::failOverRedis() {
  const auto began = Clock::now();
  Result<int> master = redis_.failover(15s);
  if (!master) {
    // No replica in sync yet (the last restart or failover is still
    // settling): the world goes on without this one.
    log("Redis failover not done: " + master.error().message);
    return;
  }
  ++redisFailovers_;
  log("Redis failover: the master is :" + std::to_string(*master) + ", after " + fixed1(seconds(Clock::now() - began)) +
      " s");
}

void ChaosRun::runSchedule() {
  const milliseconds length(static_cast<int64_t>(run_.minutes * 60000));
  const std::vector<Event> plan = planFaults(run_.seed, length);
  // Each fault and, for the ones that take something down, its end.
  struct Step {
    milliseconds at;
    const Event* event;
    bool restores;
  };
  std::vector<Step> steps;
  for (const Event& event : plan) {
    steps.push_back({event.at, &event, false});
    if (event.what == Trouble::kKill || event.what == Trouble::kRedis || event.what == Trouble::kPostgres ||
        event.what == Trouble::kPgFailover) {
      steps.push_back({event.at + event.span, &event, true});
    }
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });

  scheduleStart_ = Clock::now();
  auto lastProgress = scheduleStart_;
  auto lastForget = scheduleStart_;
  size_t next = 0;
  // Bounded: the schedule's length, plus the time the steps themselves
  // take (a PostgreSQL start waits at most 30 s).
  while (Clock::now() - scheduleStart_ < length) {
    const milliseconds elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - scheduleStart_);
    for (; next < steps.size() && steps[next].at <= elapsed; ++next) {
      if (steps[next].restores) {
        restore(steps[next].event->what, steps[next].event->which);
      } else {
        apply(*steps[next].event);
      }
    }
    watchCollectors();
    recordDraws();
    sampleSessions();
    const auto now = Clock::now();
    if (now - lastForget >= 10s) {
      sandbox().forgetRequests();
      lastForget = now;
    }
    if (now - lastProgress >= 30s) {
      std::fprintf(stderr,
                   "[chaos] t=%.0fs draws=%zu kills=%d redis_restarts=%d pg_restarts=%d redis_failovers=%d "
                   "pg_failovers=%d\n",
                   seconds(now - scheduleStart_), made_.size(), kills_, redisRestarts_, pgRestarts_, redisFailovers_,
                   pgFailovers_);
      lastProgress = now;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<StoredRow> ChaosRun::storedRows() {
  std::vector<StoredRow> rows;
  auto result = primary().exec("SELECT type, issue, data FROM data ORDER BY type, issue, id", "ruvo");
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  if (!result) return rows;
  for (const testing::PgRow& row : *result) {
    const std::optional<int64_t> type = parseInt64(row[0].value_or(""));
    const std::optional<int64_t> issue = parseInt64(row[1].value_or(""));
    rows.push_back({{type.value_or(-1), issue.value_or(-1)}, row[2]});
  }
  return rows;
}

Verdict ChaosRun::verdictNow() {
  recordDraws();
  std::vector<DrawKey> skipped;
  for (int64_t type : sandbox::kGameTypes) {
    for (int64_t issue : sandbox().skippedDraws(type)) skipped.emplace_back(type, issue);
  }
  // The draws the collectors said differ between game 1's sources.
  std::set<DrawKey> reported;
  constexpr std::string_view kDiffer = "results differ: ";
  for (const auto& collector : collectors_) {
    for (const std::string& line : linesOf(collector->outFile())) {
      if (!line.starts_with(kDiffer)) continue;
      std::istringstream fields(line.substr(kDiffer.size()));
      int64_t type = 0;
      int64_t issue = 0;
      if (fields >> type >> issue) reported.emplace(type, issue);
    }
  }
  return judge(made_, storedRows(), sandbox().notices(), skipped, reported, run_.agree);
}

void ChaosRun::drain() {
  log("schedule over: every fault restored, no more draws");
  sandbox().clearFaults();
  restore(Trouble::kRedis, 0);
  restore(Trouble::kPgFailover, 0);  // a partition still open ends with its promotion
  restore(Trouble::kPostgres, 0);
  for (size_t which = 0; which < kCollectors; ++which) restore(Trouble::kKill, static_cast<int>(which));
  sandbox().freeze();
  const auto drainStart = Clock::now();
  while (Clock::now() - drainStart < kLongestDrain) {
    watchCollectors();
    sampleSessions();
    if (verdictNow().holds()) break;
    std::this_thread::sleep_for(1s);
  }
  drainSeconds_ = seconds(Clock::now() - drainStart);
  log("drained after " + fixed1(drainSeconds_) + " s");
}

std::string ChaosRun::figures(const Verdict& verdict) const {
  std::ostringstream line;
  line << "chaos: seed=" << run_.seed << " minutes=" << run_.minutes << " draws=" << verdict.draws
       << " rows=" << verdict.rows << " missing=" << verdict.missing << " doubled=" << verdict.doubled
       << " wrong=" << verdict.wrong << " unannounced=" << verdict.unannounced << " skipped=" << verdict.skipped
       << " duplicate_notices=" << verdict.duplicateNotices << " wrong_stored=" << verdict.wrongStored
       << " wrong_unreported=" << verdict.wrongUnreported << " disagreements=" << verdict.disagreements
       << " agree=" << (run_.agree ? 1 : 0) << " kills=" << kills_ << " redis_restarts=" << redisRestarts_
       << " pg_restarts=" << pgRestarts_ << " redis_failovers=" << redisFailovers_ << " pg_failovers=" << pgFailovers_
       << " companion_faults=" << companionFaults_ << " kills_in_notice_faults=" << killsInNoticeFaults_
       << " requeued=" << requeued_ << " source_hangs=" << sourceHangs_ << " misstatements=" << misstatements_
       << " commits_failed=" << commitsFailed_ << " partitions=" << partitions_
       << " failover_s=" << fixed1(longestFailover_) << " lost_at_failover=" << lostAtFailover_
       << " max_sessions=" << maxSessions_ << " session_bound=" << kCollectors * kPoolSize
       << " deaths=" << deaths_.size() << " setup_s=" << fixed1(seconds(scheduleStart_ - began_))
       << " drain_s=" << fixed1(drainSeconds_) << " wall_s=" << fixed1(seconds(Clock::now() - began_));
  return line.str();
}

void ChaosRun::finish() {
  // Stopped the way a service manager stops it; any other end is a death.
  for (size_t which = 0; which < kCollectors; ++which) {
    const std::optional<int> status = collectors_[which]->end(SIGTERM);
    if (status && (!WIFSIGNALED(*status) || WTERMSIG(*status) != SIGTERM)) {
      deaths_.push_back("collector " + std::to_string(which) +
                        " had ended before the last stop: " + describeWait(*status));
    }
  }
  const Verdict verdict = verdictNow();
  std::vector<std::string> alarms;
  std::string tails;
  for (size_t which = 0; which < kCollectors; ++which) {
    const std::vector<std::string> lines = linesOf(collectors_[which]->outFile());
    for (std::string& alarm : alarmingLines(lines))
      alarms.push_back("collector " + std::to_string(which) + ": " + alarm);
    for (const std::string& line : lines) {
      requeued_ += line.starts_with("done() requeue:");
      commitsFailed_ += line.starts_with("dataIn()103:");
    }
    tails += "--- the last lines of collector " + std::to_string(which) + " (" + collectors_[which]->outFile() + ")\n" +
             tailOf(lines, kTailLines);
  }
  std::printf("%s\n", figures(verdict).c_str());
  std::fflush(stdout);

  std::string why;
  if (!verdict.holds()) why += "the invariants do not hold\n";
  if (verdict.draws < (run_.agree ? kLeastDrawsAgreeing : kLeastDraws))
    why += "only " + std::to_string(verdict.draws) + " draws were made\n";
  if (kills_ < kLeastKills) why += "only " + std::to_string(kills_) + " kills were made\n";
  if (redisFailovers_ == 0) why += "no Redis failover was made\n";
  if (pgFailovers_ == 0) why += "no PostgreSQL failover was made\n";
  if (lostAtFailover_ > 0) {
    why += std::to_string(lostAtFailover_) + " rows seen on an old primary were not on the new one\n";
    for (const std::string& lost : lostRows_) why += "  " + lost + "\n";
  }
  if (maxSessions_ > static_cast<int64_t>(kCollectors * kPoolSize)) {
    why += "the collectors held " + std::to_string(maxSessions_) + " sessions on one server, more than " +
           std::to_string(kCollectors) + " pools of " + std::to_string(kPoolSize) + "\n";
  }
  for (const std::string& death : deaths_) why += death + "\n";
  for (const std::string& alarm : alarms) why += alarm + "\n";
  if (why.empty()) return;

  keepDir_ = true;
  std::ofstream eventLog(dir_ + "/events.log");
  for (const std::string& event : events_) eventLog << event << "\n";
  std::string problems;
  for (const std::string& problem : verdict.problems) problems += "  " + problem + "\n";
  ADD_FAILURE() << why << "The first problems:\n"
                << problems << "The last faults:\n"
                << tailOf(events_, 30) << tails << "Replay this schedule with CHAOS_SEED=" << run_.seed
                << " (scripts/chaos.sh " << run_.minutes << " " << run_.seed
                << "); the collectors' output and every fault (events.log) are in " << dir_;
}

TEST(Chaos, EveryDrawIsStoredOnceRightAndAnnouncedThroughKillsAndOutages) {
  const bool asked = envText("CHAOS_RUN") || envText("CHAOS_MINUTES") || envText("CHAOS_SEED");
  if (!asked && std::string_view(COLLECTOR_SANITIZE_NAME) != "") {
    GTEST_SKIP() << "the chaos test runs in the plain build only; scripts/chaos.sh (or CHAOS_RUN=1) runs it "
                    "in this one";
  }
  ChaosRun chaos(runSettings());
  chaos.setUp();
  if (HasFatalFailure()) return;
  chaos.runSchedule();
  chaos.drain();
  chaos.finish();
}

// Notices that failed with the companion down are on disk when the
// collector is killed; the next life delivers each of them, once, with the
// companion back, and no notice of a draw is lost or repeated.
TEST(RestartKeepsNotices, QueuedNoticesSurviveASigkillAndAreDeliveredOnce) {
  testing::RedisServer redis;
  testing::PgServer pg;
  ASSERT_TRUE(redis.start());
  ASSERT_TRUE(pg.start());
  ASSERT_TRUE(pg.createResultsDatabase("ruvo", SCHEMA_FILE, "collector", kDbPassword));
  // Each game's current draw is pending from the start and no new one
  // comes before it is noticed.
  Sandbox sandbox(sandbox::SandboxOptions{.shortestInterval = 1000ms,
                                          .longestInterval = 1000ms,
                                          .publicationDelay = 0ms,
                                          .seed = 7,
                                          .clock = {},
                                          .holdUntilNoticed = 600s,
                                          .hangFor = 1000ms});
  ASSERT_TRUE(sandbox.start());
  sandbox.setNoticeFault(sandbox::Fault::kUnavailable, 600s);

  char pattern[] = "/tmp/collector-restart-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string stateDir = dir + "/state";
  ASSERT_EQ(mkdir(stateDir.c_str(), 0700), 0);
  std::vector<std::string> env = {"COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(redis.port()),
                                  "COLLECTOR_DB_ADDR=" + pg.address(),
                                  "COLLECTOR_DB_USER=collector",
                                  std::string("COLLECTOR_DB_PASSWORD=") + kDbPassword,
                                  "COLLECTOR_POLL_INTERVAL_MS=1000",
                                  "COLLECTOR_STATE_DIR=" + stateDir};
  CollectorProcess collector(COLLECTOR_BINARY, testing::environmentWith(std::move(env), sandbox.collectorSettings()),
                             dir + "/collector.out");

  const auto rows = [&] {
    Result<std::vector<testing::PgRow>> result = pg.exec("SELECT type, issue FROM data ORDER BY type, issue", "ruvo");
    std::vector<DrawKey> keys;
    if (result) {
      for (const testing::PgRow& row : *result) keys.emplace_back(std::stoll(*row.at(0)), std::stoll(*row.at(1)));
    }
    return keys;
  };
  const auto queuedLines = [&] {
    size_t queued = 0;
    for (const std::string& line : linesOf(stateDir + "/notices.log")) queued += line.starts_with("queued ");
    return queued;
  };
  const size_t games = std::size(sandbox::kGameTypes);

  // First life: every game's draw stored, its notice refused and queued.
  ASSERT_TRUE(startLife(collector));
  ASSERT_TRUE(testing::waitUntil([&] { return rows().size() == games && queuedLines() >= games; }, 60s, 100ms))
      << "rows " << rows().size() << ", queued " << queuedLines() << "\n"
      << tailOf(linesOf(collector.outFile()), 20);
  ASSERT_TRUE(testing::waitUntil([&] { return sandbox.notices().size() > 2 * games; }, 20s, 100ms))
      << "the queued notices are retried";
  const std::optional<int> killed = collector.end(SIGKILL);
  ASSERT_TRUE(killed && WIFSIGNALED(*killed));
  for (const sandbox::RecordedNotice& notice : sandbox.notices()) EXPECT_TRUE(notice.refused);

  // Second life, the companion back.
  sandbox.freeze();
  sandbox.clearFaults();
  const std::vector<DrawKey> stored = rows();
  ASSERT_TRUE(startLife(collector));
  const auto taken = [&] {
    std::map<DrawKey, int> count;
    for (const sandbox::RecordedNotice& notice : sandbox.notices()) {
      if (!notice.refused) ++count[{notice.type, notice.issue}];
    }
    return count;
  };
  ASSERT_TRUE(testing::waitUntil([&] { return taken().size() == games; }, 30s, 100ms))
      << tailOf(linesOf(collector.outFile()), 20);
  std::this_thread::sleep_for(3s);  // time for a second notice of any draw to show
  const std::map<DrawKey, int> count = taken();
  for (const DrawKey& key : stored) {
    EXPECT_EQ(count.contains(key) ? count.at(key) : 0, 1) << key.first << "_" << key.second;
  }
  EXPECT_EQ(count.size(), stored.size());
  EXPECT_EQ(rows(), stored) << "no row added or lost";
  EXPECT_TRUE(alarmingLines(linesOf(collector.outFile())).empty()) << tailOf(linesOf(collector.outFile()), 20);
  EXPECT_TRUE(collector.running()) << "the second life goes on";
  collector.end(SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace collector

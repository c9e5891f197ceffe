// Game 1's sources held against each other: the judgement of each
// sighting over a draw's life, the bound of the board, concurrent runs of
// one draw, and the line that reports a disagreement.

#include "collect/agreement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sources/result_shape.h"
#include "support/console_capture.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Verdict = Agreement::Verdict;

constexpr auto kWait = 600s;

// The numbers of a game-1 text in either source's form; what the source
// run hands the agreement with the text once the text has passed.
DrawnNumbers numbersOf(std::string_view text) {
  const std::optional<DrawnNumbers> numbers = readStoredResult(1, text);
  EXPECT_TRUE(numbers) << text;
  return numbers.value_or(DrawnNumbers{});
}

Agreement::Judgement judge(Agreement& agreement, int64_t issue, std::string_view label, std::string_view text,
                           Clock::time_point at) {
  return agreement.judge(issue, label, text, numbersOf(text), at);
}

struct Sighting {
  std::chrono::seconds at;  // after the draw's first sighting
  const char* label;
  const char* numbers;
  Verdict verdict;
  bool firstDisagreement = false;
  const char* otherNumbers = "";  // kDiffer: what the other source showed
};

struct Story {
  const char* name;
  std::vector<Sighting> sightings;
};

TEST(Agreement, EachSightingIsJudgedAgainstTheOtherSources) {
  const Story stories[] = {
      {"both agree, separators aside",
       {{0s, "cqssc_portal", "0,3,9,1,7", Verdict::kWait}, {5s, "cqssc_official", "0 3 9 1 7", Verdict::kStore}}},
      {"both agree, the first asks again",
       {{0s, "cqssc_official", "0 3 9 1 7", Verdict::kWait},
        {1s, "cqssc_portal", "0,3,9,1,7", Verdict::kStore},
        {12s, "cqssc_official", "0 3 9 1 7", Verdict::kStore}}},
      {"they differ: the line once, then agreement once the portal corrects itself",
       {{0s, "cqssc_portal", "0,3,9,1,7", Verdict::kWait},
        {2s, "cqssc_official", "0 3 9 1 8", Verdict::kDiffer, true, "0,3,9,1,7"},
        {12s, "cqssc_portal", "0,3,9,1,7", Verdict::kDiffer, false, "0 3 9 1 8"},
        {14s, "cqssc_official", "0 3 9 1 8", Verdict::kDiffer, false, "0,3,9,1,7"},
        {24s, "cqssc_portal", "0,3,9,1,8", Verdict::kStore}}},
      {"one source alone: waited for, then stored",
       {{0s, "cqssc_portal", "0,3,9,1,7", Verdict::kWait},
        {599s, "cqssc_portal", "0,3,9,1,7", Verdict::kWait},
        {600s, "cqssc_portal", "0,3,9,1,7", Verdict::kStoreAlone}}},
      {"a source that differed is not waited out",
       {{0s, "cqssc_portal", "0,3,9,1,7", Verdict::kWait},
        {1s, "cqssc_official", "9 9 9 9 9", Verdict::kDiffer, true, "0,3,9,1,7"},
        {900s, "cqssc_portal", "0,3,9,1,7", Verdict::kDiffer, false, "9 9 9 9 9"}}},
      {"the wait counts from the source's first showing of those numbers, whatever the text",
       {{0s, "cqssc_official", "0 3 9 1 7", Verdict::kWait},
        {300s, "cqssc_official", "0,3,9,1,7", Verdict::kWait},
        {650s, "cqssc_official", "0 3 9 1 7", Verdict::kStoreAlone}}},
      {"a source alone whose digits change waits anew",
       {{0s, "cqssc_portal", "0,3,9,1,7", Verdict::kWait},
        {400s, "cqssc_portal", "1,4,0,2,8", Verdict::kWait},
        {700s, "cqssc_portal", "1,4,0,2,8", Verdict::kWait},
        {1000s, "cqssc_portal", "1,4,0,2,8", Verdict::kStoreAlone}}},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    Agreement agreement(kWait);
    const Clock::time_point start = Clock::now();
    for (const Sighting& s : story.sightings) {
      const Agreement::Judgement got = judge(agreement, 170807050, s.label, s.numbers, start + s.at);
      EXPECT_EQ(got.verdict, s.verdict) << s.label << " at " << s.at.count() << " s";
      EXPECT_EQ(got.firstDisagreement, s.firstDisagreement) << s.label << " at " << s.at.count() << " s";
      if (s.verdict == Verdict::kDiffer) {
        EXPECT_NE(got.otherLabel, s.label);
        EXPECT_EQ(got.otherText, s.otherNumbers);
      }
    }
  }
}

// The lists of numbers are held against each other, not the texts nor
// their digits: "0,39,1,7" (were it ever handed over as four numbers) has
// the digits of "0,3,9,1,7" and is another list.
TEST(Agreement, TheNumbersAreComparedNotTheirDigits) {
  Agreement agreement(kWait);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(agreement.judge(1, "cqssc_portal", "0,39,1,7", DrawnNumbers{0, 39, 1, 7}, start).verdict, Verdict::kWait);
  const Agreement::Judgement got =
      agreement.judge(1, "cqssc_official", "0 3 9 1 7", DrawnNumbers{0, 3, 9, 1, 7}, start);
  EXPECT_EQ(got.verdict, Verdict::kDiffer);
  EXPECT_EQ(got.otherText, "0,39,1,7");
  EXPECT_EQ(agreement.judge(2, "cqssc_portal", "a", DrawnNumbers{0, 3, 9, 1, 7}, start).verdict, Verdict::kWait);
  EXPECT_EQ(agreement.judge(2, "cqssc_official", "b", DrawnNumbers{0, 3, 9, 1, 7}, start).verdict, Verdict::kStore);
}

// Draws are judged apart; the board forgets the oldest beyond its bound.
TEST(Agreement, DrawsAreApartAndTheBoardIsBounded) {
  Agreement agreement(kWait);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(judge(agreement, 1, "cqssc_portal", "1 1 1 1 1", start).verdict, Verdict::kWait);
  EXPECT_EQ(judge(agreement, 2, "cqssc_official", "2 2 2 2 2", start).verdict, Verdict::kWait);
  EXPECT_EQ(judge(agreement, 2, "cqssc_portal", "2,2,2,2,2", start).verdict, Verdict::kStore);
  // Draw 1 is pushed out by as many later draws as the board holds: its
  // portal sighting is gone, so the official one waits anew.
  for (int64_t issue = 3; issue < 3 + static_cast<int64_t>(Agreement::kDrawsKept); ++issue)
    judge(agreement, issue, "cqssc_portal", "3 3 3 3 3", start);
  EXPECT_EQ(judge(agreement, 1, "cqssc_official", "1 1 1 1 1", start + 1s).verdict, Verdict::kWait);
}

// Both sources of one draw judged at once, many times over: in every round
// exactly one of the two sees the other (or both do), never neither.
TEST(Agreement, ConcurrentSightingsOfOneDrawSeeEachOther) {
  Agreement agreement(kWait);
  for (int64_t issue = 1; issue <= 200; ++issue) {
    std::atomic<int> stores{0};
    const auto run = [&](const char* label, const char* numbers) {
      if (agreement.judge(issue, label, numbers, numbersOf(numbers)).verdict == Verdict::kStore) ++stores;
    };
    std::thread portal(run, "cqssc_portal", "0,3,9,1,7");
    std::thread official(run, "cqssc_official", "0 3 9 1 7");
    portal.join();
    official.join();
    EXPECT_GE(stores.load(), 1) << "draw " << issue;
  }
}

TEST(Agreement, TheLineNamesTheDrawAndBothTextsEscaped) {
  Metrics metrics({1}, {"cqssc_portal", "cqssc_official"});
  testing::ConsoleCapture console;
  Disagreement stored;
  stored.game = 1;
  stored.issue = 170807050;
  stored.heldText = "0 3 9 1 7";
  stored.other = "cqssc_portal";
  stored.otherText = "0,3,9,1,\"8\"\n";
  reportDisagreement(metrics, stored);
  Disagreement unstored = stored;
  unstored.held = "cqssc_official";
  unstored.otherText = "0,3,9,1,8";
  reportDisagreement(metrics, unstored);
  // Found again on the next polling periods: said once.
  reportDisagreement(metrics, stored);
  reportDisagreement(metrics, unstored);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                R"(results differ: 1 170807050 stored "0 3 9 1 7", cqssc_portal shows "0,3,9,1,\"8\"\n"; )"
                R"(the stored row is left as it is)",
                R"(results differ: 1 170807050 cqssc_official shows "0 3 9 1 7", cqssc_portal shows "0,3,9,1,8"; )"
                R"(nothing stored)",
            }));
  EXPECT_EQ(metrics.games().front().disagreements, 2u);
  const std::vector<Disagreement> kept = metrics.disagreements();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].held, "cqssc_official");  // newest first
  EXPECT_EQ(kept[1].otherText, "0,3,9,1,\"8\"\n");
  EXPECT_GT(kept[1].unixSeconds, 0);
}

}  // namespace
}  // namespace collector

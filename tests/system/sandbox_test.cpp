// The local sandbox: its draw numbers, its pages as the collector's own
// adapters read them, and the shipped daemon collecting every game from it
// into a real PostgreSQL and Redis.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/fetch.h"
#include "collect/status_query.h"
#include "pages.h"
#include "sandbox.h"
#include "sources/result_shape.h"
#include "sources/source_table.h"
#include "support/child_process.h"
#include "support/collector_process.h"
#include "support/environment.h"
#include "support/pg_server.h"
#include "support/ports.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using sandbox::Draw;
using sandbox::Sandbox;
using sandbox::SandboxOptions;
using sandbox::SteadyTime;

// ---------------------------------------------------------------------------
// Draw numbers

// Day 17385 is 2017-08-07.
constexpr int64_t kAug7 = 17385;

TEST(SandboxDrawNumbers, FollowEachGamesRealForm) {
  struct Case {
    int64_t type;
    int64_t sequence;
    int64_t issue;
  } cases[] = {
      {1, kAug7 * 120 + 0, 170807001},
      {1, kAug7 * 120 + 49, 170807050},
      {1, kAug7 * 120 + 119, 170807120},
      {1, kAug7 * 120 + 120, 170808001},
      {4, kAug7 * 84 + 83, 170807084},
      {4, kAug7 * 84 + 84, 170808001},
      {7, kAug7 * 96 + 41, 170807042},
      {7, kAug7 * 96 + 95, 170807096},
      {7, kAug7 * 96 + 96, 170808001},
      {9, 0, 100000},
      {9, 899999, 999999},
      {9, 900000, 100000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sandbox::drawNumber(c.type, c.sequence), c.issue) << c.type << " " << c.sequence;
  }
}

TEST(SandboxDrawNumbers, XinjiangSiteFormHasEightDigitsForEveryDrawOfADay) {
  EXPECT_EQ(sandbox::xzsscLotteryIssue(170807042), "2017080742");
  EXPECT_EQ(sandbox::xzsscLotteryIssue(170807142), "20170807142");
  for (int64_t index = 0; index < sandbox::drawsPerDay(7); ++index) {
    const int64_t issue = sandbox::drawNumber(7, kAug7 * 96 + index);
    EXPECT_EQ(sandbox::xzsscLotteryIssue(issue).size(), 10u) << issue;
  }
}

// ---------------------------------------------------------------------------
// Pages, read by the collector's fetch and adapters

// A clock that the test steps by hand.
struct ManualClock {
  std::atomic<SteadyTime> now{std::chrono::steady_clock::now()};
  std::function<SteadyTime()> function() {
    return [this] { return now.load(); };
  }
  void advance(std::chrono::milliseconds span) { now.store(now.load() + span); }
};

std::map<std::string, std::string> settingsOf(const Sandbox& sandbox) {
  std::map<std::string, std::string> settings;
  for (const auto& [name, value] : sandbox.collectorSettings()) settings[name] = value;
  return settings;
}

struct Fetched {
  std::string body;
  bool gzipped = false;
};

Fetched get(const std::string& url) {
  Result<Reply> reply = fetchPage(url);
  EXPECT_TRUE(reply) << url << ": " << (reply ? "" : reply.error().message);
  if (!reply) return {};
  Fetched fetched;
  for (const auto& [name, value] : reply->headers()) {
    if (name == "Content-Encoding" && value == "gzip") fetched.gzipped = true;
  }
  BodyRead read = reply->readAll();
  EXPECT_FALSE(read.error) << url;
  fetched.body = std::move(read.bytes);
  return fetched;
}

GameStatus statusOf(const std::map<std::string, std::string>& settings, int64_t type) {
  Fetched fetched = get(settings.at("COLLECTOR_STATUS_URL") + std::to_string(type));
  Result<GameStatus> info = decodeGameStatus(fetched.body);
  EXPECT_TRUE(info) << fetched.body;
  return info ? *info : GameStatus{};
}

std::string spaced(const Draw& draw, int64_t type) { return sandbox::numbersText(type, draw.numbers, " "); }

// How each source looks in the sandbox; how it is asked and read is the
// collector's own row of the source table.
struct SourceLook {
  const char* label;
  bool gzip;
  std::string chinese;    // Chinese text as the page's bytes carry it
  const char* separator;  // of the numbers the adapter hands over
};

// "开奖" in GBK and in UTF-8.
const std::string kGbkText = "\xBF\xAA\xBD\xB1";
const std::string kUtf8Text = "开奖";

const SourceLook kSources[] = {
    {"cqssc_official", false, kGbkText, " "}, {"cqssc_portal", true, "组", ","},
    {"tjssc_stats", true, kGbkText, " "},     {"xzssc_official", false, kUtf8Text, " "},
    {"pk10_official", true, kGbkText, " "},
};

const Source& rowOf(const SourceLook& look) {
  for (const Source& source : sourceTable()) {
    if (source.label == look.label) return source;
  }
  ADD_FAILURE() << look.label;
  return sourceTable().front();
}

std::string urlOf(const std::map<std::string, std::string>& settings, const SourceLook& look,
                  const std::string& period) {
  const Source& source = rowOf(look);
  return sourceUrl(settings.at(std::string(source.hostSetting)), source.path, source.query(period));
}

const Found* foundIn(const Parsed& parsed) { return std::get_if<Found>(&parsed); }

TEST(SandboxPages, SourcesShowADrawAfterItsDelayInTheFormTheirAdapterReads) {
  fetchInit();
  for (const bool onePort : {false, true}) {
    SCOPED_TRACE(onePort ? "one port" : "a port per role");
    ManualClock clock;
    Sandbox sandbox(SandboxOptions{.shortestInterval = 30s,
                                   .longestInterval = 30s,
                                   .publicationDelay = 4s,
                                   .onePort = onePort,
                                   .seed = 7,
                                   .clock = clock.function()});
    ASSERT_TRUE(sandbox.start());
    const auto settings = settingsOf(sandbox);
    std::set<std::string> ports;
    for (const auto& [name, value] : settings) {
      const std::string port = value.substr(value.find("127.0.0.1:") + 10);
      ports.insert(port.substr(0, port.find('/')));
    }
    EXPECT_EQ(ports.size(), onePort ? 1u : 6u);

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("draw " + std::to_string(round));
      // Just drawn: the companion reports it, no source shows it yet; the
      // list pages and the previous draw's detail page show the previous.
      for (const SourceLook& look : kSources) {
        SCOPED_TRACE(look.label);
        const Source& source = rowOf(look);
        const std::vector<Draw> draws = sandbox.draws(source.gameType);
        const Draw& last = draws.back();
        const Draw& previous = draws[draws.size() - 2];
        const GameStatus info = statusOf(settings, source.gameType);
        EXPECT_EQ(info.game, source.gameType);
        EXPECT_EQ(info.lastPeriod, last.issue);
        EXPECT_EQ(info.lastOpen, "");
        EXPECT_EQ(std::to_string(info.lastPeriod).size(), source.gameType == 9 ? 6u : 9u);
        EXPECT_EQ(info.currentPeriod, sandbox::drawNumber(source.gameType, last.sequence + 1));
        EXPECT_GT(info.timeLeft, 0);

        const std::string lastText = std::to_string(last.issue);
        const Parsed early = source.parse(get(urlOf(settings, look, lastText)).body, lastText);
        EXPECT_TRUE(std::holds_alternative<NoDraw>(early));
        const std::string previousText = std::to_string(previous.issue);
        const Parsed before = source.parse(get(urlOf(settings, look, previousText)).body, previousText);
        ASSERT_TRUE(foundIn(before));
        EXPECT_EQ(foundIn(before)->issue, previous.issue);
      }

      // Published: every source shows it, in its own form.
      clock.advance(4s);
      for (const SourceLook& look : kSources) {
        SCOPED_TRACE(look.label);
        const Source& source = rowOf(look);
        const Draw last = sandbox.draws(source.gameType).back();
        const std::string period = std::to_string(last.issue);
        const Fetched page = get(urlOf(settings, look, period));
        EXPECT_EQ(page.gzipped, look.gzip);
        EXPECT_NE(page.body.find(look.chinese), std::string::npos);
        if (look.chinese == kGbkText) {
          EXPECT_EQ(page.body.find(kUtf8Text), std::string::npos);
        }
        if (source.gameType == 9) {
          EXPECT_GT(page.body.size(), 21000u);
        }
        const Parsed parsed = source.parse(page.body, period);
        ASSERT_TRUE(foundIn(parsed));
        EXPECT_EQ(foundIn(parsed)->issue, last.issue);
        EXPECT_EQ(foundIn(parsed)->numbers, sandbox::numbersText(source.gameType, last.numbers, look.separator));
        // And passes the source run's check of its form, with its numbers.
        EXPECT_EQ(source.separator, look.separator);
        EXPECT_EQ(readResult(source.gameType, source.separator, foundIn(parsed)->numbers),
                  std::optional<DrawnNumbers>(last.numbers));
      }

      // The notice fills last_open; a notice of a draw never drawn is
      // recorded as unknown.
      for (int64_t type : sandbox::kGameTypes) {
        const Draw last = sandbox.draws(type).back();
        get(settings.at("COLLECTOR_NOTICE_URL") + std::to_string(type) + "/" + std::to_string(last.issue));
        EXPECT_EQ(statusOf(settings, type).lastOpen, sandbox::numbersText(type, last.numbers, ","));
      }
      get(settings.at("COLLECTOR_NOTICE_URL") + "1/99");
      const std::vector<sandbox::RecordedNotice> notices = sandbox.notices();
      ASSERT_EQ(notices.size(), 5u * (round + 1));
      EXPECT_TRUE(notices[notices.size() - 2].known);
      EXPECT_FALSE(notices.back().known);

      // Then the next draw of every game: the game's current period.
      std::map<int64_t, int64_t> next;
      for (int64_t type : sandbox::kGameTypes) next[type] = statusOf(settings, type).currentPeriod;
      clock.advance(26s);
      for (int64_t type : sandbox::kGameTypes) EXPECT_EQ(sandbox.draws(type).back().issue, next[type]) << type;
    }
  }
}

// ---------------------------------------------------------------------------
// Held draws, freezing and faults, for tests of the collector under trouble

// One attempt, a short wait: the faults below must show as they are.
const FetchLimits kOneAttempt{.connectTimeout = 5s, .deadline = 5s, .pauseAfterFailure = 0ms, .attempts = 1};

void noticeOf(const std::map<std::string, std::string>& settings, int64_t type, int64_t issue) {
  get(settings.at("COLLECTOR_NOTICE_URL") + std::to_string(type) + "/" + std::to_string(issue));
}

TEST(SandboxHold, TheNextDrawWaitsForTheNoticeOrTheBound) {
  fetchInit();
  ManualClock clock;
  Sandbox sandbox(SandboxOptions{.shortestInterval = 5s,
                                 .longestInterval = 5s,
                                 .publicationDelay = 1s,
                                 .seed = 3,
                                 .clock = clock.function(),
                                 .holdUntilNoticed = 20s});
  ASSERT_TRUE(sandbox.start());
  const auto settings = settingsOf(sandbox);
  const int64_t first = sandbox.draws(4).back().issue;

  // Due, but the last draw is not noticed: it stays the last.
  clock.advance(8s);
  EXPECT_EQ(sandbox.draws(4).back().issue, first);
  EXPECT_EQ(statusOf(settings, 4).lastPeriod, first);

  // The notice lets the next draw come at once (it was due already), and
  // the one after it one interval later, once that one is noticed too.
  noticeOf(settings, 4, first);
  const std::vector<Draw> afterNotice = sandbox.draws(4);
  ASSERT_EQ(afterNotice.back().sequence, afterNotice[afterNotice.size() - 2].sequence + 1);
  const Draw& second = afterNotice.back();
  EXPECT_EQ(second.drawnAt, clock.now.load());
  noticeOf(settings, 4, second.issue);
  clock.advance(4s);
  EXPECT_EQ(sandbox.draws(4).back().issue, second.issue);
  clock.advance(1s);
  const Draw third = sandbox.draws(4).back();
  EXPECT_EQ(third.sequence, second.sequence + 1);

  // Never noticed: the bound lets the next draw come and counts the draw
  // as skipped.
  clock.advance(19s);
  EXPECT_EQ(sandbox.draws(4).back().issue, third.issue);
  EXPECT_TRUE(sandbox.skippedDraws(4).empty());
  clock.advance(1s);
  EXPECT_EQ(sandbox.draws(4).back().sequence, third.sequence + 1);
  EXPECT_EQ(sandbox.skippedDraws(4), std::vector<int64_t>{third.issue});
  EXPECT_TRUE(sandbox.skippedDraws(1).empty());
}

// The honest companion: draws come on their own clock, and the status
// keeps reporting the oldest draw without a notice, pending, until its
// notice or the bound; game 9 may draw at a pace of its own.
TEST(SandboxPending, DrawsComeOnTimeAndTheOldestUnnoticedStaysPending) {
  fetchInit();
  ManualClock clock;
  Sandbox sandbox(SandboxOptions{.shortestInterval = 5s,
                                 .longestInterval = 5s,
                                 .publicationDelay = 0s,
                                 .seed = 4,
                                 .clock = clock.function(),
                                 .pendingUntilNoticed = 20s,
                                 .currentOnlyShortestInterval = 15s,
                                 .currentOnlyLongestInterval = 15s});
  ASSERT_TRUE(sandbox.start());
  const auto settings = settingsOf(sandbox);
  const Draw first = sandbox.draws(7).back();
  // The companion heard of the draws before the start.
  EXPECT_EQ(statusOf(settings, 7).lastPeriod, first.issue);

  clock.advance(11s);  // two more draws, on time, none noticed
  const std::vector<Draw> drawn = sandbox.draws(7);
  ASSERT_EQ(drawn.back().sequence, first.sequence + 2);
  EXPECT_EQ(statusOf(settings, 7).lastPeriod, first.issue);
  EXPECT_EQ(statusOf(settings, 7).lastOpen, "");
  const int64_t second = drawn[drawn.size() - 2].issue;
  noticeOf(settings, 7, first.issue);
  EXPECT_EQ(statusOf(settings, 7).lastPeriod, second);  // the next one still waits
  noticeOf(settings, 7, second);
  noticeOf(settings, 7, drawn.back().issue);
  EXPECT_EQ(statusOf(settings, 7).lastPeriod, drawn.back().issue);
  EXPECT_EQ(statusOf(settings, 7).lastOpen, sandbox::numbersText(7, drawn.back().numbers, ","));
  EXPECT_EQ(sandbox.draws(9).size(), sandbox::Schedule::kHistory + 1);  // 15 s apart: not yet
  EXPECT_EQ(sandbox.draws(4).size(), sandbox::Schedule::kHistory + 1);

  // Never noticed: past the bound it is given up and counted as skipped.
  clock.advance(5s);
  const Draw fourth = sandbox.draws(7).back();
  EXPECT_EQ(statusOf(settings, 7).lastPeriod, fourth.issue);
  EXPECT_TRUE(sandbox.skippedDraws(7).empty());
  clock.advance(21s);
  EXPECT_NE(statusOf(settings, 7).lastPeriod, fourth.issue);
  const std::vector<int64_t> skipped = sandbox.skippedDraws(7);
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped.front(), fourth.issue);
  EXPECT_EQ(sandbox.draws(9).size(), sandbox::Schedule::kHistory + 3);  // 37 s: two more of games 4 and 9
  EXPECT_EQ(sandbox.draws(4).size(), sandbox::Schedule::kHistory + 3);
}

TEST(SandboxHold, AFrozenScheduleDrawsNoMoreButStillPublishes) {
  fetchInit();
  ManualClock clock;
  Sandbox sandbox(SandboxOptions{
      .shortestInterval = 5s, .longestInterval = 5s, .publicationDelay = 2s, .seed = 5, .clock = clock.function()});
  ASSERT_TRUE(sandbox.start());
  const auto settings = settingsOf(sandbox);
  clock.advance(5s);
  sandbox.freeze();
  const Draw last = sandbox.draws(9).back();
  EXPECT_EQ(last.drawnAt, clock.now.load());  // the draw due at the freeze came
  clock.advance(60s);
  EXPECT_EQ(sandbox.draws(9).back().issue, last.issue);
  EXPECT_EQ(statusOf(settings, 9).lastPeriod, last.issue);
  const Source& pk10 = rowOf(kSources[4]);
  const std::string period = std::to_string(last.issue);
  const Parsed parsed = pk10.parse(get(urlOf(settings, kSources[4], period)).body, period);
  ASSERT_TRUE(foundIn(parsed));
  EXPECT_EQ(foundIn(parsed)->issue, last.issue);
}

TEST(SandboxFaults, TheNoticeEndpointRefusesAsToldForItsSpan) {
  fetchInit();
  ManualClock clock;
  Sandbox sandbox(SandboxOptions{
      .shortestInterval = 30s, .longestInterval = 30s, .seed = 9, .clock = clock.function(), .hangFor = 300ms});
  ASSERT_TRUE(sandbox.start());
  const auto settings = settingsOf(sandbox);
  const Draw last = sandbox.draws(7).back();
  const std::string url = settings.at("COLLECTOR_NOTICE_URL") + "7/" + std::to_string(last.issue);

  struct Case {
    sandbox::Fault fault;
    int status;  // 0: no reply at all
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {sandbox::Fault::kUnavailable, 503, 0ms},  {sandbox::Fault::kDrop, 0, 0ms},
      {sandbox::Fault::kHang, 0, 300ms},         {sandbox::Fault::kTooMany, 429, 0ms},
      {sandbox::Fault::kUnauthorized, 401, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    sandbox.setNoticeFault(c.fault, 10s);
    const auto began = std::chrono::steady_clock::now();
    Result<Reply> reply = fetchPage(url, kOneAttempt);
    EXPECT_GE(std::chrono::steady_clock::now() - began, c.atLeast);
    if (c.status == 0) {
      EXPECT_FALSE(reply);
    } else {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status(), c.status);
    }
    EXPECT_EQ(statusOf(settings, 7).lastOpen, "");
    const sandbox::RecordedNotice heard = sandbox.notices().back();
    EXPECT_TRUE(heard.refused);
    EXPECT_TRUE(heard.known);
    EXPECT_EQ(heard.issue, last.issue);
  }

  // The span over, the notice is taken.
  clock.advance(10s);
  Result<Reply> taken = fetchPage(url, kOneAttempt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status(), 200);
  EXPECT_FALSE(sandbox.notices().back().refused);
  EXPECT_EQ(statusOf(settings, 7).lastOpen, sandbox::numbersText(7, last.numbers, ","));
  EXPECT_EQ(sandbox.notices().size(), 6u);

  // clearFaults ends a fault before its span.
  sandbox.setNoticeFault(sandbox::Fault::kUnavailable, 60s);
  sandbox.clearFaults();
  Result<Reply> cleared = fetchPage(url, kOneAttempt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status(), 200);
}

TEST(SandboxFaults, AHangingSourceKeepsRequestsAndTheOthersAnswer) {
  fetchInit();
  ManualClock clock;
  Sandbox sandbox(SandboxOptions{
      .shortestInterval = 30s, .longestInterval = 30s, .seed = 11, .clock = clock.function(), .hangFor = 300ms});
  ASSERT_TRUE(sandbox.start());
  const auto settings = settingsOf(sandbox);
  sandbox.setSourceHang("tjssc_stats", 5s);
  for (const SourceLook& look : kSources) {
    SCOPED_TRACE(look.label);
    const auto began = std::chrono::steady_clock::now();
    Result<Reply> reply = fetchPage(urlOf(settings, look, "1"), kOneAttempt);
    const bool hangs = std::string_view(look.label) == "tjssc_stats";
    EXPECT_EQ(reply.has_value(), !hangs);
    if (hangs) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    }
  }
  clock.advance(5s);
  EXPECT_TRUE(fetchPage(urlOf(settings, kSources[2], "1"), kOneAttempt));
}

// A misstating source of game 1 shows its newest draw with wrong digits or
// a text that is no result, as its adapter reads it, for the span only.
TEST(SandboxFaults, AMisstatingSourceShowsWrongDigitsOrNoResultForItsSpan) {
  fetchInit();
  ManualClock clock;
  Sandbox sandbox(SandboxOptions{.shortestInterval = 600s,
                                 .longestInterval = 600s,
                                 .publicationDelay = 0ms,
                                 .seed = 13,
                                 .clock = clock.function()});
  ASSERT_TRUE(sandbox.start());
  const auto settings = settingsOf(sandbox);
  const Draw last = sandbox.draws(1).back();
  const std::string period = std::to_string(last.issue);
  std::string wrong = sandbox::numbersText(1, last.numbers, ",");
  for (char& c : wrong)
    if (c != ',') c = c == '9' ? '0' : static_cast<char>(c + 1);
  const std::string right = sandbox::numbersText(1, last.numbers, ",");
  const struct {
    size_t source;  // in kSources
    sandbox::Misstatement how;
    std::string shown;  // as the adapter hands it over
  } cases[] = {
      {1, sandbox::Misstatement::kWrongDigits, wrong},
      {1, sandbox::Misstatement::kPlaceholder, "-,-,-,-,-"},
      {0, sandbox::Misstatement::kWrongDigits, commasToSpaces(wrong)},
      {0, sandbox::Misstatement::kPlaceholder, commasToSpaces(right.substr(0, right.size() - 1) + ",")},
  };
  for (const auto& c : cases) {
    const SourceLook& look = kSources[c.source];
    SCOPED_TRACE(std::string(look.label) + " " + c.shown);
    sandbox.setSourceMisstatement(look.label, c.how, 5s);
    const Parsed misstated = rowOf(look).parse(get(urlOf(settings, look, period)).body, period);
    ASSERT_NE(foundIn(misstated), nullptr);
    EXPECT_EQ(foundIn(misstated)->numbers, c.shown);
    // Wrong digits are a result in the source's form; the placeholders are
    // none, and the source run refuses them.
    EXPECT_EQ(readResult(1, rowOf(look).separator, c.shown).has_value(), c.how == sandbox::Misstatement::kWrongDigits);
    // The other source of the game tells the truth meanwhile.
    const SourceLook& other = kSources[1 - c.source];
    const Parsed told = rowOf(other).parse(get(urlOf(settings, other, period)).body, period);
    ASSERT_NE(foundIn(told), nullptr);
    EXPECT_EQ(readResult(1, rowOf(other).separator, foundIn(told)->numbers), std::optional<DrawnNumbers>(last.numbers));
    clock.advance(5s);
    const Parsed after = rowOf(look).parse(get(urlOf(settings, look, period)).body, period);
    ASSERT_NE(foundIn(after), nullptr);
    EXPECT_EQ(readResult(1, rowOf(look).separator, foundIn(after)->numbers), std::optional<DrawnNumbers>(last.numbers));
    sandbox.clearFaults();
    clock.advance(-5s);  // the same draw newest for the next case
  }
}

// ---------------------------------------------------------------------------
// The program, as operators start it

// Reads the env file draw-sandbox writes, as (variable, value).
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// draw-sandbox with `flags`, its settings read from the env file it writes;
// stopped with SIGTERM when it goes.
class RunningSandbox {
 public:
  explicit RunningSandbox(std::vector<std::string> flags)
      : envFile_(dir_.path() + "/sandbox.env"), process_(argvOf(std::move(flags), envFile_), {"PATH=/usr/bin:/bin"}) {}
  ~RunningSandbox() { stop(); }

  // Waits for the env file; empty when the program ended or wrote none.
  std::map<std::string, std::string> settings() {
    if (!testing::waitUntil([this] { return std::filesystem::exists(envFile_); }, 10s)) return {};
    return readEnvFile(envFile_);
  }
  std::optional<testing::ChildExit> stop() {
    if (stopped_) return std::nullopt;
    stopped_ = true;
    if (process_.ok()) kill(process_.pid(), SIGTERM);
    return process_.wait(10s);
  }

 private:
  static std::vector<std::string> argvOf(std::vector<std::string> flags, const std::string& envFile) {
    flags.insert(flags.begin(), SANDBOX_BINARY);
    flags.push_back("--env-file=" + envFile);
    return flags;
  }

  testing::TempDir dir_;
  std::string envFile_;
  testing::ChildProcess process_;
  bool stopped_ = false;
};

// The port of a host:port or of a URL "http://host:port/path".
std::string portOf(const std::string& value) {
  std::string rest = value.substr(value.rfind(':') + 1);
  if (value.starts_with("http://")) {
    const std::string hostPort = value.substr(7, value.find('/', 7) - 7);
    rest = hostPort.substr(hostPort.rfind(':') + 1);
  }
  return rest;
}

TEST(SandboxProgram, HelpExplainsEveryOption) {
  testing::ChildProcess help({SANDBOX_BINARY, "--help"}, {});
  ASSERT_TRUE(help.ok());
  std::optional<testing::ChildExit> done = help.wait(10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0);
  for (const char* option :
       {"--draw-interval=", "--publication-delay=", "--wait-for-notices", "--one-port",
        "--companion-port=", "--cqssc-official-port=", "--cqssc-portal-port=", "--tjssc-stats-port=",
        "--xzssc-official-port=", "--pk10-official-port=", "--env-file=", "--seed=", "SANDBOX_DRAW_INTERVAL",
        "SANDBOX_PUBLICATION_DELAY", "SANDBOX_ONE_PORT", "Exit status"}) {
    // Named in the usage line and again, explained, in the text below it.
    const size_t usage = done->out.find(option);
    EXPECT_NE(usage, std::string::npos) << option;
    if (std::string_view(option).starts_with("--") && usage != std::string::npos) {
      EXPECT_NE(done->out.find("\n  " + std::string(option), usage), std::string::npos) << option << " unexplained";
    }
  }
}

// Each role on the port asked for, written so into the settings, and
// answering there.
TEST(SandboxProgram, ListensOnTheFixedPortsAskedFor) {
  fetchInit();
  const std::vector<std::string> options = {"companion",   "cqssc-official", "cqssc-portal",
                                            "tjssc-stats", "xzssc-official", "pk10-official"};
  std::vector<std::string> flags;
  std::set<int> ports;
  while (ports.size() < options.size()) ports.insert(testing::freeLoopbackPort());
  auto port = ports.begin();
  std::map<std::string, std::string> wanted;  // setting -> port
  for (const std::string& option : options) {
    flags.push_back("--" + option + "-port=" + std::to_string(*port));
    std::string setting = option == "companion" ? "COLLECTOR_STATUS_URL" : "COLLECTOR_SOURCE_" + option;
    std::replace(setting.begin(), setting.end(), '-', '_');
    std::transform(setting.begin(), setting.end(), setting.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    wanted[setting] = std::to_string(*port++);
  }
  RunningSandbox program(flags);
  const std::map<std::string, std::string> settings = program.settings();
  ASSERT_FALSE(settings.empty()) << "draw-sandbox wrote no settings";
  for (const auto& [setting, expected] : wanted) {
    ASSERT_TRUE(settings.contains(setting)) << setting;
    EXPECT_EQ(portOf(settings.at(setting)), expected) << setting << "=" << settings.at(setting);
  }
  EXPECT_EQ(portOf(settings.at("COLLECTOR_NOTICE_URL")), wanted.at("COLLECTOR_STATUS_URL"));
  EXPECT_GT(statusOf(settings, 1).lastPeriod, 0);
  for (const Source& source : sourceTable()) {
    Result<Reply> reply = fetchPage("http://" + settings.at(std::string(source.hostSetting)) + "/");
    EXPECT_TRUE(reply) << source.label;
  }
  std::optional<testing::ChildExit> stopped = program.stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 0) << stopped->err;
}

// Bad ports are refused before anything listens, with exit status 2 and a
// line that says what is wrong; a port in use with 1, naming it.
TEST(SandboxProgram, RefusesBadPortsByName) {
  const int port = testing::freeLoopbackPort();
  const std::string taken = std::to_string(port);
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"--companion-port=70000"}, 2, "bad option --companion-port=70000"},
      {{"--companion-port=0"}, 2, "bad option --companion-port=0"},
      {{"--tjssc-stats-port=x"}, 2, "bad option --tjssc-stats-port=x"},
      {{"--nowhere-port=9000"}, 2, "bad option --nowhere-port=9000"},
      {{"--wait-for-notices=0"}, 2, "bad option --wait-for-notices=0"},
      {{"--companion-port=" + taken, "--pk10-official-port=" + taken},
       2,
       "port " + taken + " is given to both companion and pk10_official"},
      {{"--one-port", "--cqssc-portal-port=" + taken}, 2, "no port for cqssc_portal"},
  };
  for (const Case& bad : cases) {
    std::vector<std::string> argv{SANDBOX_BINARY};
    argv.insert(argv.end(), bad.flags.begin(), bad.flags.end());
    testing::ChildProcess process(argv, {});
    ASSERT_TRUE(process.ok());
    std::optional<testing::ChildExit> done = process.wait(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, bad.status) << bad.says;
    EXPECT_NE(done->err.find(bad.says), std::string::npos) << done->err;
  }

  testing::HttpServer holder;
  ASSERT_TRUE(holder.start(port));
  testing::ChildProcess process({SANDBOX_BINARY, "--xzssc-official-port=" + taken}, {});
  std::optional<testing::ChildExit> done = process.wait(10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 1);
  EXPECT_NE(done->err.find("port " + taken + " (xzssc_official)"), std::string::npos) << done->err;
}

// --wait-for-notices: the draws go on, and the companion keeps reporting
// the oldest unnoticed one as pending until its notice arrives; without
// it, the companion reports the last draw.
TEST(SandboxProgram, WithWaitForNoticesTheCompanionKeepsADrawPendingUntilItsNotice) {
  fetchInit();
  for (const bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "--wait-for-notices" : "without it");
    std::vector<std::string> flags{"--draw-interval=0.5", "--publication-delay=0"};
    if (waits) flags.push_back("--wait-for-notices=60");
    RunningSandbox program(flags);
    const std::map<std::string, std::string> settings = program.settings();
    ASSERT_FALSE(settings.empty()) << "draw-sandbox wrote no settings";
    const GameStatus first = statusOf(settings, 7);
    ASSERT_GT(first.lastPeriod, 0);
    EXPECT_EQ(first.lastOpen, "");
    // Several draws later (each game draws every 0.5 s).
    std::this_thread::sleep_for(2s);
    const GameStatus later = statusOf(settings, 7);
    if (!waits) {
      EXPECT_NE(later.lastPeriod, first.lastPeriod);
      continue;
    }
    EXPECT_EQ(later.lastPeriod, first.lastPeriod);
    EXPECT_EQ(later.lastOpen, "");
    noticeOf(settings, 7, first.lastPeriod);
    const GameStatus next = statusOf(settings, 7);
    EXPECT_NE(next.lastPeriod, first.lastPeriod);  // the next unnoticed draw
    EXPECT_EQ(next.lastOpen, "");
  }
}

// ---------------------------------------------------------------------------
// The daemon against the sandbox

std::vector<std::string> linesOf(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using DrawKey = std::pair<int64_t, int64_t>;  // (type, issue)

TEST(SandboxEndToEnd, TheDaemonStoresAndAnnouncesEveryGameOnceOverSeveralDraws) {
  constexpr size_t kDrawsPerGame = 3;
  testing::RedisServer redis;
  ASSERT_TRUE(redis.start());
  testing::PgServer pg;
  ASSERT_TRUE(pg.start());
  ASSERT_TRUE(pg.createResultsDatabase("ruvo", SCHEMA_FILE, "collector", "sandbox-pw"));

  // Real time until the test freezes it: then no new draw comes, and what
  // the daemon has in hand can settle before it is stopped.
  std::atomic<SteadyTime> frozenAt{SteadyTime::max()};
  Sandbox sandbox(SandboxOptions{
      .shortestInterval = 4s, .longestInterval = 6s, .publicationDelay = 1s, .onePort = true, .clock = [&frozenAt] {
        return std::min(std::chrono::steady_clock::now(), frozenAt.load());
      }});
  ASSERT_TRUE(sandbox.start());

  char dirPattern[] = "/tmp/collector-sandbox-XXXXXX";
  ASSERT_NE(mkdtemp(dirPattern), nullptr);
  const std::string dir = dirPattern;
  const std::string passwordFile = dir + "/db-password";
  const std::string outFile = dir + "/collector.out";
  {
    std::ofstream(passwordFile) << "sandbox-pw\n";
    chmod(passwordFile.c_str(), 0600);
  }
  auto settings = sandbox.collectorSettings();
  settings.insert(settings.end(), {{"COLLECTOR_REDIS_ADDR", "127.0.0.1:" + std::to_string(redis.port())},
                                   {"COLLECTOR_DB_ADDR", pg.address()},
                                   {"COLLECTOR_DB_USER", "collector"},
                                   {"COLLECTOR_DB_PASSWORD_FILE", passwordFile},
                                   {"COLLECTOR_POLL_INTERVAL_MS", "1000"},
                                   {"COLLECTOR_STATE_DIR", dir + "/state"}});
  testing::CollectorProcess collector(COLLECTOR_BINARY,
                                      testing::environmentWith(testing::inheritedEnvironment(), settings), outFile);
  ASSERT_TRUE(collector.start());

  auto noticed = [&] {
    std::set<DrawKey> keys;
    for (const auto& notice : sandbox.notices()) keys.emplace(notice.type, notice.issue);
    return keys;
  };
  auto stored = [&] {
    std::map<DrawKey, std::string> rows;
    auto result = pg.exec("SELECT type, issue, data FROM data", "ruvo");
    EXPECT_TRUE(result);
    if (!result) return rows;
    for (const testing::PgRow& row : *result) {
      rows[{std::stoll(row[0].value_or("0")), std::stoll(row[1].value_or("0"))}] = row[2].value_or("");
    }
    return rows;
  };
  auto everyGameHasEnough = [&] {
    std::map<int64_t, size_t> perGame;
    for (const DrawKey& key : noticed()) ++perGame[key.first];
    for (int64_t type : sandbox::kGameTypes) {
      if (perGame[type] < kDrawsPerGame) return false;
    }
    return true;
  };
  const bool enough = testing::waitUntil(everyGameHasEnough, 50s, 200ms);
  frozenAt.store(std::chrono::steady_clock::now());
  auto settled = [&] {
    std::set<DrawKey> rows;
    for (const auto& [key, numbers] : stored()) rows.insert(key);
    return rows == noticed();
  };
  EXPECT_TRUE(testing::waitUntil(settled, 10s, 200ms));
  std::this_thread::sleep_for(1500ms);  // one more poll: nothing new may come
  collector.end(SIGTERM);

  const std::vector<std::string> lines = linesOf(outFile);
  std::string output;
  for (const std::string& line : lines) output += line + "\n";
  ASSERT_TRUE(enough) << output;

  // One row per draw, with the drawn numbers; game 1 as the winning
  // adapter wrote them (the official page with spaces, the portal with
  // commas).
  const std::map<DrawKey, std::string> rows = stored();
  std::map<int64_t, size_t> rowsPerGame;
  for (int64_t type : sandbox::kGameTypes) {
    std::map<int64_t, Draw> drawn;
    for (const Draw& draw : sandbox.draws(type)) drawn[draw.issue] = draw;
    for (const auto& [key, numbers] : rows) {
      if (key.first != type) continue;
      ++rowsPerGame[type];
      ASSERT_TRUE(drawn.contains(key.second)) << type << " " << key.second;
      const Draw& draw = drawn[key.second];
      if (type == 1 && numbers.find(',') != std::string::npos) {
        EXPECT_EQ(numbers, sandbox::numbersText(type, draw.numbers, ","));
      } else {
        EXPECT_EQ(numbers, spaced(draw, type)) << key.second;
      }
    }
    EXPECT_GE(rowsPerGame[type], kDrawsPerGame) << type;
  }

  // One notice per stored draw, nothing else.
  std::multiset<DrawKey> notices;
  for (const auto& notice : sandbox.notices()) {
    EXPECT_TRUE(notice.known) << notice.type << " " << notice.issue;
    notices.emplace(notice.type, notice.issue);
  }
  std::multiset<DrawKey> rowKeys;
  for (const auto& [key, numbers] : rows) rowKeys.insert(key);
  EXPECT_EQ(notices, rowKeys);

  // The daemon printed only what a healthy run prints: a source line and a
  // success line per draw, and lock waits between the two adapters of
  // game 1.
  size_t sourceLines = 0, successLines = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("来源： ")) {
      ++sourceLines;
    } else if (line.find(" 成功入库： \t ") != std::string::npos) {
      ++successLines;
    } else {
      EXPECT_TRUE(line == "PONG <nil>" || line.starts_with("redisClient.HSetNX boo == false, ")) << line;
    }
  }
  EXPECT_EQ(sourceLines, rows.size()) << output;
  EXPECT_EQ(successLines, rows.size()) << output;

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace collector

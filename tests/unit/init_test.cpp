// Start-up in the same process: settings, the PG* environment, the shared
// objects and the PING line.
#include "app/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

#include "support/console_capture.h"
#include "support/ports.h"
#include "support/redis_server.h"
#include "support/source_settings.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

using testing::ConsoleCapture;

// `values` and the five source hosts that start-up requires.
EnvLookup envOf(std::map<std::string, std::string> values) {
  for (const auto& [name, host] : testing::sourceSettings()) values.try_emplace(name, host);
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Start-up with nothing listening where Redis should be.
std::unique_ptr<Runtime> startWithoutRedis(const testing::TempDir& state) {
  auto started = startUp(envOf({{"COLLECTOR_DB_USER", "collector"},
                                {"COLLECTOR_REDIS_ADDR", "127.0.0.1:" + std::to_string(testing::freeLoopbackPort())},
                                {"COLLECTOR_STATE_DIR", state.path()}}));
  EXPECT_TRUE(started) << started.error().message;
  if (!started) return nullptr;
  std::unique_ptr<Daemon> daemon(*started);  // the daemon never frees it; the test does
  return std::move(daemon->runtime);
}

TEST(StartUp, BadSettingsFailBeforeAnythingIsCreated) {
  const struct {
    std::map<std::string, std::string> env;
    std::string named;
  } cases[] = {
      {{}, "COLLECTOR_DB_USER"},
      {{{"COLLECTOR_DB_USER", "collector"}, {"COLLECTOR_SOURCE_CQSSC_PORTAL", "cqssc-portal.invalid"}},
       "COLLECTOR_SOURCE_CQSSC_PORTAL"},
  };
  for (const auto& c : cases) {
    ConsoleCapture console;
    auto rt = startUp(envOf(c.env));
    ASSERT_FALSE(rt);
    EXPECT_NE(rt.error().message.find(c.named), std::string::npos) << rt.error().message;
    EXPECT_EQ(rt.error().exitStatus, kExitBadSetting);
    EXPECT_TRUE(console.lines().empty());
  }
}

TEST(StartUp, BuildsTheSharedObjectsAndPrintsThePingLine) {
  testing::RedisServer redis;
  ASSERT_TRUE(redis.start());
  setenv("PGAPPNAME", "not-the-collector", 1);
  ConsoleCapture console;
  testing::TempDir state;
  {
    // Two notices an earlier run could not deliver, and a record it was
    // writing when it was killed.
    Result<NoticeLog::Opened> earlier = NoticeLog::open(state.path());
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(earlier->log->recordQueued(Notice{4, 170807042}));
    ASSERT_TRUE(earlier->log->recordQueued(Notice{1, 170807050}));
  }
  std::ofstream(state.file("notices.log"), std::ios::app) << "queued 9 64";
  auto started = startUp(envOf({{"COLLECTOR_DB_USER", "collector"},
                                {"COLLECTOR_REDIS_ADDR", "127.0.0.1:" + std::to_string(redis.port())},
                                {"COLLECTOR_DB_ADDR", "127.0.0.1:9"},
                                {"COLLECTOR_FETCH_TIMEOUT_MS", "7000"},
                                {"COLLECTOR_STATE_DIR", state.path()}}));
  ASSERT_TRUE(started) << started.error().message;
  std::unique_ptr<Daemon> daemon(*started);  // the daemon never frees it; the test does
  const std::unique_ptr<Runtime>& rt = daemon->runtime;
  EXPECT_EQ(console.lines(), std::vector<std::string>{"PONG <nil>"});
  EXPECT_EQ(std::getenv("PGAPPNAME"), nullptr);
  EXPECT_EQ(rt->notices->capacity(), kNoticeCapacity);
  ASSERT_EQ(rt->notices->size(), 2u);  // in their original order, ahead of the retry task
  EXPECT_EQ(rt->notices->take(), (Notice{4, 170807042}));
  EXPECT_EQ(rt->notices->take(), (Notice{1, 170807050}));
  EXPECT_EQ(rt->sources.size(), sourceTable().size());
  // The fetch time limit sets both limits of every fetch; pauses and
  // attempts stay built in.
  EXPECT_EQ(rt->fetchLimits.connectTimeout, std::chrono::milliseconds(7000));
  EXPECT_EQ(rt->fetchLimits.deadline, std::chrono::milliseconds(7000));
  EXPECT_EQ(rt->fetchLimits.pauseAfterFailure, FetchLimits{}.pauseAfterFailure);
  EXPECT_EQ(rt->fetchLimits.attempts, 3);
  EXPECT_EQ(rt->postgres->stats().open, 0u);  // the database is first contacted by a store
  EXPECT_EQ(rt->redis->stats().open, 1u);
}

TEST(StartUp, StateFolderThatCannotBeMadeFailsNamingTheSetting) {
  testing::TempDir dir;
  std::ofstream(dir.file("file")) << "x";
  ConsoleCapture console;
  auto rt = startUp(envOf({{"COLLECTOR_DB_USER", "collector"}, {"COLLECTOR_STATE_DIR", dir.file("file/state")}}));
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().message.rfind("COLLECTOR_STATE_DIR: cannot create " + dir.file("file/state"), 0), 0u)
      << rt.error().message;
  EXPECT_TRUE(console.lines().empty());
}

// Two collectors on one state folder would each rewrite the other's
// notices.log: the second stops at once, with a status a service manager
// restarts, and leaves the folder as it was.
TEST(StartUp, AStateFolderInUseStopsTheSecondCollector) {
  testing::TempDir state;
  const auto env = envOf({{"COLLECTOR_DB_USER", "collector"},
                          {"COLLECTOR_REDIS_ADDR", "127.0.0.1:" + std::to_string(testing::freeLoopbackPort())},
                          {"COLLECTOR_STATE_DIR", state.path()}});
  ConsoleCapture console;
  auto first = startUp(env);
  ASSERT_TRUE(first) << first.error().message;
  std::unique_ptr<Daemon> running(*first);
  ASSERT_TRUE(running->runtime->noticeLog->recordQueued(Notice{4, 170807042}));
  std::ifstream log(state.file("notices.log"));
  const std::string before((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());

  auto second = startUp(env);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().exitStatus, kExitMayPass);
  EXPECT_EQ(second.error().message, "COLLECTOR_STATE_DIR: " + state.path() +
                                        " is in use by another collector (it holds " + state.path() + "/lock)");
  std::ifstream after(state.file("notices.log"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), before);

  // Once the first is gone, the folder is free again, and its notice is there.
  running.reset();
  auto third = startUp(env);
  ASSERT_TRUE(third) << third.error().message;
  std::unique_ptr<Daemon> next(*third);
  EXPECT_EQ(next->runtime->notices->size(), 1u);
}

TEST(StartUp, DamagedStateIsOneLineAndTheGoodNoticesStay) {
  testing::TempDir state;
  std::ofstream(state.file("notices.log")) << "garbage\n" << noticeRecord("queued", Notice{7, 40}) << "\n";
  ConsoleCapture console;
  std::unique_ptr<Runtime> rt = startWithoutRedis(state);
  ASSERT_TRUE(rt);
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);  // the state line, then the PING line
  EXPECT_EQ(lines[0].rfind("done() state: " + state.file("notices.log") + ": 1 damaged records skipped", 0), 0u)
      << lines[0];
  EXPECT_EQ(rt->notices->size(), 1u);
}

// A state file that cannot be read stops start-up and is left as it was;
// it waits for someone to look. A full disk does not: the file is read,
// used as it is, and the start goes on with one line.
TEST(StartUp, AStateFileThatCannotBeReadStopsStartUpAndAFullDiskDoesNot) {
  const std::string record = noticeRecord("queued", Notice{7, 40}) + "\n";
  {
    testing::TempDir state;
    const std::string log = state.file("notices.log");
    ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
    ConsoleCapture console;
    auto rt = startUp(envOf({{"COLLECTOR_DB_USER", "collector"}, {"COLLECTOR_STATE_DIR", state.path()}}));
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().exitStatus, kExitBadSetting);
    EXPECT_EQ(rt.error().message, "COLLECTOR_STATE_DIR: cannot read " + log + ": Is a directory");
  }
  testing::TempDir state;
  const std::string log = state.file("notices.log");
  std::ofstream(log) << "garbage\n" << record;
  ASSERT_EQ(::symlink("/dev/full", (log + ".tmp").c_str()), 0);
  ConsoleCapture console;
  std::unique_ptr<Runtime> rt = startWithoutRedis(state);
  ASSERT_TRUE(rt);
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);  // the state line, then the PING line
  EXPECT_EQ(lines[0], "done() state: " + log +
                          ": 1 damaged records skipped, 1 undelivered notices kept; the file stays in use as it is "
                          "(cannot write " +
                          log + ".tmp: No space left on device)");
  EXPECT_EQ(rt->notices->size(), 1u);
  std::ifstream kept(log);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()),
            "garbage\n" + record);
}

TEST(StartUp, RedisDownIsOneLineStartingWithASpace) {
  testing::TempDir state;
  ConsoleCapture console;
  std::unique_ptr<Runtime> rt = startWithoutRedis(state);
  ASSERT_TRUE(rt);
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(" ", 0), 0u);
  EXPECT_GT(lines[0].size(), 1u);
}

// Resident memory of this process, in kB.
int64_t residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return 0;
}

TEST(StartUp, LargeBuffersFreedOnTheirOwnThreadsGoBackToTheSystem) {
  if (!std::string_view(COLLECTOR_SANITIZE_NAME).empty()) GTEST_SKIP() << "the sanitizers have allocators of their own";
  ConsoleCapture console;
  testing::TempDir state;
  std::unique_ptr<Runtime> rt = startWithoutRedis(state);
  // What source runs do: a body of some MiB, filled, then freed, each on a
  // thread of its own, several at once. The first run's buffer comes and
  // goes first.
  const auto runs = [](int count, size_t bytes) {
    std::latch allHold(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&allHold, bytes] {
        std::string body(bytes, 'x');
        allHold.arrive_and_wait();
      });
    }
    for (std::thread& thread : threads) thread.join();
  };
  runs(1, 16u << 20);
  const int64_t before = residentKb();
  runs(8, 8u << 20);
  // glibc's own choice would keep the 8 MiB of each thread's arena.
  EXPECT_LT(residentKb() - before, 16 * 1024);
}

}  // namespace
}  // namespace collector

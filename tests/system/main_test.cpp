// The shipped binary, started as operators start it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/usage.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/metrics_endpoint.h"
#include "support/ports.h"
#include "support/redis_server.h"
#include "support/source_settings.h"
#include "support/temp_dir.h"
#include "testkit/http_server.h"

// Runs the built collector binary as a child process and judges it from outside: exit status, the
// text on its two output streams, its listening ports and the HTTP requests it makes. Each test
// builds an environment, starts a Daemon with it, and then either reads lines with nextLine()
// while the process runs or calls wait() to collect its status and errors. Real local servers
// stand at the other end of its connections, and ports with no listener play the part of a service
// that is down. A process still running at the end of a test is killed by the destructor.
extern char** environ;

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpServer;
using testing::RedisServer;

// draw-collector as a child process with its own environment and
// arguments; standard error is read through a pipe, standard output too
// unless it goes to the file `stdoutFile`.
class Daemon {
 public:
  // The child gets exactly `env` as its environment, so settings in the shell that runs the tests
  // reach it only if a caller puts them there. Both vectors are taken by value because posix_spawn
  // wants mutable char pointers into strings that stay alive until the call returns.
  explicit Daemon(std::vector<std::string> env, std::vector<std::string> args = {}, std::string stdoutFile = "") {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFile.empty()) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      // There is no O_CREAT, so the caller must have created the file already. The journal test
      // has to do so anyway, because it needs the file's inode before the start.
      posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_APPEND, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(COLLECTOR_BINARY)};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, COLLECTOR_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copies of the write ends. While one stayed open here, a read
    // would never reach end of file after the child exits, and the loop in wait() would block.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // With a file, the output pipe carries nothing. Its read end is replaced by a separate
    // descriptor on the file, which has its own offset and so reads from the first byte whatever
    // the child appends.
    if (!stdoutFile.empty()) {
      close(out_);
      out_ = open(stdoutFile.c_str(), O_RDONLY | O_CLOEXEC);
      fromFile_ = true;
    }
  }
  ~Daemon() {
    // After wait() the pid is -1 and no signal is sent; the number of a reaped process may already
    // belong to another one.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The next whole line of standard output, or nullopt after `timeout`.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so output that trickles in without a line end cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the clock is looked at, so a line that has already been read
      // is returned even when the time is up. One read may bring several lines; the rest stay in
      // the buffer for later calls.
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the remaining time decides
      // whether to go on.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n == 0 && fromFile_) {  // a file is always readable: wait for more
        std::this_thread::sleep_for(20ms);
        continue;
      }
      // End of file on the pipe ends the wait at once, without using up the timeout. Text after
      // the last line end is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for the process to exit; its status and all of standard error.
  std::pair<int, std::string> wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped for the destructor. Output left in the pipe outlives the process,
    // so nextLine() still works after this call.
    pid_ = -1;
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(err_, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    // A child ended by a signal has no exit status and is reported as -1, which no expected status
    // matches.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  // Decides what a read of zero bytes means: the end of output on a pipe, but only "nothing new
  // yet" on a file.
  bool fromFile_ = false;
  std::string buffer_;
};

// `env` with the five source hosts that start-up requires; nothing needs
// to answer on them in these tests.
std::vector<std::string> withSources(std::vector<std::string> env) {
  return testing::environmentWith(std::move(env), testing::sourceSettings());
}

// A path that exists and is a regular file, so no folder can be made in it.
std::string notAFolder() {
  static const testing::TempDir dir;
  std::string file = dir.file("a-file");
  std::ofstream(file) << "x";
  return file;
}

// A state folder of its own for each daemon started here.
std::string stateSetting() {
  static const testing::TempDir dir;
  static int next = 0;
  // Only the path is made up here, state-1, state-2 and so on; the folder itself is not created.
  return "COLLECTOR_STATE_DIR=" + dir.file("state-" + std::to_string(++next));
}

TEST(Daemon, BadSettingsExitWithStatusTwo) {
  const testing::TempDir folder;
  const std::string empty = folder.file("empty-secret");
  std::ofstream(empty).flush();
  struct Case {
    std::vector<std::string> env;
    std::string named;
  } cases[] = {
      {withSources({}), "COLLECTOR_DB_USER"},
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_POLL_INTERVAL_MS=0"}), "COLLECTOR_POLL_INTERVAL_MS"},
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_REDIS_ADDR=localhost:six"}), "COLLECTOR_REDIS_ADDR"},
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_DB_PASSWORD=hunter2", "COLLECTOR_DB_ADDR=127.0.0.1:0"}),
       "COLLECTOR_DB_ADDR"},
      // A state folder that cannot be created: below a regular file.
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_STATE_DIR=" + notAFolder() + "/state"}), "COLLECTOR_STATE_DIR"},
      // No source set: all five named in the one line.
      {{"COLLECTOR_DB_USER=u", "COLLECTOR_DB_PASSWORD=hunter2"},
       "COLLECTOR_SOURCE_CQSSC_PORTAL, COLLECTOR_SOURCE_CQSSC_OFFICIAL, COLLECTOR_SOURCE_TJSSC_STATS, "
       "COLLECTOR_SOURCE_XZSSC_OFFICIAL, COLLECTOR_SOURCE_PK10_OFFICIAL: not set, or still a placeholder"},
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_SOURCE_PK10_OFFICIAL=pk10-official.invalid"}),
       "draw-collector: COLLECTOR_SOURCE_PK10_OFFICIAL: not set, or still a placeholder"},
      // A folder where the password file should be.
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_DB_PASSWORD_FILE=" + folder.path()}),
       "COLLECTOR_DB_PASSWORD_FILE: cannot read \"" + folder.path() + "\": Is a directory"},
      // An empty password file: refused at once, not taken as no password.
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_DB_PASSWORD_FILE=" + empty}),
       "draw-collector: COLLECTOR_DB_PASSWORD_FILE: \"" + empty + "\" holds no password\n"},
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_REDIS_PASSWORD_FILE=" + empty}),
       "draw-collector: COLLECTOR_REDIS_PASSWORD_FILE: \"" + empty + "\" holds no password\n"},
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_REDIS_SENTINELS=127.0.0.1:26379",
                    "COLLECTOR_REDIS_MASTER_NAME=draws", "COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE=" + empty}),
       "draw-collector: COLLECTOR_REDIS_SENTINEL_PASSWORD_FILE: \"" + empty + "\" holds no password\n"},
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_REDIS_USERNAME=collector"}), "COLLECTOR_REDIS_USERNAME"},
      {withSources({"COLLECTOR_DB_USER=u", "COLLECTOR_DB_SSLMODE=prefer"}), "COLLECTOR_DB_SSLMODE"},
      {{"COLLECTOR_DB_USER=u", "COLLECTOR_METRICS_ADDR=127.0.0.1"}, "COLLECTOR_METRICS_ADDR"},
      {withSources({"COLLECTOR_DB_USER=u", stateSetting(), "COLLECTOR_METRICS_ADDR=no-such-host.invalid:9100"}),
       "COLLECTOR_METRICS_ADDR"},
      {{"COLLECTOR_DB_USER=u", "COLLECTOR_STALE_AFTER_S=0"}, "COLLECTOR_STALE_AFTER_S"},
      {{"COLLECTOR_DB_USER=u", "COLLECTOR_GAME1_AGREE=yes"}, "draw-collector: COLLECTOR_GAME1_AGREE: not 0 or 1: yes"},
      {{"COLLECTOR_DB_USER=u", "COLLECTOR_GAME1_AGREE_WAIT_S=10m"}, "COLLECTOR_GAME1_AGREE_WAIT_S"},
  };
  for (const Case& c : cases) {
    Daemon daemon(c.env);
    auto [status, err] = daemon.wait();
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// The version of the top entry of debian/changelog, the one place the
// version is written.
std::string changelogVersion() {
  std::ifstream changelog(std::string(SOURCE_DIR) + "/debian/changelog");
  std::string line;
  std::getline(changelog, line);
  const size_t open = line.find('('), close = line.find(')');
  EXPECT_TRUE(open != std::string::npos && close > open) << line;
  // For "draw-collector (1.4.2) unstable" the parentheses are at 15 and 21, so five characters
  // from 16 on are taken: "1.4.2".
  return line.substr(open + 1, close - open - 1);
}

// "draw-collector MAJOR.MINOR.PATCH" and a line end.
bool isVersionLine(std::string_view out) {
  constexpr std::string_view kName = "draw-collector ";
  if (!out.starts_with(kName) || !out.ends_with('\n')) return false;
  // Cannot underflow: the name ends in a space and the text in a line end, so text that passed
  // both checks is at least one character longer than the name.
  out = out.substr(kName.size(), out.size() - kName.size() - 1);
  // "1.12.3" gives 1 digit and a dot, then 2 digits and a dot, then "3" up to the end, and is
  // accepted. "1.2" fails at the second part, which has no dot after it, and "1.2.3-1" at the
  // third, which does not run to the end.
  for (int part = 0; part < 3; ++part) {
    const size_t digits = out.find_first_not_of("0123456789");
    if (digits == 0) return false;
    if (part < 2 && (digits == std::string_view::npos || out[digits] != '.')) return false;
    if (part == 2) return digits == std::string_view::npos;
    out.remove_prefix(digits + 1);
  }
  return false;
}

TEST(Daemon, VersionAndHelpPrintAndExitOtherArgumentsExitTwo) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the whole of standard error
  } cases[] = {
      {{"--version"}, 0, "draw-collector ", ""},
      {{"--help"}, 0, "Usage: draw-collector [--version | --help]\n", ""},
      {{"--verbose"}, 2, "", "draw-collector: unexpected argument \"--verbose\" (try --help)\n"},
      {{"run"}, 2, "", "draw-collector: unexpected argument \"run\" (try --help)\n"},
      {{"--version", "--help"}, 2, "", "draw-collector: unexpected argument \"--help\" (try --help)\n"},
  };
  for (const auto& c : cases) {
    // No settings at all: an option never reads them.
    Daemon daemon({}, c.args);
    // Waiting first is possible because the little that is printed fits in the pipe; the loop
    // below then reads it until end of file.
    auto [status, err] = daemon.wait();
    std::string out;
    while (std::optional<std::string> line = daemon.nextLine(1s)) out += *line + "\n";
    EXPECT_EQ(status, c.status) << c.args[0];
    // A prefix test, which an empty expectation passes for any output. That is why the failing
    // cases check for empty output separately.
    EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
    if (c.status != 0) {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(err, c.err);
    // The status is part of the condition because the case with both options also starts with
    // --version, yet is refused.
    if (c.args[0] == "--version" && c.status == 0) {
      EXPECT_TRUE(isVersionLine(out)) << out;
      EXPECT_EQ(out, "draw-collector " + changelogVersion() + "\n");
    }
    if (c.args[0] == "--help" && c.status == 0) {
      EXPECT_EQ(out, collector::usageText());
      for (const collector::SettingRow& row : collector::settingsTable()) {
        // The row's meaning, words filled into lines, after its name.
        const size_t at = out.find("\n  " + std::string(row.name) + " (");
        ASSERT_NE(at, std::string::npos) << row.name;
        // `at` is the line end before the name, so the search from at + 1 finds the end of the
        // name's own line and the meaning is read from the next one. Comparing word by word makes
        // the line breaks and indentation of the help text irrelevant.
        std::istringstream words(row.meaning), shown(out.substr(out.find('\n', at + 1)));
        for (std::string word, got; words >> word;) {
          ASSERT_TRUE(shown >> got) << row.name;
          EXPECT_EQ(got, word) << row.name;
        }
      }
    }
  }
}

TEST(Daemon, PingLineThenPollsTheFourGamesEveryPeriod) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  HttpServer companion;
  ASSERT_TRUE(companion.start());
  companion.setHandler([](const testing::HttpRequest&) {
    return HttpResponse{.status = 200, .body = R"({"type":1,"last_period":1,"last_open":"done"})"};
  });
  // Taken before the process starts, so start-up time can only lengthen the measured span and the
  // lower bound below stays valid.
  auto started = std::chrono::steady_clock::now();
  Daemon daemon(withSources({"COLLECTOR_DB_USER=collector", "COLLECTOR_POLL_INTERVAL_MS=1500",
                             "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(redis.port()),
                             "COLLECTOR_DB_ADDR=127.0.0.1:" + std::to_string(testing::freeLoopbackPort()),
                             "COLLECTOR_STATUS_URL=" + companion.baseUrl() + "/apiMyself/", stateSetting()}));
  EXPECT_EQ(daemon.nextLine(5s), "PONG <nil>");

  ASSERT_TRUE(companion.waitForRequests(8, 10s));
  auto requests = companion.requests();
  // The first round comes one period after the start and the second after two: 2 × 1500 ms = 3000
  // ms for eight requests.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3000ms);
  std::multiset<std::string> targets;
  for (size_t i = 0; i < 8; ++i) targets.insert(requests[i].target);
  // A multiset, because the order of the games within a round is not fixed. The first eight
  // requests must still hold each game exactly twice.
  EXPECT_EQ(targets, (std::multiset<std::string>{"/apiMyself/1", "/apiMyself/1", "/apiMyself/7", "/apiMyself/7",
                                                 "/apiMyself/9", "/apiMyself/9", "/apiMyself/4", "/apiMyself/4"}));
  EXPECT_EQ(daemon.nextLine(200ms), std::nullopt) << "nothing else is printed";
}

// A misspelt variable is named, with the setting nearest to it, on
// standard error: the first line of standard output is still the PING
// line, and the setting meant keeps its default.
TEST(Daemon, AMisspeltVariableIsNamedOnStandardErrorAndThePingLineStaysFirst) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  Daemon daemon(withSources(
      {"COLLECTOR_DB_USER=collector", "COLLECTOR_DB_PASWORD=secret",
       "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(redis.port()), "COLLECTOR_REDIS_ADR=127.0.0.1:1",
       "COLLECTOR_DB_ADDR=127.0.0.1:" + std::to_string(testing::freeLoopbackPort()),
       "COLLECTOR_STATUS_URL=http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/apiMyself/",
       stateSetting()}));
  EXPECT_EQ(daemon.nextLine(5s), "PONG <nil>");
  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  auto [status, err] = daemon.wait();
  EXPECT_EQ(err,
            "draw-collector: COLLECTOR_DB_PASWORD: no such setting, ignored; the nearest is COLLECTOR_DB_PASSWORD\n"
            "draw-collector: COLLECTOR_REDIS_ADR: no such setting, ignored; the nearest is COLLECTOR_REDIS_ADDR\n");
}

TEST(Daemon, NoStatusQueryBeforeThePeriodAndRedisDownIsOneLine) {
  HttpServer companion;
  ASSERT_TRUE(companion.start());
  companion.setHandler([](const testing::HttpRequest&) {
    return HttpResponse{.status = 200, .body = R"({"type":1,"last_period":1,"last_open":"done"})"};
  });
  auto started = std::chrono::steady_clock::now();
  Daemon daemon(withSources({"COLLECTOR_DB_USER=collector", "COLLECTOR_POLL_INTERVAL_MS=2000",
                             "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(testing::freeLoopbackPort()),
                             "COLLECTOR_STATUS_URL=" + companion.baseUrl() + "/apiMyself/", stateSetting()}));
  std::optional<std::string> ping = daemon.nextLine(5s);
  ASSERT_TRUE(ping);
  // A failed PING prints a space and then the error, so the line must start with the space and
  // have something after it. The requests awaited next show that polling goes on without Redis.
  EXPECT_EQ(ping->rfind(" ", 0), 0u) << *ping;
  EXPECT_GT(ping->size(), 1u);
  ASSERT_TRUE(companion.waitForRequests(4, 10s));
  // Slightly below the 2000 ms period, to leave 100 ms for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
}

// The TCP ports process `pid` listens on, from the kernel's socket tables
// and the process's descriptors.
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  // If the folder cannot be opened, the iterator is at its end at once and the result is an empty
  // set.
  for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    // A socket's link reads "socket:[12345]": 8 characters are skipped and the closing bracket is
    // dropped, 14 - 9 = 5 characters, leaving "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is a listening socket. The tables also list sockets of other processes, hence the
      // match on the inode. The port follows the colon in hexadecimal: "0100007F:1F90" gives 8080.
      if (state == "0A" && inodes.contains(inode))
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Unset, the daemon listens on nothing; set, it serves the endpoint on that
// port and nowhere else.
TEST(Daemon, MetricsEndpointOnlyWhenSet) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  const std::vector<std::string> common = {"COLLECTOR_DB_USER=collector",
                                           "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(redis.port()),
                                           "COLLECTOR_STATUS_URL=http://127.0.0.1:9/apiMyself/"};
  {
    std::vector<std::string> env = common;
    env.push_back(stateSetting());
    Daemon daemon(withSources(env));
    ASSERT_EQ(daemon.nextLine(5s), "PONG <nil>");
    EXPECT_EQ(listeningPorts(daemon.pid()), std::set<int>{});
  }
  const int port = testing::freeLoopbackPort();
  std::vector<std::string> env = common;
  env.push_back(stateSetting());
  env.push_back("COLLECTOR_METRICS_ADDR=127.0.0.1:" + std::to_string(port));
  Daemon daemon(withSources(env));
  ASSERT_EQ(daemon.nextLine(5s), "PONG <nil>");
  EXPECT_EQ(listeningPorts(daemon.pid()), std::set<int>{port});
  const testing::HttpGot metrics = testing::httpGet(port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("\nprocess_start_time_seconds "), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("\ndraw_collector_build_info{version=\"" + changelogVersion() + "\"} 1\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("\ndraw_collector_source_fetches_total{source=\"pk10_official\",outcome=\"ok\"} 0\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_EQ(testing::httpGet(port, "/").status, 200);
  EXPECT_EQ(daemon.nextLine(200ms), std::nullopt) << "the endpoint prints nothing";
}

// A port that another process holds: status 2 and one line naming the
// setting, before anything reaches standard output.
TEST(Daemon, MetricsPortInUseExitsWithStatusTwo) {
  testing::ServedRuntime holder = testing::serveMetrics();
  ASSERT_NE(holder.port, 0);
  Daemon daemon(withSources({"COLLECTOR_DB_USER=collector", stateSetting(),
                             "COLLECTOR_METRICS_ADDR=127.0.0.1:" + std::to_string(holder.port)}));
  // The exit closes the pipe, so this returns as soon as the process gives up, normally well
  // within the 5 s.
  EXPECT_EQ(daemon.nextLine(5s), std::nullopt);
  auto [status, err] = daemon.wait();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err, "draw-collector: COLLECTOR_METRICS_ADDR: cannot listen on 127.0.0.1:" + std::to_string(holder.port) +
                     ": Address already in use\n");
}

// "<device>:<inode>" of `path`, as systemd writes JOURNAL_STREAM.
std::string journalStreamOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Standard output on a file that JOURNAL_STREAM names, as under systemd:
// each line starts with its priority. On any other file, the same lines
// go out as they always did.
TEST(Daemon, LinesCarryTheirPriorityOnlyWhenStandardOutputIsTheJournal) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  const testing::TempDir folder;
  const std::string elsewhere = folder.file("elsewhere");  // a journal that is not standard output
  // Creates an empty file, which is enough to have a device and inode of its own.
  std::ofstream(elsewhere).flush();
  const std::string redisUp = "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(redis.port());
  const std::string redisDown = "COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  const struct {
    std::string redis;
    bool onJournal;     // JOURNAL_STREAM names standard output's file
    std::string start;  // of the PING line
    bool whole;         // the line is `start` and nothing more
  } cases[] = {
      {redisUp, true, "<6>PONG <nil>", true},
      {redisDown, true, "<3> ", false},  // the PING failure starts with a space, then the error
      {redisUp, false, "PONG <nil>", true},
      {redisDown, false, " ", false},
  };
  int run = 0;
  for (const auto& c : cases) {
    // A new file for each case, since reading starts at the first byte and would otherwise find
    // the line of an earlier run.
    const std::string out = folder.file("out-" + std::to_string(++run));
    std::ofstream(out).flush();
    Daemon daemon(withSources({"COLLECTOR_DB_USER=collector", c.redis, stateSetting(),
                               "COLLECTOR_STATUS_URL=http://127.0.0.1:9/apiMyself/",
                               "JOURNAL_STREAM=" + journalStreamOf(c.onJournal ? out : elsewhere)}),
                  {}, out);
    std::optional<std::string> line = daemon.nextLine(5s);
    ASSERT_TRUE(line) << c.start;
    EXPECT_EQ(line->rfind(c.start, 0), 0u) << *line;
    EXPECT_EQ(line->size() == c.start.size(), c.whole) << *line;
    if (!c.whole) {
      // The character after the expected start must not open another priority: on the journal the
      // prefix appears once, elsewhere not at all.
      EXPECT_NE((*line)[c.start.size()], '<') << *line;
    }
  }
}

// A start-up failure under systemd: the line that says why is an error in
// the journal, where `journalctl -p err` finds it; on any other file it
// goes out as it always did.
TEST(Daemon, StartUpFailureIsAnErrorLineOnlyWhenStandardErrorIsTheJournal) {
  const testing::TempDir folder;
  const std::string elsewhere = folder.file("elsewhere");
  std::ofstream(elsewhere).flush();
  for (const bool onJournal : {true, false}) {
    SCOPED_TRACE(onJournal ? "standard error is the journal" : "standard error is a file");
    const std::string err = folder.file(onJournal ? "journal" : "file");
    std::ofstream(err).flush();
    // The shipped placeholder of a source: a bad setting.
    testing::ChildProcess daemon({"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", COLLECTOR_BINARY, err},
                                 {"COLLECTOR_DB_USER=collector", "COLLECTOR_SOURCE_CQSSC_PORTAL=cqssc-portal.invalid",
                                  "JOURNAL_STREAM=" + journalStreamOf(onJournal ? err : elsewhere)});
    ASSERT_TRUE(daemon.ok());
    std::optional<testing::ChildExit> done = daemon.wait(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 2);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string start = onJournal ? "<3>draw-collector: " : "draw-collector: ";
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    EXPECT_NE(text.find("still a placeholder"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

}  // namespace
}  // namespace collector

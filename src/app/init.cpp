#include "app/init.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/allocator.h"
#include "base/console.h"
#include "base/journal.h"
#include "clients/fetch.h"

extern char** environ;

namespace collector {
void clearPgEnvironment() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    if (variable.starts_with("PG")) names.emplace_back(variable.substr(0, variable.find('=')));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

void pingRedis(RedisPool& redis) {
  Result<RedisReply> pong = redis.command({"ping"});
  if (pong)
    printLine(tag::kPingAnswered.priority, pong->text, nil);
  else
    println(tag::kPingFailed, pong.error());
}

void warnOfUnknownSettings(std::string_view program) {
  const char* journal = std::getenv("JOURNAL_STREAM");
  const std::string_view prefix =
      isJournalStream(STDERR_FILENO, journal) ? priorityPrefix(LinePriority::kWarning) : std::string_view();
  for (const UnknownSetting& unknown : unknownSettings(processEnvNames())) {
    // One write a line, as the console writes its own.
    const std::string line = std::string(prefix) + std::string(program) + ": " + unknown.text() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

void processSetUp() {
  // A peer that closes a socket, or a console pipe that goes away, must
  // give the writer an error, not end the process. This one process-wide
  // setting covers every writer: the console, hiredis, libpq and libcurl.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists: the environment must not add parameters to
  // the database startup message, the HTTP library and User-Agent list
  // are set up once, and the allocator's settings take hold for every
  // thread.
  clearPgEnvironment();
  fetchInit();
  setUpAllocator();
}

Result<Settings> readSettings(const EnvLookup& env) {
  Result<Settings> settings = loadSettings(env);
  if (!settings) return settings;
  if (Status hosts = readSourceHosts(env, sourceTable(), *settings); !hosts) return std::unexpected(hosts.error());
  return settings;
}

namespace {

std::unexpected<StartUpFailure> badSetting(std::string message) {
  return std::unexpected(StartUpFailure{std::move(message), kExitBadSetting});
}

// A state folder that fails: a full disk or a failing device may pass, and
// the service manager should try again; anything else (a missing
// permission, a path that is not a folder) waits for someone to fix it.
std::unexpected<StartUpFailure> stateFailure(const Error& error) {
  const bool mayPass = error.code == ENOSPC || error.code == EDQUOT || error.code == EIO;
  return std::unexpected(
      StartUpFailure{"COLLECTOR_STATE_DIR: " + error.message, mayPass ? kExitMayPass : kExitBadSetting});
}

// A disk without room for the state folder or its lock file. Nothing in
// them is needed to collect, so the start goes on with the notices in
// memory, rather than stop collecting until someone makes room.
bool noRoom(const Error& error) { return error.code == ENOSPC || error.code == EDQUOT; }

}  // namespace

std::expected<Daemon*, StartUpFailure> startUp(const EnvLookup& env, std::string_view version) {
  processSetUp();
  Result<Settings> settings = readSettings(env);
  if (!settings) return badSetting(settings.error().message);
  auto daemon = std::make_unique<Daemon>();

  // One collector per state folder, before the notice log is read: a second
  // process would rewrite the log under the first one's feet.
  std::optional<Error> roomless;
  Status folder = createFolder(settings->stateDir);
  if (!folder && !noRoom(folder.error())) return stateFailure(folder.error());
  if (!folder) roomless = folder.error();
  if (!roomless) {
    bool held = false;
    Result<UniqueFd> lock = lockFile(settings->stateDir + "/" + kStateLockFile, held);
    if (!lock && held)
      return std::unexpected(StartUpFailure{"COLLECTOR_STATE_DIR: " + settings->stateDir +
                                                " is in use by another collector (it holds " + settings->stateDir +
                                                "/" + kStateLockFile + ")",
                                            kExitMayPass});
    if (!lock && !noRoom(lock.error())) return stateFailure(lock.error());
    if (!lock) roomless = lock.error();
    if (lock) daemon->stateLock = std::move(*lock);
  }

  // The notices that earlier runs could not deliver go first into the queue,
  // before the retry task starts.
  Result<NoticeLog::Opened> state = NoticeLog::Opened{};
  if (!roomless) state = NoticeLog::open(settings->stateDir);
  if (!state) return stateFailure(state.error());

  // Bound before anything is printed or made, so that a port in use stops
  // start-up at once.
  if (const std::optional<HostPort>& addr = settings->metricsAddr) {
    Result<std::unique_ptr<MetricsServer>> listening = MetricsServer::listen(*addr);
    if (!listening) return badSetting("COLLECTOR_METRICS_ADDR: " + listening.error().message);
    daemon->metricsServer = std::move(*listening);
  }

  RuntimeParts parts;
  parts.sources = sourceTable();
  parts.fetchLimits.connectTimeout = settings->fetchTimeout;
  parts.fetchLimits.deadline = settings->fetchTimeout;
  parts.noticeLog = std::move(state->log);
  parts.undelivered = std::move(state->live);
  parts.inDoubt = std::move(state->inDoubt);
  if (const std::optional<std::string>& problem = state->problem) println(tag::kNoticeState, *problem);
  if (roomless)
    println(tag::kNoticeState, "COLLECTOR_STATE_DIR: " + roomless->message +
                                   "; notices are kept in memory only, until a start finds room");
  daemon->runtime = assembleRuntime(std::move(*settings), std::move(parts));
  const Runtime* rt = daemon->runtime.get();
  pingRedis(*rt->redis);
  if (daemon->metricsServer) {
    auto readings = [rt, version = std::string(version)] {
      Readings now = readingsOf(*rt);
      now.version = version;
      return now;
    };
    if (Status serving = daemon->metricsServer->start(*rt->metrics, readings); !serving)
      return badSetting("COLLECTOR_METRICS_ADDR: " + serving.error().message);
  }
  return daemon.release();
}

}  // namespace collector

#include "init.h"

#include <stdlib.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "fetch.h"

extern char** environ;

namespace collector {
namespace {

constexpr std::string_view kStateTag = "done() state:";

}  // namespace

void clearPgEnvironment() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    if (variable.starts_with("PG")) names.emplace_back(variable.substr(0, variable.find('=')));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

RedisOptions redisOptions(const Settings& settings) {
  RedisOptions options;
  options.host = settings.redisAddr.host;
  options.port = settings.redisAddr.port;
  return options;
}

PgOptions pgOptions(const Settings& settings) {
  PgOptions options;
  options.host = settings.dbAddr.host;
  options.port = settings.dbAddr.port;
  options.user = settings.dbUser;
  options.password = settings.dbPassword;
  options.database = settings.dbName;
  return options;
}

void redisInit(Runtime& rt) {
  rt.redisClient = std::make_unique<RedisPool>(redisOptions(rt.settings));
  Result<RedisReply> pong = rt.redisClient->command({"ping"});
  if (pong)
    println(pong->text, nil);
  else
    println("", pong.error());
}

void dbInit(Runtime& rt) { rt.Db = std::make_unique<PgPool>(pgOptions(rt.settings)); }

void processSetUp() {
  // A peer that closes a socket, or a console pipe that goes away, must
  // give the writer an error, not end the process. This one process-wide
  // setting covers every writer: the console, hiredis, libpq and libcurl.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists: the environment must not add parameters to
  // the database startup message, and the HTTP library and User-Agent list
  // are set up once.
  clearPgEnvironment();
  fetchInit();
}

Result<Settings> readSettings(const EnvLookup& env) {
  Result<Settings> settings = loadSettings(env);
  if (!settings) return settings;
  if (Status hosts = readSourceHosts(env, sourceTable(), *settings); !hosts) return std::unexpected(hosts.error());
  return settings;
}

Result<Runtime*> startUp(const EnvLookup& env) {
  processSetUp();
  Result<Settings> settings = readSettings(env);
  if (!settings) return std::unexpected(std::move(settings.error()));

  // The notices that earlier runs could not deliver go first into the queue,
  // before the retry task starts.
  Result<NoticeLog::Opened> state = NoticeLog::open(settings->stateDir);
  if (!state) return fail("COLLECTOR_STATE_DIR: " + state.error().message);

  auto* rt = new Runtime{};
  rt->settings = std::move(*settings);
  rt->sources = sourceTable();
  rt->notice = std::make_unique<NoticeQueue>(kNoticeCapacity);
  rt->noticeLog = std::move(state->log);
  if (state->problem) println(kStateTag, *state->problem);
  for (const Notice& notice : state->live) rt->notice->load(notice);
  redisInit(*rt);
  dbInit(*rt);
  return rt;
}

}  // namespace collector

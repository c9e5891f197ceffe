#include "init.h"

#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "fetch.h"
#include "large_buffer.h"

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
  options.username = settings.redisUsername;
  options.password = settings.redisPassword;
  return options;
}

PgOptions pgOptions(const Settings& settings) {
  PgOptions options;
  options.host = settings.dbAddr.host;
  options.port = settings.dbAddr.port;
  options.user = settings.dbUser;
  options.password = settings.dbPassword;
  options.database = settings.dbName;
  options.sslMode = settings.dbSslMode;
  options.sslRootCert = settings.dbSslRootCert;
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

std::unique_ptr<Metrics> metricsFor(const std::vector<Source>& sources) {
  std::vector<int64_t> games;
  std::vector<std::string> labels;
  for (const Source& source : sources) {
    if (std::find(games.begin(), games.end(), source.gameType) == games.end()) games.push_back(source.gameType);
    labels.emplace_back(source.label);
  }
  std::sort(games.begin(), games.end());
  return std::make_unique<Metrics>(std::move(games), std::move(labels));
}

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
  keepLargeBuffersApart();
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

  // Bound before anything is printed or made, so that a port in use stops
  // start-up at once.
  std::unique_ptr<MetricsServer> metricsServer;
  if (settings->metricsAddr) {
    Result<std::unique_ptr<MetricsServer>> listening = MetricsServer::listen(*settings->metricsAddr);
    if (!listening) return fail("COLLECTOR_METRICS_ADDR: " + listening.error().message);
    metricsServer = std::move(*listening);
  }

  auto rt = std::make_unique<Runtime>();
  rt->settings = std::move(*settings);
  rt->sources = sourceTable();
  rt->metrics = metricsFor(rt->sources);
  rt->fetchLimits.connectTimeout = rt->settings.fetchTimeout;
  rt->fetchLimits.deadline = rt->settings.fetchTimeout;
  rt->notice = std::make_unique<NoticeQueue>(kNoticeCapacity);
  rt->noticeLog = std::move(state->log);
  if (state->problem) println(kStateTag, *state->problem);
  for (const Notice& notice : state->live) rt->notice->load(notice);
  redisInit(*rt);
  dbInit(*rt);
  if (metricsServer) {
    if (Status serving = metricsServer->start(*rt); !serving)
      return fail("COLLECTOR_METRICS_ADDR: " + serving.error().message);
    rt->metricsServer = std::move(metricsServer);
  }
  return rt.release();
}

}  // namespace collector

#include "init.h"

#include <thread>

#include "console.h"
#include "ready.h"
#include "task.h"

namespace collector {
namespace {

const char* const kGamesPolled[] = {"1", "7", "9", "4"};

}  // namespace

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

void startTick(const Runtime& rt) {
  const Runtime* runtime = &rt;
  for (const char* gameId : kGamesPolled)
    startTask(std::string("getCron ") + gameId, [runtime, gameId] { getCron(*runtime, gameId); });
}

void pollForever(const Runtime& rt) {
  for (;;) {
    std::this_thread::sleep_for(rt.settings.pollInterval);
    startTick(rt);
  }
}

}  // namespace collector

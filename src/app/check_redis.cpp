// The Redis part of the pre-flight check (check.h): with Sentinel, what
// each sentinel says, the master most of them name and its replicas; then,
// at the master (or the one server), a connection, PING and SELECT of the
// daemon's database. No key is read or written. With a password set, the
// connection authenticates first, as each of the daemon's does.
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/check.h"
#include "clients/redis_conn.h"
#include "clients/redis_sentinel.h"
#include "collect/runtime.h"

namespace collector {
namespace {

// The text of a status or string reply to `args`. A time-out is named as
// the system names EAGAIN ("Resource temporarily unavailable"), as this
// check always has, where the daemon says "i/o timeout".
Result<std::string> replyText(RedisConn& conn, const std::vector<std::string>& args) {
  Result<RedisReply> reply = conn.roundTrip(args);
  if (!reply) {
    const Error& error = reply.error();
    if (error.code == EAGAIN) return fail(std::error_code(error.code, std::generic_category()).message());
    return std::unexpected(error);
  }
  if (reply->kind != RedisReply::Kind::kStatus && reply->kind != RedisReply::Kind::kString) {
    return fail("an unexpected reply");
  }
  return std::move(reply->text);
}

// What the sentinels say: one line for each, the master most of them name,
// and its replicas as the first of those sees them. The master, or nullopt
// when none named one.
std::optional<HostPort> checkSentinels(const Settings& settings, CheckReport& report) {
  RedisOptions options = redisOptions(settings);
  options.dialTimeout = options.readTimeout = options.writeTimeout = kCheckPeerTimeout;
  const RedisSentinel sentinel(options);
  const std::string& name = settings.redisMasterName;
  const std::vector<SentinelAnswer> answers = sentinel.askEach();
  for (const SentinelAnswer& answer : answers) {
    const std::string check = "redis sentinel " + answer.sentinel.text();
    if (!answer.master) {
      report.add(Verdict::kWarn, check, answer.master.error().message);
      continue;
    }
    report.add(Verdict::kOk, check, "names " + answer.master->text() + " as the master of \"" + name + "\"");
  }
  // The daemon's dial takes the same master when the first answer proves
  // stale (redis_sentinel.h).
  const std::vector<NamedMaster> named = countNamed(answers);
  const NamedMaster* most = mostNamed(named);
  if (most == nullptr) {
    report.add(Verdict::kFail, "redis master", "no sentinel names the master of \"" + name + "\"");
    return std::nullopt;
  }
  const HostPort master = most->addr;
  const HostPort asked = answers[most->firstAnswer].sentinel;  // the first sentinel that named it
  const std::string counted =
      "named by " + std::to_string(most->count) + " of " + std::to_string(answers.size()) + " sentinels";
  if (named.size() > 1) {
    std::string others;
    for (const NamedMaster& other : named) {
      if (&other != most) others += ", " + other.addr.text() + " by " + std::to_string(other.count);
    }
    report.add(Verdict::kWarn, "redis master",
               master.text() + " " + counted + others + ": the sentinels disagree (a failover under way?)");
  } else {
    report.add(Verdict::kOk, "redis master", master.text() + " " + counted);
  }

  Result<std::vector<SentinelReplica>> replicas = sentinel.replicas(asked);
  if (!replicas) {
    report.add(Verdict::kWarn, "redis replicas", "sentinel " + asked.text() + ": " + replicas.error().message);
  } else if (replicas->empty()) {
    report.add(Verdict::kWarn, "redis replicas", "none: the sentinels have no replica to promote if the master fails");
  } else {
    // A replica that is down or cut off from the master is one the
    // sentinels will not promote.
    std::string listed;
    bool healthy = true;
    for (const SentinelReplica& replica : *replicas) {
      listed += (listed.empty() ? "" : ", ") + replica.addr.text() + " (" + replica.flags + ", link " +
                replica.linkStatus + ")";
      healthy = healthy && replica.flags == "slave" && replica.linkStatus == "ok";
    }
    report.add(healthy ? Verdict::kOk : Verdict::kWarn, "redis replicas", listed);
  }
  return master;
}

}  // namespace

void checkRedis(const Settings& settings, CheckReport& report) {
  HostPort server = settings.redisAddr;
  if (!settings.redisSentinels.empty()) {
    std::optional<HostPort> master = checkSentinels(settings, report);
    if (!master) return;
    server = *master;
  }
  const RedisOptions options = redisOptions(settings);
  const std::string addr = server.text();
  Result<RedisConn> conn = RedisConn::dial(server, kCheckPeerTimeout);
  if (!conn) {
    report.add(Verdict::kFail, "redis", "cannot connect to " + addr + ": " + conn.error().message);
    return;
  }
  if (Status limited = conn->setLimits(kCheckPeerTimeout, kCheckPeerTimeout); !limited) {
    report.add(Verdict::kFail, "redis",
               "connected to " + addr + ", but cannot set a time limit: " + limited.error().message);
    return;
  }
  report.add(Verdict::kOk, "redis", "connected to " + addr);

  if (!options.password.empty()) {
    const std::string who = options.username.empty() ? "the default user" : "user \"" + options.username + "\"";
    if (Status accepted = conn->auth(options.username, options.password); !accepted) {
      report.add(Verdict::kFail, "redis auth", "as " + who + ": " + accepted.error().message);
      return;
    }
    report.add(Verdict::kOk, "redis auth", "accepted as " + who);
  }

  Result<std::string> pong = replyText(*conn, {"PING"});
  if (!pong) {
    report.add(Verdict::kFail, "redis ping", pong.error().message);
    return;
  }
  report.add(Verdict::kOk, "redis ping", *pong);

  const std::string database = std::to_string(options.database);
  Result<std::string> selected = replyText(*conn, {"SELECT", database});
  if (!selected) {
    report.add(Verdict::kFail, "redis database " + database, "SELECT " + database + ": " + selected.error().message);
    return;
  }
  report.add(Verdict::kOk, "redis database " + database, "selectable");
}

}  // namespace collector

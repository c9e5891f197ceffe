#include "app/check.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "app/init.h"
#include "base/console.h"
#include "base/text.h"
#include "clients/redis_sentinel.h"
#include "collect/models.h"
#include "collect/runtime.h"
#include "collect/source_run.h"
#include "collect/status_query.h"
#include "sources/source_table.h"

namespace collector {
namespace {

// Connecting to a peer, and each of its replies.
constexpr std::chrono::milliseconds kPeerTimeout{3000};

std::string_view verdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "OK  ";
    case Verdict::kWarn:
      return "WARN";
    case Verdict::kFail:
      break;
  }
  return "FAIL";
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

struct RedisFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// Sends `command` (a fixed text) and gives the reply's text.
Result<std::string> redisText(redisContext* context, const std::string& command) {
  std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(redisCommand(context, command.c_str())));
  if (!reply) return fail(context->errstr);
  const std::string text = reply->str != nullptr ? std::string(reply->str, reply->len) : "";
  if (reply->type == REDIS_REPLY_ERROR) return fail(text);
  if (reply->type != REDIS_REPLY_STATUS && reply->type != REDIS_REPLY_STRING) return fail("an unexpected reply");
  return text;
}

// The page at `url`, read whole, with its status code.
Result<std::pair<long, std::string>> fetchWhole(const std::string& url, const FetchLimits& limits) {
  Result<Reply> reply = fetchPage(url, limits);
  if (!reply) return fail("GET " + url + ": " + reply.error().message);
  BodyRead body = reply->readAll();
  if (body.error) return fail("GET " + url + ": the reply broke off: " + body.error->message);
  return std::pair{reply->status(), std::move(body.bytes)};
}

}  // namespace

void CheckReport::add(Verdict verdict, std::string_view check, std::string_view reason) {
  if (verdict == Verdict::kFail) failed_ = true;
  std::string line(verdictText(verdict));
  line += ' ';
  line += check;
  line += ": ";
  // A reason may carry a peer's text (an error, a redirect's target).
  line += escapeControlBytes(reason);
  const LinePriority priority = verdict == Verdict::kFail   ? LinePriority::Error
                                : verdict == Verdict::kWarn ? LinePriority::Warning
                                                            : LinePriority::Info;
  writeLine(priority, std::move(line));
}

FetchLimits checkFetchLimits() {
  FetchLimits limits;
  limits.connectTimeout = kPeerTimeout;
  limits.deadline = std::chrono::milliseconds(5000);
  limits.attempts = 1;
  limits.pauseAfterFailure = std::chrono::milliseconds(0);
  return limits;
}

namespace {

// What the sentinels say: one line for each, the master most of them name,
// and its replicas as the first of those sees them. The master, or nullopt
// when none named one.
std::optional<HostPort> checkSentinels(const Settings& settings, CheckReport& report) {
  RedisOptions options = redisOptions(settings);
  options.dialTimeout = options.readTimeout = options.writeTimeout = kPeerTimeout;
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
  const timeval timeout{kPeerTimeout.count() / 1000, 0};
  std::unique_ptr<redisContext, RedisFree> context(redisConnectWithTimeout(server.host.c_str(), server.port, timeout));
  if (!context || context->err != 0) {
    report.add(Verdict::kFail, "redis", "cannot connect to " + addr + ": " + (context ? context->errstr : "no memory"));
    return;
  }
  if (redisSetTimeout(context.get(), timeout) != REDIS_OK) {
    report.add(Verdict::kFail, "redis", "connected to " + addr + ", but cannot set a time limit: " + context->errstr);
    return;
  }
  report.add(Verdict::kOk, "redis", "connected to " + addr);

  Result<std::string> pong = redisText(context.get(), "PING");
  if (!pong) {
    report.add(Verdict::kFail, "redis ping", pong.error().message);
    return;
  }
  report.add(Verdict::kOk, "redis ping", *pong);

  const std::string database = std::to_string(options.database);
  Result<std::string> selected = redisText(context.get(), "SELECT " + database);
  if (!selected) {
    report.add(Verdict::kFail, "redis database " + database, "SELECT " + database + ": " + selected.error().message);
    return;
  }
  report.add(Verdict::kOk, "redis database " + database, "selectable");
}

std::map<int64_t, std::string> checkCompanion(const Settings& settings, const FetchLimits& limits,
                                              CheckReport& report) {
  std::map<int64_t, std::string> draws;
  for (const char* gameId : kGamesPolled) {
    const std::string check = std::string("companion game ") + gameId;
    Result<std::pair<long, std::string>> page = fetchWhole(settings.statusUrl + gameId, limits);
    if (!page) {
      report.add(Verdict::kFail, check, page.error().message);
      continue;
    }
    Result<GameStatus> info = decodeGameStatus(page->second);
    if (!info) {
      report.add(Verdict::kFail, check,
                 "HTTP " + std::to_string(page->first) + ", not a status reply: " + info.error().message);
      continue;
    }
    const std::string draw = decimalText(info->lastPeriod);
    if (decimalText(info->game) != gameId) {
      report.add(Verdict::kWarn, check, "answered for game type " + decimalText(info->game) + ", draw " + draw);
      continue;
    }
    draws[info->game] = draw;
    report.add(Verdict::kOk, check,
               info->lastOpen.empty() ? "draw " + draw + " is pending"
                                      : "draw " + draw + " has its result " + quoteText(info->lastOpen));
  }
  return draws;
}

void checkSources(const Settings& settings, const FetchLimits& limits, const std::map<int64_t, std::string>& draws,
                  CheckReport& report) {
  // As in the daemon: a source's redirect never reaches the companion.
  FetchLimits sourceLimits = limits;
  sourceLimits.redirects = sourceRedirectPolicy(settings);
  for (const Source& source : sourceTable()) {
    const std::string check = "source " + std::string(source.label);
    if (!settings.sourceHosts.contains(source.label)) {
      report.add(Verdict::kFail, check,
                 std::string(source.hostSetting) + " is not set (" + settings.sourceHost(source.label) + ")");
      continue;
    }
    const auto draw = draws.find(source.gameType);
    if (draw == draws.end()) {
      report.add(Verdict::kWarn, check,
                 "not checked: the companion named no draw of game " + decimalText(source.gameType));
      continue;
    }
    const std::string& period = draw->second;
    const std::string url = sourceUrl(settings.sourceHost(source.label), source.path, source.query(period));
    Result<std::pair<long, std::string>> page = fetchWhole(url, sourceLimits);
    if (!page) {
      report.add(Verdict::kFail, check, page.error().message);
      continue;
    }
    const auto [status, body] = std::move(*page);
    const Parsed parsed = source.parse(body, period);
    const std::string http = status >= 400 ? "HTTP " + std::to_string(status) + ", " : "";
    if (const Line* line = std::get_if<Line>(&parsed)) {
      report.add(Verdict::kFail, check, http + "the page holds no result: " + line->text);
    } else if (const Found* found = std::get_if<Found>(&parsed)) {
      report.add(Verdict::kOk, check,
                 isBlank(found->numbers) ? "lists draw " + decimalText(found->issue) + " without its numbers yet"
                                         : "shows draw " + decimalText(found->issue) + ": " + found->numbers);
    } else {
      report.add(status >= 400 ? Verdict::kWarn : Verdict::kOk, check, http + "does not show draw " + period + " yet");
    }
  }
}

void checkStateFolder(const Settings& settings, CheckReport& report) {
  const std::string& folder = settings.stateDir;
  const char* const check = "state folder";
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      report.add(Verdict::kWarn, check,
                 folder + " does not exist yet: the daemon creates it at start-up (under systemd, StateDirectory=)");
    } else {
      report.add(Verdict::kFail, check, folder + ": " + errnoText(errno));
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    report.add(Verdict::kFail, check, folder + " is not a folder");
    return;
  }
  // A file of its own, removed at once: the daemon's notices.log is not
  // touched.
  std::string probe = folder + "/.draw-collector-check.XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    report.add(Verdict::kFail, check, "cannot create a file in " + folder + ": " + errnoText(errno));
    return;
  }
  const bool written = write(fd, "x", 1) == 1 && fsync(fd) == 0;
  const int error = errno;
  close(fd);
  unlink(probe.c_str());
  if (!written) {
    report.add(Verdict::kFail, check, "cannot write in " + folder + ": " + errnoText(error));
    return;
  }
  report.add(Verdict::kOk, check, folder + " is writable");
}

SettingsRead readCheckedSettings(const EnvLookup& env) {
  SettingsRead read = readEverySetting(env);
  if (Status hosts = readSourceHosts(env, sourceTable(), read.settings); !hosts)
    read.refused.push_back(SettingRefusal{SettingPeer::kSources, hosts.error()});
  return read;
}

int runChecks(const SettingsRead& read, const std::vector<UnknownSetting>& unknown) {
  CheckReport report;
  for (const SettingRefusal& refusal : read.refused) report.add(Verdict::kFail, "settings", refusal.error.message);
  for (const UnknownSetting& variable : unknown) report.add(Verdict::kWarn, "settings", variable.text());
  const auto sound = [&](SettingPeer peer) {
    return std::none_of(read.refused.begin(), read.refused.end(),
                        [peer](const SettingRefusal& refusal) { return refusal.peer == peer; });
  };
  const auto notChecked = [&](std::string_view check) {
    report.add(Verdict::kWarn, check, "not checked: a setting it needs is refused (above)");
  };
  const Settings& settings = read.settings;
  const FetchLimits limits = checkFetchLimits();
  if (sound(SettingPeer::kRedis)) {
    checkRedis(settings, report);
  } else {
    notChecked("redis");
  }
  if (sound(SettingPeer::kDatabase)) {
    checkDatabase(settings, report);
  } else {
    notChecked("postgresql");
  }
  std::map<int64_t, std::string> draws;
  if (sound(SettingPeer::kCompanion)) {
    draws = checkCompanion(settings, limits, report);
  } else {
    notChecked("companion");
  }
  // A source whose host is refused is named by its own FAIL line.
  checkSources(settings, limits, draws, report);
  if (sound(SettingPeer::kStateFolder)) {
    checkStateFolder(settings, report);
  } else {
    notChecked("state folder");
  }
  if (!read.refused.empty()) return 2;
  return report.failed() ? 1 : 0;
}

}  // namespace collector

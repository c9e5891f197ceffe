/*
 * Takes one game id through fetch, read, decode and the last_open test, and from there through the
 * cache lookup to one task per source. Every way out records exactly one statusQuery outcome:
 * getCron counts the failures and the drawn case, checkIsGot the cached, no-source and dispatched
 * cases. Until the reply is decoded the count goes under the id that was asked for, afterwards
 * under the Type in the reply.
 */
#include "ready.h"

#include <memory>
#include <vector>

#include "console.h"
#include "json_record.h"
#include "task.h"

namespace collector {
namespace {

constexpr std::string_view kFetchFailedTag = "getCron()43:";
constexpr std::string_view kReadFailedTag = "getCron()50:";
constexpr std::string_view kDecodeFailedTag = "getCron()61:";
constexpr std::string_view kNoSourcesLine = "checkIsGot():default";

// The six fields of the status reply, in the order of OpenInfo.
constexpr JsonField kFields[] = {
    {"type", JsonKind::kInteger},
    {"last_period", JsonKind::kInteger},
    {"last_open", JsonKind::kText},
    {"current_period", JsonKind::kInteger},
    {"current_period_status", JsonKind::kText},
    {"timeleft", JsonKind::kInteger},
};
constexpr JsonSchema kSchema{kFields};

}  // namespace

Result<OpenInfo> decodeOpenInfo(std::string_view body) {
  Result<JsonRecord> record = decodeJsonRecord(body, kSchema);
  if (!record) return std::unexpected(std::move(record.error()));
  // The indexes are positions in kFields, counted over both kinds: 2 and 4 are texts, the others
  // integers. A field moved in kFields must move here too, because two integers swapped would
  // still compile.
  return OpenInfo{record->integer[0], record->integer[1],         std::move(record->text[2]),
                  record->integer[3], std::move(record->text[4]), record->integer[5]};
}

void getCron(const Runtime& rt, const std::string& gameId) {
  // Used for the metrics only: an id that does not parse counts under game 0, while the URL
  // carries the text as given.
  const int64_t game = parseInt64(gameId).value_or(0);
  Result<Reply> reply = fetchPage(rt.settings.getOpenDataApiUrl + gameId, rt.fetchLimits);
  if (!reply) {
    println(kFetchFailedTag, reply.error());
    rt.metrics->statusQuery(game, StatusOutcome::kFetchError);
    return;
  }
  BodyRead body = reply->readAll();
  if (body.error) {
    println(kReadFailedTag, *body.error);
    rt.metrics->statusQuery(game, StatusOutcome::kReadError);
    return;
  }
  Result<OpenInfo> info = decodeOpenInfo(body.bytes);
  if (!info) {
    println(kDecodeFailedTag, info.error());
    rt.metrics->statusQuery(game, StatusOutcome::kDecodeError);
    return;
  }
  if (!info->Last_open.empty()) {
    rt.metrics->statusQuery(info->Type, StatusOutcome::kDrawn);
    return;
  }
  rt.metrics->reportedPending(info->Type, unixNanosNow() / 1000000000);
  checkIsGot(rt, *info, decimalText(info->Last_period));
}

void checkIsGot(const Runtime& rt, const OpenInfo& info, const std::string& period) {
  // The caller's text may be a temporary, as it is in getCron, so the tasks share ownership of a
  // copy that lives until the last of them ends.
  Period shared = std::make_shared<const std::string>(period);
  Result<RedisReply> cached = rt.redisClient->command({"exists", resultCacheKey(info.Type, info.Last_period)});
  if (cached && cached->kind == RedisReply::Kind::Integer && cached->integer != 0) {
    rt.metrics->statusQuery(info.Type, StatusOutcome::kCached);
    return;
  }

  const std::vector<const Source*> sources = sourcesFor(info.Type, rt.sources);
  if (sources.empty()) {
    println(kNoSourcesLine);
    rt.metrics->statusQuery(info.Type, StatusOutcome::kNoSources);
    return;
  }
  rt.metrics->statusQuery(info.Type, StatusOutcome::kDispatched);
  // The tasks outlive this call, so they capture no reference to info. The Runtime and the
  // elements of rt.sources are held by plain pointer and must stay in place while a task runs.
  const Runtime* runtime = &rt;
  const int64_t gameType = info.Type;
  for (const Source* source : sources) {
    startTask(std::string(source->label),
              [runtime, source, gameType, shared] { runSource(*runtime, *source, gameType, shared); });
  }
}

}  // namespace collector

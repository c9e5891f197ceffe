#include "collect/status_query.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/console.h"
#include "base/json_record.h"
#include "base/task.h"

namespace collector {
namespace {

// The six fields of the status reply, in the order of GameStatus.
enum StatusField : size_t { kType, kLastPeriod, kLastOpen, kCurrentPeriod, kCurrentPeriodStatus, kTimeLeft };
// Row n must describe the StatusField of value n, because the decoded values are indexed by those
// enumerators: "timeleft" is the sixth row and is read as integer[5].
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

Result<GameStatus> decodeGameStatus(std::string_view body) {
  Result<JsonRecord> record = decodeJsonRecord(body, kSchema);
  if (!record) return std::unexpected(std::move(record.error()));
  // The members are filled by position, so this order must follow GameStatus. Each value is taken
  // from the array that matches its JsonKind in kFields.
  return GameStatus{record->integer[kType],
                    record->integer[kLastPeriod],
                    std::move(record->text[kLastOpen]),
                    record->integer[kCurrentPeriod],
                    std::move(record->text[kCurrentPeriodStatus]),
                    record->integer[kTimeLeft]};
}

StatusQuery::StatusQuery(std::string statusUrl, FetchLimits limits, RedisPool& redis, Metrics& metrics,
                         const std::vector<Source>& sources, const SourceRunner& runner, const Repairer& repairer)
    : statusUrl_(std::move(statusUrl)),
      limits_(limits),
      redis_(redis),
      metrics_(metrics),
      sources_(sources),
      runner_(runner),
      repairer_(repairer) {}

// Reads the reply of game `game`'s query: prints and counts a failed step
// or a drawn draw; gives the status when its draw is pending.
std::optional<GameStatus> StatusQuery::pendingOf(int64_t game, Result<Reply> reply) const {
  if (!reply) {
    println(tag::kStatusFetchFailed, reply.error());
    metrics_.statusQuery(game, StatusOutcome::kFetchError);
    metrics_.companionError(reply.error().message);
    return std::nullopt;
  }
  BodyRead body = reply->readAll();
  if (body.error) {
    println(tag::kStatusReadFailed, *body.error);
    metrics_.statusQuery(game, StatusOutcome::kReadError);
    metrics_.companionError(body.error->message);
    return std::nullopt;
  }
  Result<GameStatus> status = decodeGameStatus(body.bytes);
  if (!status) {
    println(tag::kStatusDecodeFailed, status.error());
    metrics_.statusQuery(game, StatusOutcome::kDecodeError);
    metrics_.companionError(status.error().message);
    return std::nullopt;
  }
  if (!status->lastOpen.empty()) {
    metrics_.statusQuery(status->game, StatusOutcome::kDrawn);
    return std::nullopt;
  }
  metrics_.reportedPending(status->game, unixNanosNow() / 1000000000);
  metrics_.drawPending(status->game, status->lastPeriod);
  return std::move(*status);
}

void StatusQuery::ask(const std::string& gameId) const {
  const int64_t game = parseInt64(gameId).value_or(0);
  if (std::optional<GameStatus> pending = pendingOf(game, fetchPage(statusUrl_ + gameId, limits_)))
    dispatchUncached(*pending, decimalText(pending->lastPeriod));
}

void StatusQuery::start(const std::string& gameId) const {
  const int64_t game = parseInt64(gameId).value_or(0);
  startFetch(statusUrl_ + gameId, limits_, [this, game, gameId](Result<Reply> reply, std::optional<RefusedRedirect>) {
    std::optional<GameStatus> pending = pendingOf(game, std::move(reply));
    if (!pending) return;
    auto status = std::make_shared<const GameStatus>(std::move(*pending));
    startTask("getCron " + gameId, [this, status] { dispatchUncached(*status, decimalText(status->lastPeriod)); });
  });
}

void StatusQuery::dispatchUncached(const GameStatus& status, const std::string& period) const {
  Period shared = std::make_shared<const std::string>(period);
  Result<RedisReply> cached = redis_.command({"exists", resultCacheKey(status.game, status.lastPeriod)});
  if (cached && cached->kind == RedisReply::Kind::kInteger && cached->integer != 0) {
    metrics_.statusQuery(status.game, StatusOutcome::kCached);
    return;
  }

  const std::vector<const Source*> sources = sourcesFor(status.game, sources_);
  if (sources.empty()) {
    println(tag::kNoSources);
    metrics_.statusQuery(status.game, StatusOutcome::kNoSources);
  } else {
    metrics_.statusQuery(status.game, StatusOutcome::kDispatched);
    const SourceRunner* runner = &runner_;
    const int64_t gameType = status.game;
    for (const Source* source : sources) runner->start(*source, gameType, shared);
  }
  // After the sources have started, so that a slow lookup delays nothing.
  repairer_.pendingUncached(status.game, status.lastPeriod);
}

}  // namespace collector

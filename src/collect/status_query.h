// The status query and dispatch: asks the companion about one game and
// starts the game's sources when its last draw has no result yet and no
// cached result either.
//
// Thread safety: any number of status queries may run at once; a
// StatusQuery holds only values and references to objects that are safe
// for concurrent use, which must outlive it and every task and fetch it
// starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clients/fetch.h"
#include "clients/redis_pool.h"
#include "collect/models.h"
#include "collect/repair.h"
#include "collect/source_run.h"
#include "observe/metrics.h"
#include "sources/source_table.h"

namespace collector {

// The game ids that every tick asks about, in the order their status
// queries start.
inline constexpr const char* kGamesPolled[] = {"1", "7", "9", "4"};

// Decodes the companion's status reply under the rules of json_record.h:
// an object or null; integer fields take only JSON integers within the
// signed 64-bit range, text fields only JSON strings; any other value in
// any of the six fields fails the whole reply.
Result<GameStatus> decodeGameStatus(std::string_view body);

class StatusQuery {
 public:
  // `statusUrl` is the status endpoint; the game id follows it. `sources`
  // are the rows that dispatch may start.
  StatusQuery(std::string statusUrl, FetchLimits limits, RedisPool& redis, Metrics& metrics,
              const std::vector<Source>& sources, const SourceRunner& runner, const Repairer& repairer);

  // Fetches the status URL of `gameId`, decodes it and dispatches when
  // lastOpen is empty. Prints "getCron()43:", "getCron()50:" or
  // "getCron()61:" with the error when a step fails.
  void ask(const std::string& gameId) const;

  // The same without a thread: the fetch runs on the fetch loop, its reply
  // is read there, and only a pending draw's dispatch runs, as a task
  // "getCron <game>". Returns at once.
  void start(const std::string& gameId) const;

  // Ends silently when "Client_<game>_<lastPeriod>" exists in Redis (a
  // failed query counts as absent); otherwise starts the sources of the
  // status' game (in table order), each its fetch on the fetch loop and
  // the rest of its run as a task of its own (SourceRunner::start), all given one
  // shared period text, or prints "checkIsGot():default" for a game
  // without sources, and then reports the draw to the repair (repair.h),
  // which may look its row up in this task.
  void dispatchUncached(const GameStatus& status, const std::string& period) const;

 private:
  std::optional<GameStatus> pendingOf(int64_t game, Result<Reply> reply) const;

  const std::string statusUrl_;
  const FetchLimits limits_;
  RedisPool& redis_;
  Metrics& metrics_;
  const std::vector<Source>& sources_;
  const SourceRunner& runner_;
  const Repairer& repairer_;
};

}  // namespace collector

/*
 * Turns repeated reports of a pending draw into spaced lookups of its row, and has the notice
 * queued again when the row calls for it. pendingUncached leads: it ends older doubts, passes over
 * a held notice, asks due whether the turn has come, then runs lookUp and may bring the next turn
 * forward. The schedules and the doubts share mu_, which is let go before any call to Redis, the
 * database or the announcer.
 */
#include "collect/repair.h"

#include <algorithm>

#include "base/console.h"
#include "collect/ingest_lock.h"
#include "collect/store.h"

namespace collector {
namespace {

// More games than any companion has: past it the schedules start afresh.
constexpr size_t kMaxSchedules = 64;
// The interval between lookups grows to this many times the first.
constexpr int kLongestIntervals = 16;

}  // namespace

Repairer::Repairer(RedisPool& redis, PgPool& postgres, const Announcer& announcer, const NoticeQueue& notices,
                   PendingDraws& pending, std::vector<Notice> inDoubt, Clock::duration after)
    : redis_(redis),
      postgres_(postgres),
      announcer_(announcer),
      notices_(notices),
      pending_(pending),
      after_(after),
      longest_(after * kLongestIntervals),
      inDoubt_(inDoubt.begin(), inDoubt.end()) {}

bool Repairer::inDoubt(const Notice& notice) const {
  MutexLock lock(mu_);
  return inDoubt_.contains(notice);
}

void Repairer::settleEarlier(int64_t game, int64_t issue) const {
  std::vector<Notice> earlier;
  {
    // Erasing under the mutex gives each doubt to one caller, so two reports at once do not settle
    // it twice.
    MutexLock lock(mu_);
    for (auto at = inDoubt_.begin(); at != inDoubt_.end();) {
      if (at->type == game && at->issue < issue) {
        earlier.push_back(*at);
        at = inDoubt_.erase(at);
      } else {
        ++at;
      }
    }
  }
  for (const Notice& notice : earlier) announcer_.commitSettled(notice);
}

bool Repairer::due(int64_t game, int64_t issue) const {
  const PendingDraws::Seen seen = pending_.reported(game, issue);
  const Clock::time_point now = Clock::now();
  MutexLock lock(mu_);
  if (schedules_.size() >= kMaxSchedules && !schedules_.contains(game)) schedules_.clear();
  auto [at, added] = schedules_.try_emplace(game);
  Schedule& schedule = at->second;
  const bool doubted = inDoubt_.contains(Notice{game, issue});
  // A changed `since` means the watch was restarted, even for the same draw, so the old due time
  // and interval no longer apply.
  if (added || schedule.issue != issue || schedule.since != seen.since) {
    // A draw in doubt is looked up at once: its notice may have been lost
    // with the process before this one.
    schedule = Schedule{issue, seen.since, doubted ? now : seen.since + after_, after_, seen.since};
  }
  if (now < schedule.due) return false;
  // A hand-over counts only if it came since the last turn. With `after` 15 s, a lookup at 15 s
  // and a hand-over at 20 s, the turn at 30 s is put off to 45 s; by then 20 s lies before the
  // turn at 30 s, and the row is looked up. A draw in doubt ignores hand-overs.
  const bool shown = !doubted && seen.shown && *seen.shown >= schedule.decided;
  schedule.decided = now;
  if (shown) {
    // The source path settles it, under the lock.
    schedule.interval = after_;
    schedule.due = now + after_;
    return false;
  }
  // The due time takes the present interval before it doubles; the other way round the first gap
  // would already be twice `after`.
  schedule.due = now + schedule.interval;
  schedule.interval = std::min(schedule.interval * 2, longest_);
  return true;
}

void Repairer::lookAgainSoon(int64_t game, int64_t issue) const {
  const Clock::time_point soon = Clock::now() + after_;
  MutexLock lock(mu_);
  auto at = schedules_.find(game);
  // Another report may have replaced the schedule during the lookup, hence the check of the draw.
  // The minimum can only bring the turn forward, and the doubled interval stays.
  if (at != schedules_.end() && at->second.issue == issue) at->second.due = std::min(at->second.due, soon);
}

std::optional<Repairer::Found> Repairer::lookUp(const Notice& notice, bool doubted) const {
  const std::string lockKey = ingestLockKey(ingestLockPart(notice.type, decimalText(notice.issue)));
  Result<bool> taken = tryIngestLock(redis_, lockKey);
  if (!taken || !*taken) return std::nullopt;
  // Declared before the transaction and so destroyed after it, on every return below.
  IngestLockRelease release(redis_, lockKey);

  Result<PgTx> tx = postgres_.begin();
  if (!tx) {
    printLine(tag::kDatabaseError.priority, tx.error());
    return Found::kNothing;
  }
  Result<std::optional<DrawRecord>> stored = findStored(*tx, notice.type, notice.issue);
  if (!stored) {
    printLine(tag::kStoreFailed.priority, std::string(tag::kStoreFailed.text) + stored.error().message);
    tx->rollback();
    return Found::kNothing;
  }
  if (Status committed = tx->commit(); !committed) {
    printLine(tag::kCommitFailed.priority, std::string(tag::kCommitFailed.text) + committed.error().message);
    return Found::kNothing;
  }
  // The doubt ends only here, after the commit: a failure above returns with it still in place,
  // and a later turn tries again.
  if (doubted) {
    {
      MutexLock lock(mu_);
      inDoubt_.erase(notice);
    }
    const std::optional<DrawRecord>& row = *stored;
    if (row.has_value()) announcer_.requeue(*row);
    announcer_.commitSettled(notice);  // when requeue left it to a holder
    return row.has_value() ? Found::kRequeued : Found::kNothing;
  }
  const std::optional<DrawRecord>& row = *stored;
  if (!row.has_value()) return Found::kNothing;
  // rowFound starts counting at the first lookup that finds the row, so a row whose own time
  // cannot be trusted still ages from one lookup to the next.
  if (storedLongAgo(row->time, pending_.rowFound(notice.type, notice.issue))) {
    announcer_.requeue(*row);
    return Found::kRequeued;
  }
  return row->time.unixSeconds > now().unixSeconds ? Found::kAhead : Found::kNothing;
}

bool Repairer::pendingUncached(int64_t game, int64_t issue) const {
  // Comes before the held check, so that earlier doubts end even when this draw's notice is held.
  // That check in turn precedes due, so a held notice uses up no turn.
  settleEarlier(game, issue);
  const Notice notice{game, issue};
  // A held notice is on its way: its holder delivers or queues it.
  if (notices_.holds(notice) || !due(game, issue)) return false;
  const std::optional<Found> found = lookUp(notice, inDoubt(notice));
  if (found == Found::kAhead) lookAgainSoon(game, issue);
  return found.has_value();
}

}  // namespace collector

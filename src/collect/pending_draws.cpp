/*
 * Keeps one watch per game behind a mutex; each public method reaches it through watchOf, which
 * creates or restarts it before the caller reads or marks it.
 */
#include "collect/pending_draws.h"

namespace collector {
namespace {

// More games than any companion has: past it the watches start afresh.
constexpr size_t kMaxWatches = 64;

}  // namespace

PendingDraws::Watch& PendingDraws::watchOf(int64_t game, int64_t issue, Clock::time_point now) {
  // With 64 games watched, a 65th empties the table, while a game already in it does not.
  if (watches_.size() >= kMaxWatches && !watches_.contains(game)) watches_.clear();
  auto [at, added] = watches_.try_emplace(game);
  Watch& watch = at->second;
  if (added || watch.issue != issue) watch = Watch{issue, Seen{now, std::nullopt}, std::nullopt};
  return watch;
}

PendingDraws::Seen PendingDraws::reported(int64_t game, int64_t issue) {
  const Clock::time_point now = Clock::now();
  MutexLock lock(mu_);
  return watchOf(game, issue, now).seen;
}

void PendingDraws::shown(int64_t game, int64_t issue) {
  const Clock::time_point now = Clock::now();
  MutexLock lock(mu_);
  watchOf(game, issue, now).seen.shown = now;
}

PendingDraws::Clock::duration PendingDraws::rowFound(int64_t game, int64_t issue) {
  const Clock::time_point now = Clock::now();
  MutexLock lock(mu_);
  Watch& watch = watchOf(game, issue, now);
  // Only the first find is kept: finds at 100 s and 130 s return 0 and 30 s.
  if (!watch.rowFound) watch.rowFound = now;
  return now - *watch.rowFound;
}

}  // namespace collector

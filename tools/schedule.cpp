/*
 * Generates one game's draws lazily: the constructor fills in a past, and each advanceTo call then
 * adds whatever has come due since the previous one. Draw numbers are computed from a running
 * sequence, which starts from the local date and time and afterwards only counts up by one. Digits
 * and pauses come from the same seeded generator, so the order of those calls shapes the results.
 * A notice marks a kept draw, which can release the next one when draws are held.
 */
#include "schedule.h"

#include <time.h>

#include <algorithm>
#include <numeric>

namespace collector::sandbox {
namespace {

constexpr int kPk10Places = 10;
constexpr int kSscPlaces = 5;
constexpr int64_t kPk10Base = 100000;  // six digits: 100000 to 999999
constexpr int64_t kPk10Span = 900000;

bool isPk10(int64_t type) { return type == 9; }

// The day (since 1970-01-01) and the sequence of the draw due at `wall`,
// in the machine's local time.
int64_t sequenceAt(int64_t type, WallTime wall) {
  const time_t seconds = std::chrono::system_clock::to_time_t(wall);
  tm local{};
  localtime_r(&seconds, &local);
  const std::chrono::year_month_day date{std::chrono::year(local.tm_year + 1900),
                                         std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                         std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  const int64_t day = std::chrono::sys_days(date).time_since_epoch().count();
  const int perDay = drawsPerDay(type);
  if (perDay <= 0) return day;
  const int minute = local.tm_hour * 60 + local.tm_min;
  // Spreads the draws evenly over 1440 minutes: at 13:00 with 120 draws a day, 780 * 120 / 1440
  // gives index 65, which drawNumber shows as 066.
  const int index = std::clamp(minute * perDay / 1440, 0, perDay - 1);
  return day * perDay + index;
}

}  // namespace

int drawsPerDay(int64_t type) {
  switch (type) {
    case 1:
      return 120;
    case 4:
      return 84;
    case 7:
      return 96;
    case 9:
      return 179;
    default:
      return 0;
  }
}

int64_t drawNumber(int64_t type, int64_t sequence) {
  // Wraps to 100000 after 999999, so the number keeps six digits: sequence 3580000 leaves 880000
  // and becomes 980000.
  if (isPk10(type)) return kPk10Base + sequence % kPk10Span;
  const int64_t perDay = drawsPerDay(type);
  if (perDay <= 0) return sequence;
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(sequence / perDay))};
  const int64_t yy = static_cast<int>(date.year()) % 100;
  const int64_t mm = static_cast<unsigned>(date.month());
  const int64_t dd = static_cast<unsigned>(date.day());
  const int64_t index = sequence % perDay + 1;
  // For 7 March 2025 and index 5 this gives 250307005.
  return ((yy * 100 + mm) * 100 + dd) * 1000 + index;
}

std::string numbersText(int64_t type, const std::vector<int>& numbers, std::string_view separator) {
  std::string text;
  for (int number : numbers) {
    if (!text.empty()) text += separator;
    if (isPk10(type) && number < 10) text += '0';
    text += std::to_string(number);
  }
  return text;
}

Schedule::Schedule(int64_t type, SteadyTime start, WallTime wallStart, ScheduleTiming timing, uint64_t seed)
    : type_(type), timing_(timing), random_(seed), startedAt_(start), wallStartedAt_(wallStart) {
  const int64_t current = sequenceAt(type, wallStart);
  // The counter is signed because the loop ends by going below zero. Past draws are spaced by the
  // longest interval, and the last pass, with no offset, adds the current draw at the start time.
  for (int64_t back = static_cast<int64_t>(kHistory); back >= 0; --back) {
    const auto offset = back * timing_.longestInterval;
    addDraw(current - back, start - offset, wallStart - offset);
  }
  nextDrawAt_ = start + nextInterval();
}

void Schedule::advanceTo(SteadyTime now) {
  while (!frozen_) {
    const Draw& last = draws_.back();
    SteadyTime due = nextDrawAt_;
    bool skipping = false;
    if (timing_.holdUntilNoticed.count() > 0) {
      // An early notice does not hurry the next draw, since the later of this time and the
      // scheduled one wins.
      const SteadyTime released = last.noticed ? last.noticedAt : last.drawnAt + timing_.holdUntilNoticed;
      due = std::max(due, released);
      skipping = !last.noticed;
    }
    if (due > now) return;
    if (skipping) skipped_.push_back(last.issue);
    addDraw(last.sequence + 1, due, wallStartedAt_ + std::chrono::duration_cast<WallTime::duration>(due - startedAt_));
    // Counting from the due time rather than from now lets a late call catch up on several draws
    // without shifting the schedule.
    nextDrawAt_ = due + nextInterval();
    while (draws_.size() > kKept) draws_.pop_front();
  }
}

bool Schedule::notice(int64_t issue, SteadyTime now) {
  for (Draw& draw : draws_) {
    if (draw.issue != issue) continue;
    // A repeated notice keeps the first time, on which the next draw's release depends.
    if (!draw.noticed) draw.noticedAt = now;
    draw.noticed = true;
    return true;
  }
  return false;
}

void Schedule::addDraw(int64_t sequence, SteadyTime at, WallTime wallAt) {
  Draw& draw = draws_.emplace_back();
  draw.sequence = sequence;
  draw.issue = drawNumber(type_, draw.sequence);
  draw.drawnAt = at;
  draw.wallTime = wallAt;
  if (isPk10(type_)) {
    draw.numbers.resize(kPk10Places);
    std::iota(draw.numbers.begin(), draw.numbers.end(), 1);
    std::shuffle(draw.numbers.begin(), draw.numbers.end(), random_);
  } else {
    std::uniform_int_distribution<int> digit(0, 9);
    for (int place = 0; place < kSscPlaces; ++place) draw.numbers.push_back(digit(random_));
  }
}

std::chrono::milliseconds Schedule::nextInterval() {
  // Both ends are included, and the shortest interval must not exceed the longest.
  std::uniform_int_distribution<int64_t> span(timing_.shortestInterval.count(), timing_.longestInterval.count());
  return std::chrono::milliseconds(span(random_));
}

}  // namespace collector::sandbox

// The draw schedule of one game in the sandbox: which draws have happened,
// their numbers in the game's real form, their drawn numbers and when each
// was drawn.
//
// Draw numbers follow the real games. A shishicai draw (games 1, 4, 7) is
// the date as yymmdd and a three-digit index within the day, 1 to the
// game's draws per day (Chongqing 120, Tianjin 84, Xinjiang 96), so Xinjiang
// never reaches an index of 100 and its site form always has eight
// characters. A PK10 draw (game 9) has six digits and counts on across days
// (179 draws a day). The sandbox's days pass as fast as its draws: the
// first draw is today's draw for the time of day, and after a day's last
// index the next draw is the first of the following day.
//
// A schedule may hold its next draw back until the collector's notice for
// the last one has arrived (or a bound has passed), so that no draw goes by
// uncollected while the collector is in trouble; and it may be frozen, after
// which no draw comes at all.
//
// Thread safety: none. The sandbox guards each schedule with its mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace collector::sandbox {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The game types the sandbox plays, in the order the collector polls them.
inline constexpr int64_t kGameTypes[] = {1, 7, 9, 4};

// Draws per day of a game; 0 for a type the sandbox does not play.
int drawsPerDay(int64_t type);

// The number of draw `sequence` of a game, where sequence counts draws
// since 1970-01-01 (day * drawsPerDay + index within the day, from 0).
// A type the sandbox does not play has no days: its number is `sequence`.
int64_t drawNumber(int64_t type, int64_t sequence);

struct Draw {
  int64_t sequence = 0;
  int64_t issue = 0;           // the draw number, as the companion reports it
  std::vector<int> numbers{};  // five digits 0-9, or a PK10 order of 1-10
  SteadyTime drawnAt{};
  WallTime wallTime{};     // for the times that pages show
  bool noticed = false;    // the collector's notice for it has arrived
  SteadyTime noticedAt{};  // when the first notice arrived, if noticed
};

// The drawn numbers as pages write them: joined by `separator`, PK10 places
// with two digits ("0,3,9,1,7"; "10,03,07,...").
std::string numbersText(int64_t type, const std::vector<int>& numbers, std::string_view separator);

struct ScheduleTiming {
  std::chrono::milliseconds shortestInterval{30000};
  std::chrono::milliseconds longestInterval{60000};
  // When positive, the next draw waits until the last draw is noticed, or
  // until this long after the last draw; 0 lets draws come on time.
  std::chrono::milliseconds holdUntilNoticed{0};
};

class Schedule {
 public:
  // The draws kept; older ones are forgotten.
  static constexpr size_t kKept = 200;
  // Draws that happened before the start, so that lists are full at once.
  static constexpr size_t kHistory = 30;

  // The game's current draw happens at `start`; kHistory draws before it
  // are already past, and the next one follows one interval later.
  Schedule(int64_t type, SteadyTime start, WallTime wallStart, ScheduleTiming timing, uint64_t seed);

  int64_t type() const { return type_; }
  // Adds every draw whose time has come by `now`: a draw is due one
  // interval after the previous one and, when draws are held, not before
  // the previous one is noticed or its hold bound has passed.
  void advanceTo(SteadyTime now);
  // No draw comes after this call.
  void freeze() { frozen_ = true; }
  // Marks the draw `issue` noticed at `now`; false when it is not kept.
  bool notice(int64_t issue, SteadyTime now);
  // The draws the hold bound let go by before they were noticed, oldest
  // first.
  const std::vector<int64_t>& skipped() const { return skipped_; }
  // The draws kept, oldest first; the last one is the game's last draw.
  const std::deque<Draw>& draws() const { return draws_; }
  std::deque<Draw>& draws() { return draws_; }
  SteadyTime nextDrawAt() const { return nextDrawAt_; }
  int64_t nextIssue() const { return drawNumber(type_, draws_.back().sequence + 1); }

 private:
  void addDraw(int64_t sequence, SteadyTime at, WallTime wallAt);
  std::chrono::milliseconds nextInterval();

  int64_t type_;
  ScheduleTiming timing_;
  std::mt19937_64 random_;
  SteadyTime startedAt_;
  WallTime wallStartedAt_;
  std::deque<Draw> draws_;
  SteadyTime nextDrawAt_;
  bool frozen_ = false;
  std::vector<int64_t> skipped_;
};

}  // namespace collector::sandbox

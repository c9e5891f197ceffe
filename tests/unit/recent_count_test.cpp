#include "observe/recent_count.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace collector {
namespace {

using namespace std::chrono_literals;
using Time = RecentCount::Clock::time_point;

// Minute 1000 of the steady clock, and times after it.
const Time kBase{std::chrono::minutes(1000)};

TEST(RecentCount, CountsTheCurrentMinuteAndTheFiftyNineBefore) {
  RecentCount count;
  count.add(kBase);
  count.add(kBase + 30s);
  count.add(kBase + 59min);
  struct Case {
    Time at;
    uint64_t expected;
  } cases[] = {
      {kBase - 1min, 0},   // before every event
      {kBase, 2},          // the first minute's two
      {kBase + 58min, 2},  //
      {kBase + 59min, 3},  // all three within the hour
      {kBase + 59min + 59s, 3},
      {kBase + 60min, 1},  // minute 1000 has passed out of the hour
      {kBase + 2h, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count.lastHour(c.at), c.expected) << (c.at - kBase).count();
  }
}

TEST(RecentCount, ASlotIsReusedAnHourLaterAndALateOldEventIsDropped) {
  RecentCount count;
  count.add(kBase);
  count.add(kBase + 60min);  // the same slot as minute 1000
  EXPECT_EQ(count.lastHour(kBase + 60min), 1u);
  count.add(kBase);  // an event of minute 1000, met only now
  EXPECT_EQ(count.lastHour(kBase + 60min), 1u);
}

TEST(RecentCount, ConcurrentAddsAreAllCounted) {
  RecentCount count;
  const Time at = RecentCount::Clock::now();
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&count, at] {
      for (int i = 0; i < kAdds; ++i) count.add(at);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(count.lastHour(at), uint64_t{kThreads * kAdds});
}

}  // namespace
}  // namespace collector

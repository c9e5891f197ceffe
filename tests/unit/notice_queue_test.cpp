// The notice queue: order, the full queue, held notices and the backlog.
#include "collect/notice_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace collector {
namespace {

using namespace std::chrono_literals;

Notice n(int64_t type, int64_t issue) { return Notice{type, issue}; }

TEST(NoticeQueue, FirstInFirstOutAndPutOrSwapWhenFull) {
  NoticeQueue queue(2);
  EXPECT_TRUE(queue.load(n(1, 1)));
  EXPECT_FALSE(queue.putOrSwap(n(1, 2)));  // room: appended
  EXPECT_EQ(queue.size(), 2u);
  std::optional<Notice> head = queue.putOrSwap(n(1, 3));  // full: the head comes out first
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, n(1, 1));
  EXPECT_EQ(queue.take(), n(1, 2));
  EXPECT_EQ(queue.take(), n(1, 3));
  for (int64_t issue : {1, 2, 3}) queue.release(n(1, issue), true);

  // take waits for an entry.
  std::thread consumer([&] { EXPECT_EQ(queue.take(), n(9, 9)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(queue.load(n(9, 9)));
  consumer.join();
  queue.release(n(9, 9), true);
}

// A full queue never makes a producer wait: the notice is let go, counted
// as waiting on disk, and take says so once the queue has emptied.
TEST(NoticeQueue, AFullQueueLeavesTheNoticeOnDiskWithoutWaiting) {
  NoticeQueue queue(2);
  EXPECT_TRUE(queue.load(n(1, 4)));
  EXPECT_TRUE(queue.load(n(1, 5)));
  EXPECT_FALSE(queue.load(n(1, 4)));  // held already: nothing changes
  ASSERT_TRUE(queue.hold(n(1, 6)));
  EXPECT_FALSE(queue.put(n(1, 6)));  // full
  EXPECT_TRUE(queue.hold(n(1, 6)));  // it was let go
  queue.release(n(1, 6), false);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.backlog().waiting, 3u);
  EXPECT_EQ(queue.take(), n(1, 4));
  EXPECT_EQ(queue.take(), n(1, 5));
  EXPECT_EQ(queue.take(), std::nullopt);  // empty, and one waits on disk
  queue.readingBack();
  EXPECT_TRUE(queue.load(n(1, 6)));
  EXPECT_EQ(queue.take(), n(1, 6));
}

TEST(NoticeQueue, ANoticeIsHeldOnceAndRepairsRestAfterADelivery) {
  NoticeQueue queue(10);
  EXPECT_TRUE(queue.hold(n(1, 1)));
  EXPECT_FALSE(queue.hold(n(1, 1)));
  EXPECT_FALSE(queue.holdForRepair(n(1, 1), 30min));
  queue.release(n(1, 1), true);
  EXPECT_FALSE(queue.holdForRepair(n(1, 1), 30min));  // delivered just now
  EXPECT_TRUE(queue.holdForRepair(n(1, 1), 0s));
  queue.release(n(1, 1), false);
  EXPECT_TRUE(queue.hold(n(1, 1)));
  queue.load(n(4, 4));  // loaded notices are held
  EXPECT_FALSE(queue.hold(n(4, 4)));
}

// The backlog the metrics read: every notice waiting for the retry task,
// queued or in its hand, and since when the oldest has waited. Going round
// the queue keeps a notice's first time; delivery ends its wait.
TEST(NoticeQueue, BacklogCountsWaitingNoticesFromTheirFirstQueueing) {
  NoticeQueue queue(2);
  EXPECT_EQ(queue.backlog().waiting, 0u);
  EXPECT_FALSE(queue.backlog().oldestSince);
  const auto before = std::chrono::steady_clock::now();
  queue.load(n(1, 1));
  std::this_thread::sleep_for(20ms);
  queue.load(n(1, 2));
  const NoticeQueue::Backlog two = queue.backlog();
  EXPECT_EQ(two.waiting, 2u);
  ASSERT_TRUE(two.oldestSince);
  EXPECT_GE(*two.oldestSince, before);
  EXPECT_LT(*two.oldestSince, before + 20ms);  // the first one's time

  const Notice inHand = *queue.take();  // in the retry task's hand: still waiting
  EXPECT_EQ(queue.backlog().waiting, 2u);
  EXPECT_EQ(queue.backlog().oldestSince, two.oldestSince);
  EXPECT_FALSE(queue.putOrSwap(inHand));  // back at the tail, still with its first time
  EXPECT_EQ(queue.backlog().oldestSince, two.oldestSince);

  EXPECT_EQ(queue.take(), n(1, 2));
  queue.release(n(1, 2), true);
  const NoticeQueue::Backlog one = queue.backlog();
  EXPECT_EQ(one.waiting, 1u);
  EXPECT_EQ(one.oldestSince, two.oldestSince);  // 1 1 went round and kept its time
  queue.release(*queue.take(), true);
  EXPECT_EQ(queue.backlog().waiting, 0u);
  EXPECT_FALSE(queue.backlog().oldestSince);
}

}  // namespace
}  // namespace collector

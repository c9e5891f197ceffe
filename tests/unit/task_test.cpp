#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "support/console_capture.h"
#include "support/test_runtime.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

// The threads of this process, from /proc.
long processThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Every test starts with no task running and no thread idle.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::waitForTasks(10s));
    setTaskThreadLinger(0ms);
    ASSERT_TRUE(testing::waitUntil([] { return idleTaskThreads() == 0; }, 10s));
    // A worker that has left the idle list may still be on its way out:
    // the thread count settles once two readings apart agree.
    long seen = processThreads();
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          std::this_thread::sleep_for(20ms);
          const long now = processThreads();
          return std::exchange(seen, now) == now;
        },
        10s));
    setTaskThreadLinger(kTaskThreadLinger);
  }
  void TearDown() override {
    EXPECT_TRUE(testing::waitForTasks(10s));
    setTaskThreadLinger(kTaskThreadLinger);
  }
};

// A finished task's thread waits for the next task and runs it, one after
// another: the second of two tasks started apart runs on the first's
// thread.
TEST_F(TaskTest, AThreadThatFinishedRunsTheNextTask) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(startTask("reuse", [&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }));
    ASSERT_TRUE(testing::waitForTasks(10s));
    ASSERT_TRUE(testing::waitUntil([] { return idleTaskThreads() == 1; }, 10s));
  }
  EXPECT_EQ(threads.size(), 1u);
}

// No task waits for another: tasks that can only finish together (each
// waits until all have started) all run at once, however many there are.
TEST_F(TaskTest, TasksNeverQueueBehindEachOther) {
  constexpr int kTasks = 64;
  std::mutex mu;
  std::condition_variable allStarted;
  int started = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(startTask("together", [&] {
      std::unique_lock lock(mu);
      if (++started == kTasks) allStarted.notify_all();
      if (allStarted.wait_for(lock, 20s, [&] { return started == kTasks; })) ++finished;
    }));
  }
  ASSERT_TRUE(testing::waitForTasks(30s));
  EXPECT_EQ(finished.load(), kTasks);
}

// Idle threads end after the linger time, so a burst leaves none behind.
TEST_F(TaskTest, IdleThreadsEndAfterTheLinger) {
  setTaskThreadLinger(200ms);
  const long before = processThreads();
  constexpr int kTasks = 8;
  std::atomic<int> running{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(startTask("burst", [&] {
      ++running;
      testing::waitUntil([&] { return running.load() == kTasks; }, 10s);
    }));
  }
  ASSERT_TRUE(testing::waitForTasks(10s));
  EXPECT_TRUE(testing::waitUntil([] { return idleTaskThreads() == 0; }, 10s));
  EXPECT_TRUE(testing::waitUntil([&] { return processThreads() <= before; }, 10s)) << processThreads();
}

// A body that throws prints one line; its thread goes on to the next task.
TEST_F(TaskTest, AnExceptionEndsOnlyItsTask) {
  testing::ConsoleCapture console;
  ASSERT_TRUE(startTask("thrower", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(testing::waitForTasks(10s));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(startTask("after", [&] { ran = true; }));
  ASSERT_TRUE(testing::waitForTasks(10s));
  EXPECT_TRUE(ran);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"task thrower ended by an exception: boom"});
}

// What a task holds is released before it counts as ended.
TEST_F(TaskTest, WhatABodyHoldsIsGoneWhenItCountsAsEnded) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(startTask("holder", [held] { (void)*held; }));
  held.reset();
  ASSERT_TRUE(testing::waitForTasks(10s));
  EXPECT_TRUE(watch.expired());
}

// The wait for the end of every task returns as the last one ends, and
// not before.
TEST_F(TaskTest, WaitingForNoLiveTasks) {
  std::atomic<bool> release{false};
  ASSERT_TRUE(startTask("held", [&] { testing::waitUntil([&] { return release.load(); }, 10s); }));
  EXPECT_FALSE(waitForNoLiveTasks(100ms));
  EXPECT_EQ(liveTasks(), 1u);
  release = true;
  EXPECT_TRUE(waitForNoLiveTasks(10s));
  EXPECT_EQ(liveTasks(), 0u);
}

// How long bounded tasks have gone without one ending: nothing while none
// runs, growing while all of them are stuck, back to nothing when the last
// ends, and reset by any task that ends meanwhile. A long-lived task (the
// notice retry) is no part of it.
TEST_F(TaskTest, StalledForCountsOnlyWhileEveryBoundedTaskIsStuck) {
  EXPECT_EQ(tasksStalledFor(), 0ns);
  std::atomic<bool> release{false};
  const auto held = [&] { testing::waitUntil([&] { return release.load(); }, 10s); };
  ASSERT_TRUE(startLongLivedTask("for life", held));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tasksStalledFor(), 0ns) << "a long-lived task alone is no stall";

  ASSERT_TRUE(startTask("stuck", held));
  std::this_thread::sleep_for(300ms);
  const auto stuck = tasksStalledFor();
  EXPECT_GE(stuck, 300ms);
  EXPECT_LT(stuck, 5s);

  std::atomic<bool> ended{false};
  ASSERT_TRUE(startTask("quick", [&] { ended = true; }));
  ASSERT_TRUE(testing::waitUntil([&] { return ended.load() && liveTasks() == 2; }, 10s));
  EXPECT_LT(tasksStalledFor(), 200ms) << "a task that ends is progress";
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(tasksStalledFor(), 300ms) << "the stuck one again alone";

  release = true;
  ASSERT_TRUE(testing::waitForTasks(10s));
  EXPECT_EQ(tasksStalledFor(), 0ns);
}

// Work without a thread of its own (a fetch on the fetch loop) counts as a
// bounded task while it lasts: waits for tasks wait for it, it shows as a
// stall while it is stuck, and its end is progress. No thread starts for it.
TEST_F(TaskTest, BoundedWorkCountsAsALiveTaskWithoutAThread) {
  const long threads = processThreads();
  auto work = std::make_unique<BoundedWork>();
  EXPECT_EQ(liveTasks(), 1u);
  EXPECT_EQ(processThreads(), threads);
  EXPECT_FALSE(waitForNoLiveTasks(100ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(tasksStalledFor(), 200ms) << "stuck work is a stall";

  auto other = std::make_unique<BoundedWork>();
  other.reset();
  EXPECT_LT(tasksStalledFor(), 100ms) << "work that ends is progress";
  EXPECT_EQ(liveTasks(), 1u);

  std::thread ender([&work] {
    std::this_thread::sleep_for(100ms);
    work.reset();
  });
  EXPECT_TRUE(waitForNoLiveTasks(10s));
  ender.join();
  EXPECT_EQ(liveTasks(), 0u);
  EXPECT_EQ(tasksStalledFor(), 0ns);
}

// A thread with a keeper runs the first task it starts itself, when it
// says so: the task counts as live from its start, runs on the keeper's
// thread, and ends there. Tasks started after it, or while it is kept, go
// to threads of their own as ever; a long-lived task is never kept.
TEST_F(TaskTest, AKeeperRunsTheFirstTaskItsThreadStartsOnThatThread) {
  Mutex mu;
  std::thread::id keptOn;
  std::set<std::thread::id> othersOn;
  auto recordOther = [&] {
    MutexLock lock(mu);
    othersOn.insert(std::this_thread::get_id());
  };
  {
    TaskKeeper keeper;
    EXPECT_FALSE(keeper.holdsTask());
    ASSERT_TRUE(startTask("kept", [&] {
      MutexLock lock(mu);
      keptOn = std::this_thread::get_id();
    }));
    ASSERT_TRUE(startTask("second", recordOther));
    ASSERT_TRUE(startLongLivedTask("long-lived", recordOther));
    EXPECT_TRUE(keeper.holdsTask());
    EXPECT_GE(liveTasks(), 1u);
    EXPECT_FALSE(waitForNoLiveTasks(100ms)) << "a kept task is live until it has run";
    {
      MutexLock lock(mu);
      EXPECT_EQ(keptOn, std::thread::id());
    }
    keeper.run();
    EXPECT_FALSE(keeper.holdsTask());
    ASSERT_TRUE(startTask("after", recordOther));
    EXPECT_FALSE(keeper.holdsTask());
  }
  ASSERT_TRUE(waitForNoLiveTasks(10s));
  MutexLock lock(mu);
  EXPECT_EQ(keptOn, std::this_thread::get_id());
  EXPECT_FALSE(othersOn.contains(std::this_thread::get_id()));
  EXPECT_FALSE(othersOn.empty());
}

// A keeper that goes without running its task hands it to a thread, as
// startTask would have; nothing is kept once it is gone.
TEST_F(TaskTest, AKeeperThatDoesNotRunItsTaskHandsItToAThread) {
  Mutex mu;
  std::vector<std::thread::id> ranOn;
  auto record = [&] {
    MutexLock lock(mu);
    ranOn.push_back(std::this_thread::get_id());
  };
  {
    TaskKeeper keeper;
    ASSERT_TRUE(startTask("kept", record));
    EXPECT_TRUE(keeper.holdsTask());
  }
  ASSERT_TRUE(startTask("no keeper", record));
  ASSERT_TRUE(waitForNoLiveTasks(10s));
  MutexLock lock(mu);
  ASSERT_EQ(ranOn.size(), 2u);
  EXPECT_NE(ranOn[0], std::this_thread::get_id());
  EXPECT_NE(ranOn[1], std::this_thread::get_id());
}

}  // namespace
}  // namespace collector

// The pool's rules with connections of the test's own: each is one end of
// a socketpair, the test holding the other end as the server would. Idle
// ages are read from a clock the test moves by hand; waits run on the real
// one.
#include "clients/slot_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

const char kTimeoutText[] = "test: connection pool timeout";

struct ManualClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;  // a Clock must say

  static time_point now() {
    ++reads;
    return time_point(duration(nanos.load()));
  }
  static void advance(duration by) { nanos += by.count(); }
  static void reset() {
    nanos = 0;
    reads = 0;
  }

  static inline std::atomic<rep> nanos{0};
  static inline std::atomic<int> reads{0};
};

class Peers;

// The pool's end of one socketpair. Destroying it closes it, through
// Peers, which may hold the close in progress.
class TestConn {
 public:
  TestConn(Peers* peers, int id, int fd) : peers_(peers), id_(id), fd_(fd) {}
  TestConn(TestConn&& other) noexcept : peers_(other.peers_), id_(other.id_), fd_(std::exchange(other.fd_, -1)) {}
  TestConn& operator=(TestConn&& other) noexcept {
    TestConn gone(std::move(*this));
    peers_ = other.peers_;
    id_ = other.id_;
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~TestConn();

  int id() const { return id_; }
  int fd() const { return fd_; }

 private:
  Peers* peers_;
  int id_;
  int fd_;
};

// The server's side of every connection dialled: counts the connections
// open (from the dial to the end of their close), records the order in
// which they were closed, and can hold closes while a test looks.
class Peers {
 public:
  ~Peers() {
    for (const auto& [id, fd] : serverEnds_) ::close(fd);
  }

  Result<TestConn> dial() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail("socketpair failed");
    std::lock_guard lock(mu_);
    const int id = nextId_++;
    serverEnds_[id] = ends[1];
    mostOpen_ = std::max(mostOpen_, ++open_);
    return TestConn(this, id, ends[0]);
  }

  // The server drops the connection, or says something nobody asked for.
  void hangUp(int id) {
    std::lock_guard lock(mu_);
    ::close(serverEnds_.at(id));
    serverEnds_.erase(id);
  }
  void sendUnasked(int id) {
    std::lock_guard lock(mu_);
    ASSERT_EQ(::write(serverEnds_.at(id), "+", 1), 1);
  }

  void holdCloses() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void releaseCloses() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  bool closeStarted(int id) {
    std::lock_guard lock(mu_);
    return std::find(closing_.begin(), closing_.end(), id) != closing_.end();
  }

  void close(int id, int fd) {
    {
      std::unique_lock lock(mu_);
      closing_.push_back(id);
      changed_.wait_for(lock, 5s, [this] { return !holding_; });
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    closed_.push_back(id);
    --open_;
  }

  std::vector<int> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The ones closed after the first `mark`.
  std::vector<int> closedSince(size_t mark) {
    std::lock_guard lock(mu_);
    return std::vector<int>(closed_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, closed_.size())),
                            closed_.end());
  }
  size_t mostOpen() {
    std::lock_guard lock(mu_);
    return mostOpen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, int> serverEnds_;
  int nextId_ = 1;
  size_t open_ = 0;
  size_t mostOpen_ = 0;
  bool holding_ = false;
  std::vector<int> closing_;
  std::vector<int> closed_;
};

TestConn::~TestConn() {
  if (fd_ >= 0) peers_->close(id_, fd_);
}

using Pool = SlotPool<TestConn, ManualClock>;

class SlotPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ManualClock::reset(); }

  // A zero idleTimeout keeps idle connections; a zero idleCheckFrequency
  // means no sweep.
  std::unique_ptr<Pool> makePool(size_t poolSize, std::chrono::milliseconds poolTimeout,
                                 std::chrono::milliseconds idleTimeout = 0ms,
                                 std::chrono::milliseconds idleCheckFrequency = 0ms) {
    const SlotPoolOptions options{poolSize, poolTimeout, idleTimeout, idleCheckFrequency, kTimeoutText};
    return std::make_unique<Pool>(
        options, [this] { return peers_.dial(); }, [](const TestConn& conn) { return conn.fd(); });
  }

  int takeId(Pool& pool) {
    Result<TestConn> conn = pool.take();
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return -1;
    const int id = conn->id();
    pool.giveBack(std::move(*conn));
    return id;
  }

  Peers peers_;  // outlives every pool, whose idle connections close through it
};

TEST_F(SlotPoolTest, AConnectionIdleForIdleTimeoutOrMoreIsNotHandedOut) {
  const struct {
    std::chrono::nanoseconds idleFor;
    bool reused;
  } cases[] = {
      {10s - 1ns, true},
      {10s, false},
      {11s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.idleFor.count()) + " ns idle");
    auto pool = makePool(2, 1s, 10s);
    const int first = takeId(*pool);
    const size_t mark = peers_.closed().size();
    ManualClock::advance(c.idleFor);
    EXPECT_EQ(takeId(*pool) == first, c.reused);
    EXPECT_EQ(peers_.closedSince(mark), c.reused ? std::vector<int>{} : std::vector<int>{first});
    EXPECT_EQ(pool->stats().open, 1u);
  }
}

TEST_F(SlotPoolTest, ADeadIdleConnectionIsClosedAndTheNextOneHandedOut) {
  const struct {
    const char* server;
    void (Peers::*act)(int);
  } cases[] = {
      {"hung up", &Peers::hangUp},
      {"sent unasked bytes", &Peers::sendUnasked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto pool = makePool(2, 1s);
    Result<TestConn> older = pool->take();
    Result<TestConn> newer = pool->take();
    ASSERT_TRUE(older && newer);
    const int olderId = older->id();
    const int newerId = newer->id();
    pool->giveBack(std::move(*older));
    pool->giveBack(std::move(*newer));  // most recently used: next out
    (peers_.*c.act)(newerId);

    const size_t mark = peers_.closed().size();
    EXPECT_EQ(takeId(*pool), olderId);
    EXPECT_EQ(peers_.closedSince(mark), std::vector<int>{newerId});
    EXPECT_EQ(pool->stats().open, 1u);
    EXPECT_EQ(pool->stats().idle, 1u);
  }
}

TEST_F(SlotPoolTest, WaitsAndTimeoutsAreCounted) {
  auto pool = makePool(1, 300ms);
  Result<TestConn> held = pool->take();
  ASSERT_TRUE(held);
  EXPECT_EQ(pool->stats().waits, 0u);

  const auto start = std::chrono::steady_clock::now();
  Result<TestConn> none = pool->take();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kTimeoutText);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(pool->stats().waits, 1u);
  EXPECT_EQ(pool->stats().timeouts, 1u);

  // A waiter that gets the connection given back in time.
  int gotId = -1;
  std::thread waiter([&] {
    Result<TestConn> conn = pool->take();
    if (!conn) return;
    gotId = conn->id();
    pool->giveBack(std::move(*conn));
  });
  EXPECT_TRUE(testing::waitUntil([&] { return pool->stats().waits == 2; }, 5s));
  const int heldId = held->id();
  pool->giveBack(std::move(*held));
  waiter.join();
  EXPECT_EQ(gotId, heldId);
  EXPECT_EQ(pool->stats().timeouts, 1u);
  EXPECT_EQ(pool->stats().open, 1u);
}

// However a connection is dropped, its slot stays taken until it is
// closed: a take-out meanwhile waits instead of dialling a second session.
TEST_F(SlotPoolTest, ASlotIsFreedOnlyOnceItsConnectionIsClosed) {
  enum class Drop { kDiscard, kExpiredAtTakeOut, kSweep };
  const struct {
    const char* name;
    Drop drop;
  } cases[] = {
      {"discard", Drop::kDiscard},
      {"expired at take-out", Drop::kExpiredAtTakeOut},
      {"sweep", Drop::kSweep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock::reset();
    auto pool = makePool(1, 300ms, 10s, c.drop == Drop::kSweep ? 10ms : 0ms);
    Result<TestConn> conn = pool->take();
    ASSERT_TRUE(conn);
    const int dropped = conn->id();
    peers_.holdCloses();
    std::thread dropper;
    if (c.drop == Drop::kDiscard) {
      dropper = std::thread([&] { pool->discard(std::move(*conn)); });
    } else {
      pool->giveBack(std::move(*conn));
      ManualClock::advance(10s);
      if (c.drop == Drop::kExpiredAtTakeOut) {
        dropper = std::thread([&] {
          Result<TestConn> fresh = pool->take();  // closes the expired one, then dials
          if (fresh) pool->giveBack(std::move(*fresh));
        });
      }
    }
    // Checks that cannot return early: the dropper must be joined.
    EXPECT_TRUE(testing::waitUntil([&] { return peers_.closeStarted(dropped); }, 5s));
    Result<TestConn> meanwhile = pool->take();
    EXPECT_FALSE(meanwhile);
    if (!meanwhile) {
      EXPECT_EQ(meanwhile.error().message, kTimeoutText);
    }
    EXPECT_EQ(pool->stats().open, 1u);
    if (meanwhile) pool->giveBack(std::move(*meanwhile));

    peers_.releaseCloses();
    if (dropper.joinable()) dropper.join();
    EXPECT_NE(takeId(*pool), dropped);
    EXPECT_EQ(pool->stats().open, 1u);
    EXPECT_EQ(peers_.mostOpen(), 1u);
  }
}

TEST_F(SlotPoolTest, TheSweepClosesExpiredConnectionsOldestFirstAndSleepsWhileNoneIsIdle) {
  auto pool = makePool(3, 1s, 10s, 10ms);
  // Nothing idle: the sweep does not look, however short its period.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ManualClock::reads.load(), 0);

  std::vector<TestConn> out;
  for (int i = 0; i < 3; ++i) {
    Result<TestConn> conn = pool->take();
    ASSERT_TRUE(conn);
    out.push_back(std::move(*conn));
  }
  const int oldest = out[0].id();
  const int middle = out[1].id();
  const int newest = out[2].id();
  for (TestConn& conn : out) {
    pool->giveBack(std::move(conn));
    ManualClock::advance(1s);
  }
  // Idle for 12 s, 11 s and 10 s: all three are due; the sweep closes them
  // in the order they went idle.
  ManualClock::advance(9s);
  ASSERT_TRUE(testing::waitUntil([&] { return peers_.closed().size() == 3; }, 5s));
  EXPECT_EQ(peers_.closed(), (std::vector<int>{oldest, middle, newest}));
  EXPECT_TRUE(testing::waitUntil([&] { return pool->stats().open == 0; }, 5s));

  // Idle for 9 s: kept. Once nothing is idle again the sweep stops looking.
  const int kept = takeId(*pool);
  ManualClock::advance(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool->stats().idle, 1u);
  Result<TestConn> taken = pool->take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id(), kept);
  std::this_thread::sleep_for(50ms);  // a look already under way ends
  const int reads = ManualClock::reads.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ManualClock::reads.load(), reads);
  pool->giveBack(std::move(*taken));
}

// The voluntary context switches so far of every thread of this process
// but the calling one.
long otherThreadsSwitches() {
  const std::string self = std::to_string(gettid());
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// A give-back that leaves a connection idle wakes the sweep only when it
// sleeps on an empty list; a sweep between its looks is left alone, or
// every command would cost a switch to its thread and back. The commands
// come apart, as a daemon's do, so that each give-back finds the sweep
// asleep again.
TEST_F(SlotPoolTest, AGiveBackDoesNotWakeASweepBetweenItsLooks) {
  auto pool = makePool(1, 1s, 60s, 10s);
  takeId(*pool);  // the sweep now waits out its period
  std::this_thread::sleep_for(50ms);
  const long before = otherThreadsSwitches();
  constexpr int kCycles = 300;
  for (int i = 0; i < kCycles; ++i) {
    takeId(*pool);
    std::this_thread::sleep_for(200us);
  }
  const long switches = otherThreadsSwitches() - before;
  EXPECT_LT(switches, kCycles / 10) << "switches of the pool's threads over " << kCycles << " give-backs";
  EXPECT_EQ(pool->stats().open, 1u);
}

// A connection whose session is busy keeps its slot until it has settled:
// here, until the server end answers or hangs up.
TEST_F(SlotPoolTest, ADrainingConnectionKeepsItsSlotUntilItSettles) {
  const SlotPoolOptions options{2, 300ms, 0ms, 0ms, kTimeoutText};
  auto pool = std::make_unique<Pool>(
      options, [this] { return peers_.dial(); }, [](const TestConn& conn) { return conn.fd(); },
      [](TestConn& conn) { return !socketQuiet(conn.fd()); });
  Result<TestConn> answering = pool->take();
  Result<TestConn> hangingUp = pool->take();
  ASSERT_TRUE(answering && hangingUp);
  const int answeringId = answering->id();
  const int hangingUpId = hangingUp->id();
  pool->drain(std::move(*answering));
  pool->drain(std::move(*hangingUp));
  std::this_thread::sleep_for(5 * kDrainCheckPeriod);
  EXPECT_EQ(pool->stats().open, 2u);
  EXPECT_EQ(pool->stats().draining, 2u);
  EXPECT_EQ(peers_.closed(), std::vector<int>{});
  // Both slots drain: the pool is full.
  Result<TestConn> refused = pool->take();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kTimeoutText);

  const struct {
    int id;
    bool hangUp;
    size_t openAfter;
  } cases[] = {{answeringId, false, 1}, {hangingUpId, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.hangUp) {
      peers_.hangUp(c.id);
    } else {
      peers_.sendUnasked(c.id);
    }
    ASSERT_TRUE(testing::waitUntil([&] { return pool->stats().open == c.openAfter; }, 5s));
    EXPECT_EQ(peers_.closed().back(), c.id);  // closed before its slot was freed
    EXPECT_EQ(pool->stats().draining, c.openAfter);
  }

  // One still draining when the pool goes: closed without waiting.
  Result<TestConn> last = pool->take();
  ASSERT_TRUE(last);
  const int lastId = last->id();
  pool->drain(std::move(*last));
  const auto start = std::chrono::steady_clock::now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(peers_.closed().back(), lastId);
  EXPECT_EQ(peers_.mostOpen(), 2u);
}

// Without a way to tell, draining is closing.
TEST_F(SlotPoolTest, WithoutASettledFunctionDrainingCloses) {
  auto pool = makePool(1, 300ms);
  Result<TestConn> conn = pool->take();
  ASSERT_TRUE(conn);
  const int id = conn->id();
  pool->drain(std::move(*conn));
  EXPECT_EQ(pool->stats().open, 0u);
  EXPECT_EQ(peers_.closed(), std::vector<int>{id});
}

}  // namespace
}  // namespace collector

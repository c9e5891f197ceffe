#include "clients/fetch_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/mutex.h"
#include "base/task.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Events taken from the epoll set per wait; more simply wait for the next.
constexpr int kEventsPerWait = 64;
// Rounds of work one wake-up runs before it looks at the sockets again:
// work that keeps making more work for now (a timer that sets itself
// again at once) cannot keep the loop from them.
constexpr int kRoundsPerWake = 64;

struct Transfer {
  std::function<void(CURLcode)> done;
  bool added = false;  // in the multi handle, as opposed to refused by it
};

struct Loop {
  // Fixed once the loop has started.
  CURLM* multi = nullptr;
  int epollFd = -1;  // the transfers' sockets, wakeFd and timerFd
  int wakeFd = -1;   // an eventfd: work posted, or transfers ended off the loop
  int timerFd = -1;  // set to the earliest of libcurl's timeout and the loop's timers

  // The loop itself: the thread that holds it drives the multi handle.
  Mutex mu;
  std::unordered_map<CURL*, Transfer> transfers GUARDED_BY(mu);
  std::multimap<Clock::time_point, std::function<void()>> timers GUARDED_BY(mu);
  std::optional<Clock::time_point> curlDue GUARDED_BY(mu);  // libcurl's timeout
  Clock::time_point armed GUARDED_BY(mu) = Clock::time_point::max();
  // Transfers ended, their completions not yet run.
  std::vector<std::pair<CURL*, CURLcode>> ended GUARDED_BY(mu);

  Mutex postMu;
  std::vector<std::function<void()>> posted GUARDED_BY(postMu);

  std::atomic<size_t> running{0};
};

// Whether the calling thread is running the loop's work now.
thread_local bool leading = false;

// Null when the loop could not start.
Loop* loop();

void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    println(tag::kTask, "fetch loop: work ended by an exception:", e.what());
  } catch (...) {
    println(tag::kTask, "fetch loop: work ended by an unknown exception");
  }
}

void wake(Loop& l) {
  const uint64_t one = 1;
  // A full counter (never, at 2^64 - 2) has a wake-up pending anyway.
  [[maybe_unused]] const ssize_t written = write(l.wakeFd, &one, sizeof one);
}

void drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof count);
}

// What a socket waits for, as libcurl's socket callback says it.
struct SocketWait {
  curl_socket_t socket;
  int what;
};

// Set while a thread other than the loop's drives the multi handle: the
// sockets libcurl asks to watch meanwhile, kept from the epoll set until
// that thread is done with them, so that the loop is not woken for a
// socket the thread serves itself.
thread_local std::vector<SocketWait>* heldSockets = nullptr;

// poll(2) and epoll name readiness with the same bits, so one conversion
// serves both.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR && POLLHUP == EPOLLHUP);

// The events to wait for on a socket, for what libcurl wants of it.
uint32_t eventsFor(int what) {
  return ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
}

// libcurl's mask for the events a socket is ready with.
int selectMask(uint32_t ready) {
  return ((ready & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) | ((ready & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
         ((ready & (EPOLLERR | EPOLLHUP | POLLNVAL)) != 0 ? CURL_CSELECT_ERR : 0);
}

bool watch(Loop& l, curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(l.epollFd, EPOLL_CTL_DEL, socket, nullptr);
    return true;
  }
  epoll_event event{};
  event.events = eventsFor(what);
  event.data.fd = socket;
  if (epoll_ctl(l.epollFd, EPOLL_CTL_MOD, socket, &event) == 0) return true;
  return errno == ENOENT && epoll_ctl(l.epollFd, EPOLL_CTL_ADD, socket, &event) == 0;
}

// libcurl's socket callback: the epoll set follows what each transfer's
// socket waits for.
int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  if (std::vector<SocketWait>* held = heldSockets) {
    auto found = std::find_if(held->begin(), held->end(), [&](const SocketWait& w) { return w.socket == socket; });
    if (found != held->end()) {
      found->what = what;
      return 0;
    }
    try {
      held->push_back(SocketWait{socket, what});
      return 0;
    } catch (...) {
      // No memory to hold it back: the epoll set takes it now.
    }
  }
  // libcurl fails the transfer rather than wait on a socket nobody watches.
  return watch(*static_cast<Loop*>(user), socket, what) ? 0 : -1;
}

// libcurl's timer callback: runs under the loop's mutex, inside a call
// into the multi handle.
int onTimer(CURLM*, long timeoutMs, void* user) {
  auto* l = static_cast<Loop*>(user);
  l->mu.assertHeld();
  if (timeoutMs < 0) {
    l->curlDue.reset();
  } else {
    l->curlDue = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

// Sets timerFd to the first of libcurl's timeout and the loop's timers.
void rearm(Loop& l) REQUIRES(l.mu) {
  Clock::time_point next = Clock::time_point::max();
  if (l.curlDue) next = *l.curlDue;
  if (!l.timers.empty()) next = std::min(next, l.timers.begin()->first);
  if (next == l.armed) return;
  itimerspec spec{};
  if (next != Clock::time_point::max()) {
    // steady_clock is CLOCK_MONOTONIC; a time already past fires at once.
    const auto ns = std::max<int64_t>(std::chrono::nanoseconds(next.time_since_epoch()).count(), 1);
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  if (timerfd_settime(l.timerFd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) l.armed = next;
}

// Gives libcurl its timeout while it is due; a fresh transfer starts here,
// which on a loopback peer sends its whole request.
bool runCurlTimeouts(Loop& l) REQUIRES(l.mu) {
  bool ran = false;
  for (int i = 0; i < kRoundsPerWake && l.curlDue && *l.curlDue <= Clock::now(); ++i) {
    l.curlDue.reset();
    int active = 0;
    curl_multi_socket_action(l.multi, CURL_SOCKET_TIMEOUT, 0, &active);
    ran = true;
  }
  return ran;
}

// Takes libcurl's messages of ended transfers. Room for each is made
// before it is read, so that no memory for it leaves it unread rather than
// lost.
void collectEnded(Loop& l) REQUIRES(l.mu) {
  int left = 0;
  for (;;) {
    l.ended.reserve(l.ended.size() + 1);
    CURLMsg* message = curl_multi_info_read(l.multi, &left);
    if (message == nullptr) return;
    if (message->msg == CURLMSG_DONE) l.ended.emplace_back(message->easy_handle, message->data.result);
  }
}

// Runs the completions of the transfers that ended.
bool runEnded(Loop& l) REQUIRES(l.mu) {
  if (l.ended.empty()) return false;
  std::vector<std::pair<CURL*, CURLcode>> ended;
  ended.swap(l.ended);
  for (const auto& [easy, code] : ended) {
    auto found = l.transfers.find(easy);
    if (found == l.transfers.end()) continue;
    std::function<void(CURLcode)> done = std::move(found->second.done);
    if (found->second.added) {
      curl_multi_remove_handle(l.multi, easy);
      l.running.fetch_sub(1, std::memory_order_relaxed);
    }
    l.transfers.erase(found);
    const CURLcode result = code;
    runGuarded([&] { done(result); });
  }
  return true;
}

bool runPosted(Loop& l) REQUIRES(l.mu) {
  std::vector<std::function<void()>> work;
  {
    MutexLock lock(l.postMu);
    work.swap(l.posted);
  }
  for (const std::function<void()>& piece : work) runGuarded(piece);
  return !work.empty();
}

bool runDueTimers(Loop& l) REQUIRES(l.mu) {
  bool ran = false;
  const auto now = Clock::now();
  while (!l.timers.empty() && l.timers.begin()->first <= now) {
    std::function<void()> due = std::move(l.timers.begin()->second);
    l.timers.erase(l.timers.begin());
    runGuarded(due);
    ran = true;
  }
  return ran;
}

// The sockets libcurl asks to watch while it lives, held back from the
// epoll set (heldSockets) and handed to it when it goes, however the
// drive ended.
class HeldSockets {
 public:
  explicit HeldSockets(Loop& l) REQUIRES(l.mu) : loop_(l) { heldSockets = &held_; }
  ~HeldSockets() {
    heldSockets = nullptr;
    loop_.mu.assertHeld();
    for (const SocketWait& w : held_) {
      if (watch(loop_, w.socket, w.what)) continue;
      // Nobody could watch it: libcurl is told the socket failed.
      int active = 0;
      curl_multi_socket_action(loop_.multi, w.socket, CURL_CSELECT_ERR, &active);
    }
  }
  HeldSockets(const HeldSockets&) = delete;
  HeldSockets& operator=(const HeldSockets&) = delete;

  // The ones that wait for something, as poll(2) takes them.
  std::vector<pollfd> waiting() const {
    std::vector<pollfd> fds;
    for (const SocketWait& w : held_) {
      if (w.what == CURL_POLL_REMOVE) continue;
      const auto events = static_cast<short>(eventsFor(w.what));
      fds.push_back(pollfd{w.socket, events, 0});
    }
    return fds;
  }

 private:
  Loop& loop_;
  std::vector<SocketWait> held_;
};

// Drives a transfer just added from a thread other than the loop's, as
// far as its sockets allow without waiting: libcurl connects without
// waiting and leaves the socket to be found writable, which a loopback
// connection is at once. The thread sends the request itself; the epoll
// set then gets the sockets as they are left, waiting for the reply.
void driveHere(Loop& l) REQUIRES(l.mu) {
  HeldSockets held(l);
  runCurlTimeouts(l);
  for (int round = 0; round < kRoundsPerWake; ++round) {
    std::vector<pollfd> fds = held.waiting();
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) break;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      int active = 0;
      curl_multi_socket_action(l.multi, p.fd, selectMask(static_cast<uint16_t>(p.revents)), &active);
    }
    runCurlTimeouts(l);
  }
}

// Throws, with `done` left to the caller, when there is no memory to keep
// the transfer.
void addTransfer(Loop& l, CURL* easy, std::function<void(CURLcode)>& done) REQUIRES(l.mu) {
  // Its completion is kept before the handle joins the multi handle: a
  // handle that ran with no completion kept (no memory for it) would be
  // given back by its fetch while the multi handle still drives it. Room
  // for a refusal is made first, so that a kept completion always runs.
  l.ended.reserve(l.ended.size() + 1);
  auto kept = l.transfers.emplace(easy, Transfer{}).first;
  kept->second.done = std::move(done);
  const CURLMcode added = curl_multi_add_handle(l.multi, easy);
  if (added != CURLM_OK) {
    // Refused: its completion runs with the error, as the loop's work.
    l.ended.emplace_back(easy, added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
    return;
  }
  kept->second.added = true;
  l.running.fetch_add(1, std::memory_order_relaxed);
}

// Runs what one wake-up found: the sockets that are ready, then the posted
// work, the timers and libcurl's timeout that are due and the completions
// of the transfers that ended, round after round while any of them ran.
void serve(Loop& l, const epoll_event* events, int count) REQUIRES(l.mu) {
  for (int i = 0; i < count; ++i) {
    const int fd = events[i].data.fd;
    if (fd == l.wakeFd || fd == l.timerFd) {
      drain(fd);
      if (fd == l.timerFd) l.armed = Clock::time_point::max();  // it has fired
      continue;
    }
    int active = 0;
    curl_multi_socket_action(l.multi, fd, selectMask(events[i].events), &active);
  }
  for (int round = 0; round < kRoundsPerWake; ++round) {
    bool ran = runPosted(l);
    ran = runDueTimers(l) || ran;
    ran = runCurlTimeouts(l) || ran;
    collectEnded(l);
    ran = runEnded(l) || ran;
    if (!ran) break;
  }
  rearm(l);
  bool more = !l.ended.empty();
  {
    MutexLock posted(l.postMu);
    more = more || !l.posted.empty();
  }
  if (more) wake(l);  // the rounds ran out: the next wait returns at once
}

// One turn at the loop: waits for a socket, a timer or posted work, runs
// what is due, and goes on until the work it ran starts a task. Then it
// hands the loop to another thread and runs that task itself, while what
// the task needs is still in this thread's cache, and its turn ends.
void lead(Loop* l) {
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int count = epoll_wait(l->epollFd, events, kEventsPerWait, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      println(tag::kTask, "fetch loop: waiting for its sockets failed:", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    TaskKeeper keeper;  // outlives the lock: the kept task runs without it
    try {
      MutexLock lock(l->mu);
      leading = true;
      serve(*l, events, count);
      leading = false;
    } catch (const std::exception& e) {
      // No memory for a step of the loop's own: what it had not done yet
      // waits for the next wake-up.
      leading = false;
      println(tag::kTask, "fetch loop: a wake-up ended by an exception:", e.what());
      wake(*l);
    }
    if (keeper.holdsTask() && startUncountedTask("fetch loop", [l] { lead(l); })) {
      keeper.run();
      return;
    }
    // No thread could take the loop: this thread keeps it, and the kept
    // task goes to a thread as any task does, or runs here when none can
    // take it either.
  }
}

Loop* startLoop() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto* l = new Loop;  // never destroyed: transfers may end while the process exits
  l->multi = curl_multi_init();
  l->epollFd = epoll_create1(EPOLL_CLOEXEC);
  l->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  l->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  bool ready = l->multi != nullptr && l->epollFd >= 0 && l->wakeFd >= 0 && l->timerFd >= 0;
  for (int fd : {l->wakeFd, l->timerFd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ready = ready && epoll_ctl(l->epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
  }
  ready = ready && curl_multi_setopt(l->multi, CURLMOPT_SOCKETFUNCTION, onSocket) == CURLM_OK &&
          curl_multi_setopt(l->multi, CURLMOPT_SOCKETDATA, l) == CURLM_OK &&
          curl_multi_setopt(l->multi, CURLMOPT_TIMERFUNCTION, onTimer) == CURLM_OK &&
          curl_multi_setopt(l->multi, CURLMOPT_TIMERDATA, l) == CURLM_OK;
  if (ready) {
    try {
      std::thread(lead, l).detach();
      return l;
    } catch (const std::exception& e) {
      println(tag::kTask, "fetch loop could not start:", e.what());
    }
  } else {
    println(tag::kTask, "fetch loop could not start:", std::strerror(errno));
  }
  if (l->multi != nullptr) curl_multi_cleanup(l->multi);
  for (int fd : {l->epollFd, l->wakeFd, l->timerFd}) {
    if (fd >= 0) close(fd);
  }
  delete l;
  return nullptr;
}

Loop* loop() {
  static Loop* const instance = startLoop();
  return instance;
}

}  // namespace

bool postToLoop(std::function<void()> work) {
  Loop* l = loop();
  if (l == nullptr) return false;
  try {
    MutexLock lock(l->postMu);
    l->posted.push_back(std::move(work));
  } catch (...) {
    return false;
  }
  wake(*l);
  return true;
}

bool onFetchLoop() { return leading; }

void loopTransfer(CURL* easy, std::function<void(CURLcode)> done) {
  Loop* l = loop();
  if (l == nullptr) {
    done(CURLE_FAILED_INIT);
    return;
  }
  if (leading) {
    // The loop's own work: the rounds of this wake-up start it.
    l->mu.assertHeld();
    addTransfer(*l, easy, done);
    return;
  }
  // Any other thread drives the multi handle itself to start the
  // transfer, which spares waking the loop's thread for it; that thread
  // takes the transfer's events from the epoll set. Completions stay the
  // loop's work: one that is due already wakes it. While the loop's work
  // runs (or is stuck: a line to a terminal nobody reads) the transfer is
  // posted instead, so that starting a fetch never waits for the loop.
  if (!l->mu.tryLock()) {
    auto moved = std::make_shared<std::function<void(CURLcode)>>(std::move(done));
    if (!postToLoop([easy, moved] { loopTransfer(easy, std::move(*moved)); })) (*moved)(CURLE_OUT_OF_MEMORY);
    return;
  }
  bool wakeLoop = false;
  try {
    MutexLock lock(l->mu, std::adopt_lock);
    addTransfer(*l, easy, done);
    driveHere(*l);
    collectEnded(*l);
    rearm(*l);
    wakeLoop = !l->ended.empty();
  } catch (...) {
    if (done) {
      // No memory to keep the transfer: it never joined the multi handle.
      done(CURLE_OUT_OF_MEMORY);
      return;
    }
    // It joined, and driving it here ran out of memory: the loop's next
    // wake-up takes it on and sets the timer this one did not.
    wakeLoop = true;
  }
  if (wakeLoop) wake(*l);
}

void loopTimer(Clock::time_point when, std::function<void()> work) {
  Loop* l = loop();
  if (l == nullptr) return;
  if (leading) {
    l->mu.assertHeld();
    l->timers.emplace(when, std::move(work));
    return;  // this wake-up's rearm sets the timer
  }
  if (!l->mu.tryLock()) {
    // The loop's work runs: the timer waits for it in the queue, as a
    // transfer does.
    auto moved = std::make_shared<std::function<void()>>(std::move(work));
    (void)postToLoop([when, moved] { loopTimer(when, std::move(*moved)); });
    return;
  }
  try {
    MutexLock lock(l->mu, std::adopt_lock);
    l->timers.emplace(when, std::move(work));
    rearm(*l);
  } catch (...) {
    // No memory to hold it: dropped, as the header says.
  }
}

size_t loopTransfers() {
  Loop* l = loop();
  return l == nullptr ? 0 : l->running.load(std::memory_order_relaxed);
}

}  // namespace collector

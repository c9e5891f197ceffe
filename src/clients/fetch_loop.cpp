#include "clients/fetch_loop.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/mutex.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// The longest sleep of an idle loop: curl_multi_poll takes an int of
// milliseconds. A wake-up an hour costs nothing.
constexpr int kLongestPollMs = 3600 * 1000;

struct Loop {
  CURLM* multi = nullptr;
  std::thread::id thread;

  Mutex mu;
  std::vector<std::function<void()>> posted GUARDED_BY(mu);

  // The loop thread's own.
  std::unordered_map<CURL*, std::function<void(CURLcode)>> transfers;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  std::atomic<size_t> running{0};
};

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

void finished(Loop& l, CURL* easy, CURLcode code) {
  auto found = l.transfers.find(easy);
  if (found == l.transfers.end()) return;
  std::function<void(CURLcode)> done = std::move(found->second);
  l.transfers.erase(found);
  curl_multi_remove_handle(l.multi, easy);
  l.running.fetch_sub(1, std::memory_order_relaxed);
  runGuarded([&] { done(code); });
}

int pollTimeout(Loop& l) {
  long curlMs = -1;
  curl_multi_timeout(l.multi, &curlMs);
  long ms = curlMs < 0 ? kLongestPollMs : curlMs;
  if (!l.timers.empty()) {
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(l.timers.begin()->first - Clock::now()).count();
    ms = std::min<long>(ms, std::max<long>(until, 0));
  }
  return static_cast<int>(std::clamp<long>(ms, 0, kLongestPollMs));
}

void runLoop(Loop* l) {
  std::vector<std::function<void()>> work;
  for (;;) {
    {
      MutexLock lock(l->mu);
      work.swap(l->posted);
    }
    for (const std::function<void()>& piece : work) runGuarded(piece);
    work.clear();

    const auto now = Clock::now();
    while (!l->timers.empty() && l->timers.begin()->first <= now) {
      std::function<void()> due = std::move(l->timers.begin()->second);
      l->timers.erase(l->timers.begin());
      runGuarded(due);
    }

    int active = 0;
    curl_multi_perform(l->multi, &active);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(l->multi, &left)) {
      if (message->msg == CURLMSG_DONE) finished(*l, message->easy_handle, message->data.result);
    }

    {
      MutexLock lock(l->mu);
      if (!l->posted.empty()) continue;
    }
    curl_multi_poll(l->multi, nullptr, 0, pollTimeout(*l), nullptr);
  }
}

Loop* startLoop() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto* l = new Loop;  // never destroyed: transfers may end while the process exits
  l->multi = curl_multi_init();
  if (l->multi == nullptr) {
    delete l;
    return nullptr;
  }
  try {
    std::thread thread(runLoop, l);
    l->thread = thread.get_id();
    thread.detach();
  } catch (const std::exception& e) {
    println(tag::kTask, "fetch loop could not start:", e.what());
    curl_multi_cleanup(l->multi);
    delete l;
    return nullptr;
  }
  return l;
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
    MutexLock lock(l->mu);
    l->posted.push_back(std::move(work));
  } catch (...) {
    return false;
  }
  curl_multi_wakeup(l->multi);
  return true;
}

bool onFetchLoop() {
  Loop* l = loop();
  return l != nullptr && std::this_thread::get_id() == l->thread;
}

void loopTransfer(CURL* easy, std::function<void(CURLcode)> done) {
  if (!onFetchLoop()) {
    auto moved = std::make_shared<std::function<void(CURLcode)>>(std::move(done));
    if (!postToLoop([easy, moved] { loopTransfer(easy, std::move(*moved)); })) (*moved)(CURLE_FAILED_INIT);
    return;
  }
  Loop& l = *loop();
  // Its completion is kept before the handle joins the multi handle: a
  // handle that ran with no completion kept (no memory for it) would be
  // given back by its fetch while the multi handle still drives it.
  auto kept = l.transfers.emplace(easy, std::move(done)).first;
  const CURLMcode added = curl_multi_add_handle(l.multi, easy);
  if (added != CURLM_OK) {
    std::function<void(CURLcode)> refused = std::move(kept->second);
    l.transfers.erase(kept);
    refused(added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
    return;
  }
  l.running.fetch_add(1, std::memory_order_relaxed);
}

void loopTimer(Clock::time_point when, std::function<void()> work) {
  if (!onFetchLoop()) {
    auto moved = std::make_shared<std::function<void()>>(std::move(work));
    (void)postToLoop([when, moved] { loopTimer(when, std::move(*moved)); });
    return;
  }
  loop()->timers.emplace(when, std::move(work));
}

size_t loopTransfers() {
  Loop* l = loop();
  return l == nullptr ? 0 : l->running.load(std::memory_order_relaxed);
}

}  // namespace collector

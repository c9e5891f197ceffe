#include "done.h"

#include <chrono>
#include <thread>

#include "console.h"
#include "fetch.h"

namespace collector {
namespace {

// What peers and operators see: the cache command's expiry and the lines.
constexpr const char* kCacheSeconds = "1800";
constexpr std::string_view kNoticeFailedTag = "done() 22:";
constexpr std::string_view kStoredLine = " 成功入库：";

constexpr std::chrono::seconds kPauseAfterFailedNotice{1};

std::string noticeUrl(const Runtime& rt, const data& record) {
  return rt.settings.dataNotice + decimalText(record.Type) + "/" + decimalText(record.Issue);
}

}  // namespace

void done(const Runtime& rt, const data& record) {
  std::string url = noticeUrl(rt, record);
  Result<Reply> reply = fetchPage(url, rt.fetchLimits);
  if (!reply) {
    println(kNoticeFailedTag, reply.error());
    std::this_thread::sleep_for(kPauseAfterFailedNotice);
    rt.notice->put(std::move(url));
    return;
  }
  // The reply is not looked at; a failed cache write only means the draw is
  // fetched again on later ticks.
  (void)rt.redisClient->command({"set", resultCacheKey(record.Type, record.Issue), record.Data, "ex", kCacheSeconds});
  println(now(), kStoredLine, "\t", record.Type, record.Issue, "\t\t", record.Data);
}

void retryOneNotice(const Runtime& rt, std::optional<std::string>& inHand) {
  std::string url = inHand ? std::move(*inHand) : rt.notice->take();
  inHand.reset();
  if (fetchPage(url, rt.fetchLimits)) return;  // delivered; the body is never read
  std::this_thread::sleep_for(kPauseAfterFailedNotice);
  // Waiting for room here would stop every notice for good: this task is the
  // queue's only consumer. When the queue is full, the head comes out into
  // our hand first and the failed URL goes to the tail, so order is kept.
  inHand = rt.notice->putOrSwap(std::move(url));
}

void loopDoneNotice(const Runtime& rt) {
  std::optional<std::string> inHand;
  for (;;) {
    try {
      retryOneNotice(rt, inHand);
    } catch (const std::exception& e) {
      println("loopDoneNotice:", e.what());
    }
  }
}

}  // namespace collector

// Completion: the notice to the companion, the result cache, the notice
// retry task, and the repair of stored draws that were never announced.
//
// Thread safety: done and requeueNotice run in any number of ingesting
// tasks at once; loopDoneNotice is the one consumer of rt.notice.
#pragma once

#include <chrono>
#include <optional>

#include "models.h"
#include "runtime.h"

namespace collector {

// A stored draw older than this whose companion status is still pending
// has missed its notice: no first attempt takes this long.
inline constexpr std::chrono::seconds kAnnounceGrace{60};

// Sends the completion notice for `record`. When it is delivered (any
// reply but a server error, 500-599), caches Data under
// "Client_<Type>_<Issue>" for 1800 s and prints the success line. When the
// fetch fails or the companion answers with a server error, prints
// "done() 22:" with the reason, waits 1 s, records the notice in the state
// file and queues it on rt.notice (unless this process already holds it).
void done(const Runtime& rt, const data& record);

// The repair: `stored` was found already stored, at least kAnnounceGrace
// ago, while the companion still reports its draw pending, so nobody has
// told the companion. Queues its notice, durably, with one line
// "done() requeue: <type> <draw> stored <time>, not yet announced" -
// unless this process already holds it, or delivered it in the last 30
// minutes.
void requeueNotice(const Runtime& rt, const data& stored);

// Whether a draw found stored at `storedAt` is past kAnnounceGrace (a
// stored time that is not known counts as past).
bool storedLongAgo(const Timestamp& storedAt);

// The notice retry task: takes queued notices one at a time, in queue
// order, and sends each; a failed one goes back to the tail after 1 s.
// Silent. Never returns.
[[noreturn]] void loopDoneNotice(const Runtime& rt);

// One round of loopDoneNotice: tries the notice in hand, or else takes the
// next one (waiting while the queue is empty). Returns after the notice was
// delivered or put back; when the queue was full at the put-back, its head
// is left in `inHand` to be tried next.
void retryOneNotice(const Runtime& rt, std::optional<Notice>& inHand);

// The notice URL: the notice endpoint, the type, "/", the draw number.
std::string noticeUrl(const Runtime& rt, const Notice& notice);

}  // namespace collector

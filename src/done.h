// Completion: the notice to the companion, the result cache and the notice
// retry task.
#pragma once

#include <optional>
#include <string>

#include "models.h"
#include "runtime.h"

namespace collector {

// Sends the completion notice for `record`. When any reply arrives, caches
// Data under "Client_<Type>_<Issue>" for 1800 s and prints the success
// line; when the fetch fails, prints "done() 22:" with the error, waits 1 s
// and queues the URL on rt.notice.
void done(const Runtime& rt, const data& record);

// The notice retry task: takes queued URLs one at a time, in queue order,
// and fetches each; a failed one goes back to the tail after 1 s. Silent.
// Never returns.
[[noreturn]] void loopDoneNotice(const Runtime& rt);

// One round of loopDoneNotice: tries the URL in hand, or else takes the
// next one (waiting while the queue is empty). Returns after the URL was
// delivered or put back; when the queue was full at the put-back, its head
// is left in `inHand` to be tried next.
void retryOneNotice(const Runtime& rt, std::optional<std::string>& inHand);

}  // namespace collector

/*
 * Fills a Metrics registry with made-up events, one set dated relative to the caller's clock and
 * one made of fixed values. Sources are addressed by the slot that sourceSlot() finds for a name,
 * games by their number. The first set puts the same hostile text into a source error, a differing
 * result and a companion error, so that each of these paths carries markup.
 */
#include "support/status_example.h"

#include <chrono>

#include "base/clock.h"

namespace collector::testing {

using namespace std::chrono_literals;

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const std::string kHostileText = "<script>document.title='owned'</script><img src=x onerror=alert(1)> & \"quoted\"";

// The integer division drops the fraction of a second.
int64_t nowSeconds() { return unixNanosNow() / 1000000000; }

void fillStatusExample(Metrics& metrics, int64_t now) {
  // Ages hang on `now`: 75 seconds for this draw, two hours for the next.
  metrics.drawStored(1, 170807050, metrics.sourceSlot("cqssc_portal"), now - 75);
  metrics.drawStored(9, 631234, metrics.sourceSlot("pk10_official"), now - 7200);
  metrics.fetched(metrics.sourceSlot("cqssc_official"), FetchOutcome::kFailed, 2s);
  metrics.sourceError(metrics.sourceSlot("cqssc_official"), kHostileText);
  metrics.resultRefused(metrics.sourceSlot("cqssc_official"));
  Disagreement seen;
  seen.game = 1;
  seen.issue = 170807049;
  seen.held = "cqssc_portal";
  seen.heldText = "0,3,9,1,7";
  seen.other = "cqssc_official";
  seen.otherText = kHostileText;
  metrics.resultsDiffered(seen);
  // The day: game 1's draw announced at once, game 4's refused by a source,
  // game 7's pending; then the companion stops answering.
  metrics.statusQuery(1, StatusOutcome::kDispatched);
  metrics.drawPending(1, 170807051);
  metrics.announced(1, 170807051);
  metrics.drawPending(4, 270101069);
  metrics.drawRefused(4, 270101069);
  metrics.drawPending(7, 270101077);
  metrics.statusQuery(9, StatusOutcome::kFetchError);
  metrics.companionError(kHostileText);
}

void countExampleEvents(Metrics& metrics) {
  const size_t tjssc = metrics.sourceSlot("tjssc_stats");
  const size_t unknown = metrics.sourceSlot("no_such_source");
  metrics.statusQuery(4, StatusOutcome::kDispatched);
  metrics.statusQuery(4, StatusOutcome::kDispatched);
  metrics.statusQuery(1, StatusOutcome::kFetchError);
  metrics.statusQuery(3, StatusOutcome::kDrawn);  // not a game of the table
  // A literal time, not the clock, keeps this event the same on every run.
  metrics.drawStored(4, 170807050, tjssc, 1502041770);
  metrics.storeFailed(9);
  metrics.fetched(tjssc, FetchOutcome::kOk, 30ms);
  metrics.fetched(unknown, FetchOutcome::kFailed, 2s);
  metrics.parsed(tjssc, ParseOutcome::kOtherDraw);
  metrics.lockWaited();
  metrics.lockGaveUp();
  metrics.noticeSent(NoticeAttempt::kFirst, NoticeOutcome::kFailed);
  metrics.noticeSent(NoticeAttempt::kRetry, NoticeOutcome::kDelivered);
  metrics.noticeRequeued();
  metrics.resultRefused(tjssc);
  // held stays unset here, unlike in fillStatusExample(); the two texts differ in their separators
  // and in the last digit, 7 against 8.
  Disagreement seen;
  seen.game = 1;
  seen.issue = 170807050;
  seen.heldText = "0,3,9,1,7";
  seen.other = "cqssc_official";
  seen.otherText = "0 3 9 1 8";
  metrics.resultsDiffered(seen);
  metrics.storedUnconfirmed(1);
}

}  // namespace collector::testing

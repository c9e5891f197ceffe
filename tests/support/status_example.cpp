#include "support/status_example.h"

#include <chrono>

#include "base/clock.h"

namespace collector::testing {

using namespace std::chrono_literals;

const std::string kHostileText = "<script>document.title='owned'</script><img src=x onerror=alert(1)> & \"quoted\"";

int64_t nowSeconds() { return unixNanosNow() / 1000000000; }

void fillStatusExample(Metrics& metrics, int64_t now) {
  metrics.drawStored(1, 170807050, metrics.sourceSlot("cqssc_portal"), now - 75);
  metrics.drawStored(9, 631234, metrics.sourceSlot("pk10_official"), now - 7200);
  metrics.fetched(metrics.sourceSlot("cqssc_official"), FetchOutcome::kFailed, 2s);
  metrics.sourceError(metrics.sourceSlot("cqssc_official"), kHostileText);
}

}  // namespace collector::testing

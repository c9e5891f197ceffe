// One run of a source: from its URL to the hand-over of a new draw record
// to ingestion. Every source runs the same steps; what differs (host,
// path, query, reading of the page) is a row of the source table
// (sources/source_table.h).
//
//   run: URL -> fetch (tag line when it fails, a line of its own for a
//        redirect it refused) -> read the body -> parse (pure) -> print
//        the parsed line, or check the result's form in the source's
//        separator (result_shape.h; a line when it is refused), hold the
//        numbers of game 1's sources against each other when the
//        agreement is on (agreement.h), then build a record and ingest it;
//        or end silently. A draw found without numbers ends silently too:
//        it is not a result yet.
//
// Thread safety: any number of runs may go on at once, also of the same
// source; a SourceRunner holds only values and references to objects that
// are safe for concurrent use, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clients/fetch.h"
#include "collect/agreement.h"
#include "collect/evidence.h"
#include "collect/ingest.h"
#include "observe/metrics.h"
#include "sources/parsed.h"
#include "sources/result_shape.h"
#include "sources/source_table.h"

namespace collector {

// The period text shared, read-only, by the adapters of one dispatch.
using Period = std::shared_ptr<const std::string>;

// "http://" + host (a "host[:port]" setting) + path, and "?" + query when
// the query is not empty.
std::string sourceUrl(std::string_view host, std::string_view path, std::string_view query);

class SourceRunner {
 public:
  // `hosts` is the host[:port] of each source, by source label (the
  // settings' map, which must outlive the runner). `limits.redirects`
  // should protect the companion's endpoints. `agreement` is null
  // unless game 1's sources must agree before a draw is stored. With
  // `keepEvidence`, a draw goes to the store with its page's evidence
  // (evidence.h).
  SourceRunner(const std::map<std::string, std::string, std::less<>>& hosts, FetchLimits limits, Metrics& metrics,
               const Ingester& ingester, Agreement* agreement = nullptr, bool keepEvidence = false);

  // One run of `source` for the draw `period` of game `gameType`, as a task
  // body: prints only the source's own lines and never throws. Returns at
  // the run's very end, a stored draw's notice and lock release included.
  void run(const Source& source, int64_t gameType, const Period& period) const;

  // The same run without a thread while its page is fetched: the fetch
  // runs on the fetch loop; a failed fetch's lines are printed there, and
  // the rest of the run (reading, parsing, ingesting) is a task named by
  // the source's label, which ends once a stored draw's notice is under
  // way (Ingester::start). Returns at once. The source row must outlive the
  // run, as the runner must.
  void start(const Source& source, int64_t gameType, const Period& period) const;

 private:
  // Whether a run waits for a stored draw's notice and lock release.
  enum class Wait { kToTheEnd, kToTheNotice };
  // A page as fetched: its body, status and when the fetch began.
  struct Page {
    std::string body;
    long status = 0;
    Timestamp fetchedAt;
  };
  std::string hostOf(std::string_view label) const;
  std::optional<Page> fetchBody(const std::string& url, std::string_view label, const ConsoleTag& tag,
                                size_t slot) const;
  std::optional<Page> pageOf(Result<Reply> reply, const std::optional<RefusedRedirect>& refusedRedirect,
                             std::string_view label, const ConsoleTag& tag, size_t slot,
                             std::chrono::steady_clock::time_point started, const Timestamp& fetchedAt) const;
  void readPage(const Source& source, int64_t gameType, const std::string& period, const std::string& url, size_t slot,
                Page fetched, Wait wait) const;
  void refuse(int64_t gameType, const Source& source, size_t slot, const Found& found) const;
  bool agreed(int64_t gameType, std::string_view label, const Found& found, const DrawnNumbers& numbers) const;
  void handOver(int64_t gameType, std::string_view label, Found found, std::optional<Evidence> evidence,
                Wait wait) const;

  const std::map<std::string, std::string, std::less<>>& hosts_;
  const FetchLimits limits_;
  Metrics& metrics_;
  const Ingester& ingester_;
  Agreement* const agreement_;
  const bool keepEvidence_;
};

}  // namespace collector

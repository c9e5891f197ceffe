// The evidence of a stored draw: which source showed it, the URL fetched,
// when, the HTTP status, the SHA-256 of the page and the part of it around
// the draw, kept in the additive table draw_evidence (deploy/schema.sql)
// so that a dispute over a draw can be settled from the page itself.
//
// Thread safety: evidenceOf is pure; an EvidenceKeeper may be used from any
// number of tasks at once.
// REQUIRES: the objects an EvidenceKeeper is given are safe for concurrent
// use and outlive it.
//
// Only with COLLECTOR_EVIDENCE=1: without it no Evidence is made and no
// statement is sent. With it, each row this collector inserts gets one
// evidence row, in a transaction of its own after the row's COMMIT and
// still under the draw's ingest lock; a failure there is one warning line
// and never undoes or delays the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "clients/pg_pool.h"
#include "collect/models.h"
#include "observe/metrics.h"

namespace collector {

// The bytes of the page kept around the draw: enough for the draw's number
// and its result in every source's layout, and bounded.
inline constexpr size_t kEvidenceExcerptBytes = 512;

struct Evidence {
  std::string source;  // the source label
  std::string url;     // as fetched (before any redirect)
  Timestamp fetchedAt;
  long httpStatus = 0;
  std::string bodySha256;  // of the body as decoded (hex)
  std::string excerpt;     // kEvidenceExcerptBytes at most, around the draw number
};

// The evidence of a page on which the draw `issue` was found.
Evidence evidenceOf(std::string_view source, std::string_view url, Timestamp fetchedAt, long httpStatus,
                    std::string_view body, int64_t issue);

// The evidence row's insert, every text quoted by `tx`.
std::string evidenceInsert(const PgTx& tx, const DrawRecord& stored, const Evidence& evidence);

class EvidenceKeeper {
 public:
  EvidenceKeeper(PgPool& postgres, Metrics& metrics) : postgres_(postgres), metrics_(metrics) {}

  // BEGIN, the evidence row of `stored` (its id as the server gave it),
  // COMMIT; a failure is one "evidence not kept:" line. Runs in the
  // caller's task.
  // REQUIRES: the caller holds the draw's ingest lock.
  void keep(const DrawRecord& stored, const Evidence& evidence) const;

 private:
  PgPool& postgres_;
  Metrics& metrics_;
};

}  // namespace collector

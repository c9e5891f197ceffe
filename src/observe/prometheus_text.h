// The Prometheus text exposition (format 0.0.4) of the registry, as the
// metrics endpoint serves it at /metrics (metrics_server.h).
//
// Thread safety: a pure function of its arguments; the registry is read
// through its thread-safe methods, so counting may go on meanwhile.
//
// Each family is written as a HELP line, a TYPE line and its samples, in a
// fixed order: the build, the companion, the games, the sources, the
// notices, the ingest lock, the pools, the Redis master and the PostgreSQL
// server followed, then the process. The labelled games and sources come
// in the order of the registry's slots, "other" last. Label values are
// quoted as the format asks (backslash, double quote and newline escaped);
// numbers are integers, or the shortest text that reads back as the value.
#pragma once

#include <string>

#include "observe/metrics.h"

namespace collector {

// The whole text: the counts of `metrics` and `readings`.
std::string prometheusText(const Metrics& metrics, const Readings& readings);

}  // namespace collector

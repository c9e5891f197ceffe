/*
 * Runs benchmark pairs through Google Benchmark and reduces each pair to one table row.
 * Registration notes the pair's names and figure; while the benchmarks run, the reporter uses
 * those names to pick the value to keep from each repetition. Afterwards runAll finds both halves
 * again by name, takes their medians and hands the rows to the table printer. The lists are
 * function-local statics without locking, so pairs and extra rows must be added before runAll.
 */
#include "ratio.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

namespace collector::bench {
namespace {

struct PairInfo {
  std::string family;
  std::string name;
  Figure figure;
  double target;
};

// Registered pairs by "<family>/<case>", in registration order.
std::vector<PairInfo>& pairs() {
  static std::vector<PairInfo> list;
  return list;
}

std::vector<TableRow>& extraRows() {
  static std::vector<TableRow> rows;
  return rows;
}

// The figure of every finished repetition, by benchmark name.
std::map<std::string, std::vector<double>>& figures() {
  static std::map<std::string, std::vector<double>> seen;
  return seen;
}

// The slash that ends the prefix keeps case "a/b" from claiming "a/bc/daemon". A name that belongs
// to no registered pair is read as seconds.
Figure figureOf(const std::string& benchmarkName) {
  for (const PairInfo& pair : pairs()) {
    const std::string prefix = pair.family + "/" + pair.name + "/";
    if (benchmarkName.starts_with(prefix)) return pair.figure;
  }
  return Figure::kSeconds;
}

// A counter the body never set reads as 0.
double valueOf(const benchmark::BenchmarkReporter::Run& run, Figure figure) {
  auto counter = [&](const char* name) {
    auto found = run.counters.find(name);
    return found == run.counters.end() ? 0.0 : found->second.value;
  };
  switch (figure) {
    case Figure::kBytesPerSecond:
      return counter("bytes_per_second");
    case Figure::kItemsPerSecond:
      return counter("items_per_second");
    case Figure::kSeconds:
      break;
  }
  // The adjusted time is per iteration in the run's own unit and the multiplier is units per
  // second, so 1500 ns / 1e9 gives 0.0000015 s.
  return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

// The console output as usual, and every finished repetition remembered.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate runs (mean, median, deviation) would otherwise be counted as further
      // repetitions. A benchmark whose runs all fail leaves no entry, and runAll then drops its
      // pair.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      figures()[name].push_back(valueOf(run, figureOf(name)));
    }
  }
};

// Takes a copy because it sorts. The list must not be empty; an even count averages the middle
// two, so 1, 2, 4, 10 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

TableRow rowOf(const PairInfo& pair, double daemon, double limit) {
  TableRow row;
  row.family = pair.family;
  row.name = pair.name;
  switch (pair.figure) {
    case Figure::kBytesPerSecond:
      row.unit = "MB/s";
      row.daemon = daemon / 1e6;
      row.limit = limit / 1e6;
      break;
    case Figure::kItemsPerSecond:
      row.unit = "replies/s";
      row.daemon = daemon;
      row.limit = limit;
      break;
    case Figure::kSeconds:
      row.unit = "ms";
      row.daemon = daemon * 1e3;
      row.limit = limit * 1e3;
      break;
  }
  // The ratio uses the unscaled figures. For seconds, 3 ms against 2 ms gives 1.5, which misses a
  // target of 1.05; for throughput, 80 against 100 gives 0.8, which meets 0.75.
  row.ratio = limit > 0 ? daemon / limit : 0;
  const bool higherIsBetter = pair.figure != Figure::kSeconds;
  const bool met = higherIsBetter ? row.ratio >= pair.target : row.ratio <= pair.target;
  row.target = pair.target > 0 ? formatTarget(higherIsBetter, pair.target) : std::string("-");
  row.verdict = pair.target > 0 ? verdict(met) : std::string("-");
  return row;
}

}  // namespace

Pair registerPair(const std::string& family, const std::string& name, Figure figure, double target, Body daemon,
                  Body limit) {
  pairs().push_back(PairInfo{family, name, figure, target});
  // figureOf and runAll rebuild this same prefix, so the three must change together.
  const std::string base = family + "/" + name + "/";
  Pair pair;
  pair.daemon = benchmark::RegisterBenchmark((base + "daemon").c_str(), daemon);
  pair.limit = benchmark::RegisterBenchmark((base + "limit").c_str(), limit);
  return pair;
}

void addRow(TableRow row) { extraRows().push_back(std::move(row)); }

int runAll(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so whatever remains is reported as
  // unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::vector<TableRow> rows;
  for (const PairInfo& pair : pairs()) {
    const std::string base = pair.family + "/" + pair.name + "/";
    auto daemon = figures().find(base + "daemon");
    auto limit = figures().find(base + "limit");
    if (daemon == figures().end() || limit == figures().end()) continue;  // not selected, or failed
    rows.push_back(rowOf(pair, median(daemon->second), median(limit->second)));
  }
  rows.insert(rows.end(), extraRows().begin(), extraRows().end());
  printTable(stdout, rows);
  if (const char* file = std::getenv("BENCH_TABLE"); file != nullptr && *file != '\0') appendRows(file, rows);
  return 0;
}

}  // namespace collector::bench

#include "ratio.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace collector::bench {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

// One row of the table: what it compares and on which pair's runs.
struct RowInfo {
  std::string family;
  std::string name;
  std::string pair;  // "<family>/<case>/" of the pair
  Figure figure;
  std::string counter;  // the counter compared, or "" for the pair's figure
  double target;
};

// The rows of the registered pairs, in registration order.
std::vector<RowInfo>& pairRows() {
  static std::vector<RowInfo> list;
  return list;
}

std::vector<TableRow>& extraRows() {
  static std::vector<TableRow> rows;
  return rows;
}

// Every finished repetition, by benchmark name.
std::map<std::string, std::vector<Run>>& finishedRuns() {
  static std::map<std::string, std::vector<Run>> seen;
  return seen;
}

std::optional<double> counterOf(const Run& run, const std::string& name) {
  auto found = run.counters.find(name);
  if (found == run.counters.end()) return std::nullopt;
  return found->second.value;
}

std::optional<double> valueOf(const Run& run, const RowInfo& row) {
  if (!row.counter.empty()) return counterOf(run, row.counter);
  switch (row.figure) {
    case Figure::kBytesPerSecond:
      return counterOf(run, "bytes_per_second").value_or(0);
    case Figure::kItemsPerSecond:
      return counterOf(run, "items_per_second").value_or(0);
    case Figure::kSeconds:
      break;
  }
  return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

// The row's figure in every repetition of one side that has it.
std::vector<double> valuesOf(const std::vector<Run>& runs, const RowInfo& row) {
  std::vector<double> values;
  for (const Run& run : runs) {
    if (std::optional<double> value = valueOf(run, row)) values.push_back(*value);
  }
  return values;
}

// The console output as usual, and every finished repetition remembered.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      finishedRuns()[run.run_name.function_name].push_back(run);
    }
  }
};

std::string counterName(int percentile) {
  std::string name = "p";  // appended, since GCC 12 warns falsely on "p" + std::to_string
  name += std::to_string(percentile);
  return name;
}

// The nearest-rank percentile: the least time that at least `percentile`
// per cent of the times do not exceed. Reorders `values`.
double percentileOf(std::vector<double>& values, int percentile) {
  const size_t rank = (values.size() * static_cast<size_t>(percentile) + 99) / 100;
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank == 0 ? 0 : rank - 1);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

// Takes a copy because it sorts. The list must not be empty; an even count averages the middle
// two, so 1, 2, 4, 10 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

TableRow rowOf(const RowInfo& info, double daemon, double limit) {
  TableRow row;
  row.family = info.family;
  row.name = info.name;
  switch (info.figure) {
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
  row.ratio = limit > 0 ? daemon / limit : 0;
  const bool higherIsBetter = info.figure != Figure::kSeconds;
  const bool met = higherIsBetter ? row.ratio >= info.target : row.ratio <= info.target;
  row.target = info.target > 0 ? formatTarget(higherIsBetter, info.target) : std::string("-");
  row.verdict = info.target > 0 ? verdict(met) : std::string("-");
  return row;
}

}  // namespace

Pair registerPair(const std::string& family, const std::string& name, Figure figure, double target, Body daemon,
                  Body limit) {
  const std::string base = family + "/" + name + "/";
  pairRows().push_back(RowInfo{family, name, base, figure, "", target});
  Pair pair;
  pair.family = family;
  pair.name = name;
  pair.daemon = benchmark::RegisterBenchmark((base + "daemon").c_str(), daemon);
  pair.limit = benchmark::RegisterBenchmark((base + "limit").c_str(), limit);
  return pair;
}

void addPercentileRow(const Pair& pair, int percentile, double target) {
  // Each repetition of a timed pair holds a thousand iterations or more,
  // enough for a steady percentile of its own; the median over
  // repetitions then keeps a repetition that the machine disturbed from
  // moving the figure, as it does for the pair's own row. Pooling the
  // iterations of all repetitions would let that one repetition's slow
  // iterations into the tail.
  pairRows().push_back(RowInfo{pair.family, pair.name + "/" + counterName(percentile),
                               pair.family + "/" + pair.name + "/", Figure::kSeconds, counterName(percentile), target});
}

IterationTimes::IterationTimes() { seconds_.reserve(kCapacity); }

void IterationTimes::add(std::chrono::steady_clock::duration time) {
  const uint64_t iteration = iterations_++;
  if (iteration % stride_ != 0) return;
  if (seconds_.size() == kCapacity) {
    // seconds_[i] is iteration i * stride_: keep the even ones.
    size_t kept = 0;
    for (size_t i = 0; i < seconds_.size(); i += 2) seconds_[kept++] = seconds_[i];
    seconds_.resize(kept);
    stride_ *= 2;
    if (iteration % stride_ != 0) return;
  }
  seconds_.push_back(std::chrono::duration<double>(time).count());
}

void IterationTimes::report(benchmark::State& state) {
  if (seconds_.empty()) return;
  for (int percentile : kPercentiles) {
    state.counters[counterName(percentile)] = benchmark::Counter(percentileOf(seconds_, percentile));
  }
}

void addRow(TableRow row) { extraRows().push_back(std::move(row)); }

int runAll(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::vector<TableRow> rows;
  for (const RowInfo& row : pairRows()) {
    auto daemonRuns = finishedRuns().find(row.pair + "daemon");
    auto limitRuns = finishedRuns().find(row.pair + "limit");
    if (daemonRuns == finishedRuns().end() || limitRuns == finishedRuns().end()) continue;  // not selected, or failed
    const std::vector<double> daemon = valuesOf(daemonRuns->second, row);
    const std::vector<double> limit = valuesOf(limitRuns->second, row);
    if (daemon.empty() || limit.empty()) {
      std::fprintf(stderr, "no figure for %s %s: its bodies reported none\n", row.family.c_str(), row.name.c_str());
      continue;
    }
    rows.push_back(rowOf(row, median(daemon), median(limit)));
  }
  rows.insert(rows.end(), extraRows().begin(), extraRows().end());
  printTable(stdout, rows);
  if (const char* file = std::getenv("BENCH_TABLE"); file != nullptr && *file != '\0') appendRows(file, rows);
  return 0;
}

}  // namespace collector::bench

// Benchmarks against the physical limit. Every case is a pair measured in
// the same run: the daemon's own code and the limit, the least work that
// gives the same result with the same libraries (RE2 alone, zlib's inflate
// alone, the JSON parser alone, a minimal serial client). Absolute figures
// on a shared machine are noisy; the ratio of the pair is the figure to
// read.
//
// The pair is registered as "<family>/<case>/daemon" and
// "<family>/<case>/limit". After the runs, runAll prints one row per pair:
// both figures (the median over repetitions), their ratio daemon ÷ limit
// and the target. When BENCH_TABLE names a file, the rows are appended to
// it as tab-separated lines for scripts/bench.sh.
//
// A pair timed by the iteration can add rows for percentiles of the time
// of one iteration: its bodies record each iteration in IterationTimes,
// and addPercentileRow compares the same percentile of the two sides.
//
// Thread safety: register and run from the main thread.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "table.h"

namespace collector::bench {

// What a pair is compared on.
enum class Figure {
  kBytesPerSecond,  // throughput from State::SetBytesProcessed; higher is better
  kItemsPerSecond,  // throughput from State::SetItemsProcessed; higher is better
  kSeconds,         // wall time of one iteration; lower is better
};

using Body = std::function<void(benchmark::State&)>;

struct Pair {
  std::string family;
  std::string name;
  benchmark::internal::Benchmark* daemon;
  benchmark::internal::Benchmark* limit;
};

// Registers a pair. `target` is the ratio daemon ÷ limit to reach: at
// least `target` for throughputs, at most `target` for seconds; 0 for a
// pair without a target.
Pair registerPair(const std::string& family, const std::string& name, Figure figure, double target, Body daemon,
                  Body limit);

// Adds a row comparing the `percentile` (one of
// IterationTimes::kPercentiles) of the time of one iteration of `pair`'s two sides, which their bodies
// report with IterationTimes: the percentile of each repetition, then the
// median over repetitions, as for the pair's own row. The row is the
// pair's case followed by "/p<percentile>"; `target` as for kSeconds.
void addPercentileRow(const Pair& pair, int percentile, double target);

// The wall time of every iteration of one run of a benchmark body, for
// addPercentileRow. Memory stays bounded: room for kCapacity times is
// reserved up front, and when it is full every second time is dropped and
// only every second iteration is recorded from then on, so that the times
// held stay an even sample of the whole run.
//
// Usage: add() the time of each iteration inside the loop, report() after it.
class IterationTimes {
 public:
  static constexpr size_t kCapacity = size_t{1} << 14;
  static constexpr int kPercentiles[] = {50, 90};

  IterationTimes();

  void add(std::chrono::steady_clock::duration time);

  // Sets a counter "p<percentile>" of `state` for each of kPercentiles, in
  // seconds; none when no iteration was recorded.
  void report(benchmark::State& state);

 private:
  std::vector<double> seconds_;
  uint64_t iterations_ = 0;
  uint64_t stride_ = 1;  // every stride_-th iteration is recorded
};

// A row measured outside the timed runs (a memory figure, say), printed
// with the pairs.
void addRow(TableRow row);

// Runs the benchmarks that the command line selects (the usual
// --benchmark_* flags) and prints the table of ratios. Returns the exit
// status: 0, or 1 when the command line was not understood.
int runAll(int argc, char** argv);

}  // namespace collector::bench

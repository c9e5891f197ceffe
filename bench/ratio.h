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
// Thread safety: register and run from the main thread.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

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
  benchmark::internal::Benchmark* daemon;
  benchmark::internal::Benchmark* limit;
};

// Registers a pair. `target` is the ratio daemon ÷ limit to reach: at
// least `target` for throughputs, at most `target` for seconds; 0 for a
// pair without a target.
Pair registerPair(const std::string& family, const std::string& name, Figure figure, double target, Body daemon,
                  Body limit);

// A row measured outside the timed runs (a memory figure, say), printed
// with the pairs.
void addRow(TableRow row);

// Runs the benchmarks that the command line selects (the usual
// --benchmark_* flags) and prints the table of ratios. Returns the exit
// status: 0, or 1 when the command line was not understood.
int runAll(int argc, char** argv);

}  // namespace collector::bench

// The rows of the benchmark table: one figure of the daemon beside its
// limit measured in the same run, their ratio, and the target. Every
// benchmark program prints its own rows and appends them, tab-separated,
// to the file that BENCH_TABLE names, from which scripts/bench.sh prints
// one table.
//
// Thread safety: plain values and functions without shared state.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace collector::bench {

struct TableRow {
  std::string family;
  std::string name;
  double daemon = 0;
  double limit = 0;
  std::string unit;
  double ratio = 0;     // daemon ÷ limit
  std::string target;   // e.g. ">= 0.80x", "<= 1.05x", "<= 8 MB"; "-" for none
  std::string verdict;  // "ok", "MISSED", or "-" without a target
};

// ">= 0.80x" or "<= 1.05x".
std::string formatTarget(bool atLeast, double ratio);

// "ok" or "MISSED".
std::string verdict(bool met);

// The rows as an aligned table with a header.
void printTable(std::FILE* out, const std::vector<TableRow>& rows);

// Appends the rows to `path`, one tab-separated line each: family, case,
// daemon, limit, unit, ratio, target, verdict.
void appendRows(const std::string& path, const std::vector<TableRow>& rows);

}  // namespace collector::bench

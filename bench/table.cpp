/*
 * Formats benchmark rows for people and for scripts. Both writers get their text from the same
 * cells function, so the aligned table and the tab-separated lines show identical values; only the
 * printed table has a header.
 */
#include "table.h"

#include <algorithm>

namespace collector::bench {
namespace {

// Precision falls as values grow: 1234.56 gives "1235", 45.67 gives "45.7" and 0.012345 gives
// "0.0123".
std::string number(double value) {
  char text[32];
  if (value >= 1000) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else if (value >= 10) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.3g", value);
  }
  return text;
}

// The order and number of cells must match the header in printTable, whose size also sets the
// number of column widths.
std::vector<std::string> cells(const TableRow& row) {
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2fx", row.ratio);
  return {row.family, row.name, number(row.daemon), number(row.limit), row.unit, ratio, row.target, row.verdict};
}

}  // namespace

std::string formatTarget(bool atLeast, double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%s %.2fx", atLeast ? ">=" : "<=", ratio);
  return text;
}

std::string verdict(bool met) { return met ? "ok" : "MISSED"; }

void printTable(std::FILE* out, const std::vector<TableRow>& rows) {
  const std::vector<std::string> header = {"family", "case", "daemon", "limit", "unit", "ratio", "target", ""};
  std::vector<size_t> width(header.size());
  std::vector<std::vector<std::string>> lines = {header};
  for (const TableRow& row : rows) lines.push_back(cells(row));
  for (const auto& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  std::fputc('\n', out);
  for (const auto& line : lines) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      if (i + 1 < line.size()) text += std::string(width[i] - line[i].size() + 2, ' ');
    }
    // The verdict heading is empty, so the header line would otherwise end in padding.
    text.erase(text.find_last_not_of(' ') + 1);
    std::fprintf(out, "%s\n", text.c_str());
  }
  std::fflush(out);
}

// A failed open is only reported on stderr; the caller is not told.
void appendRows(const std::string& path, const std::vector<TableRow>& rows) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot append to %s\n", path.c_str());
    return;
  }
  for (const TableRow& row : rows) {
    std::string line;
    // The tab depends on the line being non-empty, so the family, which comes first, must not be
    // empty or the columns would shift.
    for (const std::string& cell : cells(row)) line += (line.empty() ? "" : "\t") + cell;
    std::fprintf(file, "%s\n", line.c_str());
  }
  std::fclose(file);
}

}  // namespace collector::bench

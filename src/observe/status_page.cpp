/*
 * Builds the status page as one HTML string. statusPage starts from a fixed head, appends one
 * table after another and closes the document. The table builders read counters from the Metrics
 * registry and point-in-time values from Readings, and put them into cells through helpers that
 * escape the text. Ages are measured against readings.now, so they agree across the page, while
 * registry values are fetched table by table and may move between two tables. Nothing here keeps
 * state between calls.
 */
#include "observe/status_page.h"

#include <unistd.h>
#include <cstdio>

#include "base/clock.h"
#include "base/text.h"

namespace collector {
namespace {

// Ends with body still open; statusPage appends the closing tags. The class names in the style
// block are the ones the cell builders pass as plain strings, so renaming one here silently drops
// its styling there. The browser reloads the page every 30 seconds.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="30">
<title>draw-collector status</title>
<style>
body{font:14px/1.45 system-ui,sans-serif;margin:1.5em 2em;color:#1d1d1f;background:#fff}
h1{font-size:1.5em;margin:0 0 .2em}
h2{font-size:1.15em;margin:1.4em 0 .4em}
p.as-of{color:#555;margin:0 0 1em}
table{border-collapse:collapse}
th,td{border:1px solid #d0d0d5;padding:.3em .75em;text-align:left;vertical-align:top}
th{background:#f2f2f5;font-weight:600}
td.n{text-align:right;font-variant-numeric:tabular-nums}
td.healthy{color:#0b6b27;font-weight:700}
td.stale{color:#fff;background:#b3261e;font-weight:700}
ul.errors{margin:0;padding-left:1.1em}
ul.errors li{font-family:ui-monospace,monospace;font-size:.9em;white-space:pre-wrap;word-break:break-all}
span.when{color:#666}
td.none{color:#888}
</style>
</head>
<body>
)";

// Takes whole Unix seconds; the 0 is the second argument of localTimeAt, since no finer part is
// kept.
std::string timeText(int64_t unixSeconds) { return formatConsoleTime(localTimeAt(unixSeconds, 0)); }

// Binary megabytes with one decimal: 1572864 bytes gives "1.5 MiB". The largest uint64_t needs
// about 20 characters, so 32 are enough.
std::string bytesText(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// One table cell; `text` is escaped.
std::string cell(std::string_view text, std::string_view cls = "") {
  // The class name goes in unescaped, so it must stay a constant of this code and not come from
  // data.
  std::string out = cls.empty() ? "<td>" : "<td class=\"" + std::string(cls) + "\">";
  return out + htmlEscape(text) + "</td>";
}

// A heading and value pair for the two-column tables; both are escaped here, so callers pass plain
// text.
std::string row(std::string_view heading, std::string_view value) {
  return "<tr><th>" + htmlEscape(heading) + "</th>" + cell(value, "n") + "</tr>\n";
}

// One row per game, six cells wide whichever branch is taken, to match the header.
std::string gamesTable(const Metrics& metrics, const Readings& readings) {
  std::string out =
      "<h2>Games</h2>\n<table>\n<tr><th>game</th><th>last draw</th><th>collected at</th><th>source</th>"
      "<th>age</th><th>state</th></tr>\n";
  for (const GameReading& game : metrics.games()) {
    if (game.game == 0) continue;  // no game of the table is "other"
    // The same now and staleAfter appear in the page's opening sentence, so the verdict matches
    // the rule stated there.
    const bool stale = isStale(game, readings.now, metrics.startedAt(), readings.staleAfter);
    out += "<tr>" + cell(decimalText(game.game));
    // Zero means no draw has been stored since start-up. The age would then be counted from 1970,
    // so three blank cells stand in for time, source and age.
    if (game.lastStoredAt == 0) {
      out += cell("none since start-up", "none") + cell("") + cell("") + cell("");
    } else {
      out += cell(decimalText(game.lastIssue), "n") + cell(timeText(game.lastStoredAt)) + cell(game.lastSource) +
             cell(ageText(readings.now - game.lastStoredAt), "n");
    }
    // The word serves as both the cell's text and its style class.
    out += cell(stale ? "stale" : "healthy", stale ? "stale" : "healthy") + "</tr>\n";
  }
  return out + "</table>\n";
}

// Returns a complete td element, unlike a plain text helper, so the caller must not wrap it in
// cell().
std::string errorList(const std::vector<RecentError>& errors) {
  if (errors.empty()) return cell("none", "none");
  std::string out = "<td><ul class=\"errors\">";
  for (const RecentError& error : errors)
    out += "<li><span class=\"when\">" + htmlEscape(timeText(error.unixSeconds)) + "</span> " + htmlEscape(error.text) +
           "</li>";
  return out + "</ul></td>";
}

// The position in the sources list is also the key for recentErrors, so the loop runs by index.
std::string sourcesTable(const Metrics& metrics) {
  std::string out =
      "<h2>Sources</h2>\n<table>\n<tr><th>source</th><th>fetches</th><th>failed</th><th>draws found</th>"
      "<th>refused</th><th>recent errors, newest first</th></tr>\n";
  const std::vector<SourceReading> sources = metrics.sources();
  for (size_t slot = 0; slot < sources.size(); ++slot) {
    const SourceReading& source = sources[slot];
    uint64_t fetches = 0;
    for (uint64_t count : source.fetches) fetches += count;
    // Every outcome other than kOk counts as failed: with 10 fetches of which 7 were kOk, this
    // gives 3.
    const uint64_t failed = fetches - source.fetches[static_cast<size_t>(FetchOutcome::kOk)];
    const std::vector<RecentError> errors = metrics.recentErrors(slot);
    if (slot + 1 == sources.size() && fetches == 0 && errors.empty()) continue;  // an idle "other"
    out += "<tr>" + cell(source.label) + cell(std::to_string(fetches), "n") + cell(std::to_string(failed), "n") +
           cell(std::to_string(source.parses[static_cast<size_t>(ParseOutcome::kFound)]), "n") +
           cell(std::to_string(source.refused), "n") + errorList(errors) + "</tr>\n";
  }
  return out + "</table>\n";
}

// The draws whose sources differed, newest first, for as long as the
// registry keeps them: a row the companion may have settled on waits for
// someone to look.
std::string disagreementsTable(const Metrics& metrics) {
  const std::vector<Disagreement> seen = metrics.disagreements();
  std::string out = "<h2>Results that differ</h2>\n<table>\n";
  // With no entries the header row is left out too, and the table holds a single cell.
  if (seen.empty()) return out + "<tr>" + cell("none since start-up", "none") + "</tr>\n</table>\n";
  out +=
      "<tr><th>seen at</th><th>game</th><th>draw</th><th>held</th><th>its numbers</th><th>other source</th>"
      "<th>its numbers</th></tr>\n";
  // An empty `held` is shown as "the stored row". Both number cells borrow the "stale" class for
  // its red background; it says nothing about age here.
  for (const Disagreement& entry : seen)
    out += "<tr>" + cell(timeText(entry.unixSeconds)) + cell(decimalText(entry.game)) +
           cell(decimalText(entry.issue), "n") + cell(entry.held.empty() ? "the stored row" : entry.held) +
           cell(entry.heldText, "stale") + cell(entry.other) + cell(entry.otherText, "stale") + "</tr>\n";
  return out + "</table>\n";
}

// With no oldest notice the optional is empty and a dash is shown, which keeps it apart from an
// age of "0 s".
std::string noticesTable(const Readings& readings) {
  return "<h2>Notice queue</h2>\n<table>\n" + row("waiting", std::to_string(readings.noticesWaiting)) +
         row("oldest waiting",
             readings.oldestNoticeSeconds ? ageText(static_cast<int64_t>(*readings.oldestNoticeSeconds)) : "-") +
         "</table>\n";
}

// Values come from the Readings snapshot, except the process id and the start time.
std::string processTable(const Metrics& metrics, const Readings& readings) {
  const auto pool = [](const PoolReading& reading) {
    return std::to_string(reading.open) + " open, " + std::to_string(reading.inUse) + " in use, " +
           std::to_string(reading.timeouts) + " time-outs";
  };
  // The change count picks its own plural: "1 change", but "0 changes" and "2 changes".
  return "<h2>Process</h2>\n<table>\n" + row("process id", std::to_string(getpid())) +
         row("up", ageText(readings.now - metrics.startedAt())) +
         row("threads", std::to_string(readings.process.threads)) + row("tasks", std::to_string(readings.liveTasks)) +
         row("resident memory", bytesText(readings.process.residentBytes)) +
         row("open files", std::to_string(readings.process.openFds)) + row("Redis", pool(readings.redis)) +
         row("PostgreSQL", pool(readings.postgres)) +
         row("PostgreSQL server", (readings.dbServer.empty() ? std::string("-") : readings.dbServer) + ", " +
                                      std::to_string(readings.dbServerChanges) +
                                      (readings.dbServerChanges == 1 ? " change" : " changes") + " since start-up") +
         "</table>\n";
}

}  // namespace

// Works character by character from input to a separate output, so an ampersand it writes is not
// escaped again: a<b&c becomes a&lt;b&amp;c. Both quote characters are covered, which lets the
// result stand inside a quoted attribute as well as in text.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Shows the two largest units and drops the rest without rounding: 192 gives "3 min 12 s", 18420
// gives "5 h 7 min", 183600 gives "2 d 3 h".
std::string ageText(int64_t seconds) {
  // A wall clock set back can make an event look later than now; such an age reads as "0 s".
  if (seconds < 0) seconds = 0;
  const auto two = [](int64_t big, const char* bigUnit, int64_t small, const char* smallUnit) {
    return std::to_string(big) + " " + bigUnit + " " + std::to_string(small) + " " + smallUnit;
  };
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return two(seconds / 60, "min", seconds % 60, "s");
  // Evaluated left to right: the seconds past the full hour, then their whole minutes.
  if (seconds < 86400) return two(seconds / 3600, "h", seconds % 3600 / 60, "min");
  return two(seconds / 86400, "d", seconds % 86400 / 3600, "h");
}

// Input for the tables is escaped inside their builders, so the pieces are joined here as finished
// HTML.
std::string statusPage(const Metrics& metrics, const Readings& readings) {
  std::string page(kHead);
  page += "<h1>draw-collector</h1>\n<p class=\"as-of\">" +
          htmlEscape("As of " + timeText(readings.now) + "; a game is stale after " +
                     ageText(readings.staleAfter.count()) + " without a stored draw.") +
          "</p>\n";
  page += gamesTable(metrics, readings);
  page += sourcesTable(metrics);
  page += disagreementsTable(metrics);
  page += noticesTable(readings);
  page += processTable(metrics, readings);
  return page + "</body>\n</html>\n";
}

}  // namespace collector

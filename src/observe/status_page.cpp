/*
 * Builds the status page as one string, from the registry's counts and the readings handed in.
 * statusPage starts with the fixed head, appends the sections in order and closes the document;
 * the section builders each return finished HTML and share the small helpers for cells, rows,
 * times and ages. Plain text becomes markup through htmlEscape, mostly by way of cell and row, so
 * text that is already HTML must be joined on directly. Ages are counted back from readings.now
 * rather than from a fresh clock reading, which keeps the sections consistent about the time. The
 * registry itself is read section by section, so counts may move on between two of them.
 */
#include "observe/status_page.h"

#include <unistd.h>
#include <cstdio>

#include "base/clock.h"
#include "base/text.h"

namespace collector {
namespace {

// The class names here are the ones the builders below write, so a renamed class has to change in
// both places. The text ends inside an open body element, which statusPage closes. The refresh
// line makes the browser reload the page after 30 seconds.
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
td.code{font-family:ui-monospace,monospace;font-size:.85em;word-break:break-all}
table{display:block;max-width:100%;overflow-x:auto}
svg.day{display:block;width:100%;max-width:760px;height:auto;margin:.2em 0 .8em}
svg.day text{font:10px system-ui,sans-serif;fill:#555}
.announced{fill:#0b6b27}.late{fill:#c77700}.refused{fill:#6a3fb5}.differed{fill:#b3261e}
p.legend span{display:inline-block;margin-right:1em}
p.legend b{display:inline-block;width:.8em;height:.8em;margin-right:.3em;vertical-align:-.05em}
b.announced{background:#0b6b27}b.late{background:#c77700}b.refused{background:#6a3fb5}b.differed{background:#b3261e}
footer{margin-top:2em;color:#666;font-size:.9em}
@media (max-width:40em){body{margin:.8em}th,td{padding:.2em .4em}}
</style>
</head>
<body>
)";

std::string timeText(int64_t unixSeconds) { return formatConsoleTime(localTimeAt(unixSeconds, 0)); }

// Divides by 1024 twice and keeps one decimal: 52428800 bytes give "50.0 MiB". Even the largest
// 64-bit count needs about 20 characters, so the buffer holds it.
std::string bytesText(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// One table cell; `text` is escaped.
std::string cell(std::string_view text, std::string_view cls = "") {
  // `cls` goes into the attribute unescaped; the callers in this file pass fixed words, and a
  // class taken from data would need escaping first.
  std::string out = cls.empty() ? "<td>" : "<td class=\"" + std::string(cls) + "\">";
  return out + htmlEscape(text) + "</td>";
}

// Both arguments are plain text: the heading is escaped here and the value inside cell, so markup
// passed to either would show up as characters.
std::string row(std::string_view heading, std::string_view value) {
  return "<tr><th>" + htmlEscape(heading) + "</th>" + cell(value, "n") + "</tr>\n";
}

// One line per game of the registry. The state cell is written for a game without a draw as well,
// which is why the start-up time goes to isStale along with the game.
std::string gamesTable(const Metrics& metrics, const Readings& readings) {
  std::string out =
      "<h2>Games</h2>\n<table>\n<tr><th>game</th><th>last draw</th><th>collected at</th><th>source</th>"
      "<th>age</th><th>state</th></tr>\n";
  for (const GameReading& game : metrics.games()) {
    if (game.game == 0) continue;  // no game of the table is "other"
    const bool stale = isStale(game, readings.now, metrics.startedAt(), readings.staleAfter);
    out += "<tr>" + cell(decimalText(game.game));
    // A time of 0 stands for no draw stored since start-up. The four cells fill the columns from
    // last draw to age, so that the state still lands under its heading.
    if (game.lastStoredAt == 0) {
      out += cell("none since start-up", "none") + cell("") + cell("") + cell("");
    } else {
      out += cell(decimalText(game.lastIssue), "n") + cell(timeText(game.lastStoredAt)) + cell(game.lastSource) +
             cell(ageText(readings.now - game.lastStoredAt), "n");
    }
    out += cell(stale ? "stale" : "healthy", stale ? "stale" : "healthy") + "</tr>\n";
  }
  return out + "</table>\n";
}

// Declared ahead of its definition because the companion section uses it too.
std::string errorList(const std::vector<RecentError>& errors);

// The companion: whether it answers, since when, its last errors, and the
// draw it reports pending for each game.
std::string companionSection(const Metrics& metrics, const Readings& readings) {
  // A local copy, so the answer, the failure count and the errors in the first table come from the
  // same reading.
  const CompanionReading companion = metrics.companion();
  std::string out = "<h2>Companion</h2>\n<table>\n<tr><th>answers</th>";
  // Without a single answer so far, the failure count decides: 0 failures read "not asked yet" in
  // grey, 3 failures read "no" in red. Once there has been an answer, the `answered` flag alone
  // chooses between yes and no.
  if (companion.lastAnswerAt == 0 && !companion.answered)
    out += cell(companion.failures == 0 ? "not asked yet" : "no", companion.failures == 0 ? "none" : "stale");
  else
    out += cell(companion.answered ? "yes" : "no", companion.answered ? "healthy" : "stale");
  out += "</tr>\n";
  out += row("last answer", companion.lastAnswerAt == 0 ? std::string("none since start-up")
                                                        : timeText(companion.lastAnswerAt) + ", " +
                                                              ageText(readings.now - companion.lastAnswerAt) + " ago");
  out += row("queries unanswered", std::to_string(companion.failures));
  // errorList returns a whole table cell, so it is joined on as it is; passed through cell, its
  // tags would be escaped and shown as text.
  out += "<tr><th>recent errors</th>" + errorList(companion.errors) + "</tr>\n</table>\n";
  out += "<table>\n<tr><th>game</th><th>pending draw</th><th>first reported</th><th>notice</th></tr>\n";
  for (const GameReading& game : metrics.games()) {
    if (game.game == 0) continue;
    out += "<tr>" + cell(decimalText(game.game));
    // Issue 0 means that no pending draw is reported. The two empty cells keep the row at four
    // columns.
    if (game.pendingIssue == 0) {
      out += cell("none reported", "none") + cell("") + cell("") + "</tr>\n";
      continue;
    }
    out += cell(decimalText(game.pendingIssue), "n") +
           cell(timeText(game.pendingSince) + ", " + ageText(readings.now - game.pendingSince) + " ago") +
           cell(game.pendingAnnounced ? "taken" : "not yet") + "</tr>\n";
  }
  return out + "</table>\n";
}

// Indexed by the numeric value of a DayMark's mark, so the order must follow that enumeration and
// a new mark needs an entry here. The words serve as CSS classes, legend entries and tooltip text,
// and the style in the head colours them by the same names. They are string literals, which lets
// their data() go to a %s.
constexpr std::string_view kMarkClasses[] = {"announced", "late", "refused", "differed"};

// One decimal below ten seconds, whole seconds up to a minute, then ageText with the fraction
// dropped: 3.24 gives "3.2 s", 42.4 gives "42 s" and 75.9 gives "1 min 15 s".
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 10 ? "%.1f s" : "%.0f s", seconds);
  return seconds < 60 ? text : ageText(static_cast<int64_t>(seconds));
}

// One game's last day as a strip: a mark per draw at its time, coloured by
// how it went, with its draw number and time to announce as a tooltip.
std::string daySvg(int64_t game, const std::vector<DayMark>& marks, int64_t now) {
  // The left margin of 30 holds the game number and the right one of 10 leaves room for the last
  // label, so the strip itself is 720 units wide, from 30 to 750.
  constexpr int kWidth = 760, kLeft = 30, kRight = 10, kSpan = kWidth - kLeft - kRight;
  const auto x = [&](int64_t at) {
    // Maps the start of the day to 30 and `now` to 750; a moment halfway through lands on 390. The
    // cast comes before the division, so positions keep their fraction instead of being cut to
    // whole units.
    return kLeft + static_cast<double>(at - (now - kDaySeconds)) * kSpan / static_cast<double>(kDaySeconds);
  };
  std::string out = "<svg class=\"day\" viewBox=\"0 0 " + std::to_string(kWidth) +
                    " 40\" role=\"img\" aria-label=\"game " + decimalText(game) + ", the last 24 hours\">";
  out += "<text x=\"0\" y=\"18\">" + decimalText(game) + "</text>";
  out += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"6\" width=\"" + std::to_string(kSpan) +
         "\" height=\"18\" fill=\"#f2f2f5\"/>";
  // Five ticks, at 24, 18, 12, 6 and 0 hours back; the last one keeps the label "now" that the
  // array starts with.
  for (int hours = 24; hours >= 0; hours -= 6) {
    char label[16] = "now";
    if (hours != 0) std::snprintf(label, sizeof label, "-%d h", hours);
    // snprintf cuts off what does not fit, which would leave a tag unfinished; a longer tick
    // format needs a larger buffer, and the same holds for `rect` below.
    char tick[160];
    const double at = x(now - int64_t{hours} * 3600);
    std::snprintf(tick, sizeof tick,
                  "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"24\" y2=\"28\" stroke=\"#999\"/>"
                  "<text x=\"%.1f\" y=\"38\" text-anchor=\"middle\">%s</text>",
                  at, at, at, label);
    out += tick;
  }
  for (const DayMark& mark : marks) {
    char rect[96];
    // The mark is two units wide, so taking 1 off its position centres it on the moment of the
    // draw. The element is left open here because the title has to go inside it.
    std::snprintf(rect, sizeof rect, "<rect class=\"%s\" x=\"%.1f\" y=\"6\" width=\"2\" height=\"18\">",
                  kMarkClasses[static_cast<size_t>(mark.mark)].data(), x(mark.unixSeconds) - 1);
    std::string title = "draw " + decimalText(mark.issue) + " at " + timeText(mark.unixSeconds) + ": " +
                        std::string(kMarkClasses[static_cast<size_t>(mark.mark)]);
    // A draw without a time to announce keeps the shorter tooltip; the value may be read only
    // after this test.
    if (mark.announceSeconds) title += ", announced in " + secondsText(*mark.announceSeconds);
    // A title element inside an SVG shape is what browsers show as its tooltip.
    out += rect + std::string("<title>") + htmlEscape(title) + "</title></rect>";
  }
  return out + "</svg>\n";
}

// The legend is built from the same words as the marks, and the explanation of "late" from the
// threshold constant, so both follow a change of either.
std::string daySection(const Metrics& metrics, const Readings& readings) {
  std::string out = "<h2>The last day</h2>\n<p class=\"legend\">";
  for (std::string_view mark : kMarkClasses)
    out += "<span><b class=\"" + std::string(mark) + "\"></b>" + std::string(mark) + "</span>";
  out += "<span>(late: announced more than " + ageText(kLateAfterSeconds) +
         " after its first pending report)</span></p>\n";
  // The same `now` selects the marks and places them, which keeps the strip's right edge and its
  // data in step.
  for (const GameReading& game : metrics.games())
    if (game.game != 0) out += daySvg(game.game, metrics.day(game.game, readings.now), readings.now);
  return out;
}

// Returns a complete cell, with its td tags, for the caller to put into a row. The errors keep the
// order in which they are given, and an empty list becomes a grey "none".
std::string errorList(const std::vector<RecentError>& errors) {
  if (errors.empty()) return cell("none", "none");
  std::string out = "<td><ul class=\"errors\">";
  for (const RecentError& error : errors)
    out += "<li><span class=\"when\">" + htmlEscape(timeText(error.unixSeconds)) + "</span> " + htmlEscape(error.text) +
           "</li>";
  return out + "</ul></td>";
}

std::string sourcesTable(const Metrics& metrics) {
  std::string out =
      "<h2>Sources</h2>\n<table>\n<tr><th>source</th><th>fetches</th><th>failed</th><th>draws found</th>"
      "<th>refused</th><th>recent errors, newest first</th></tr>\n";
  const std::vector<SourceReading> sources = metrics.sources();
  // Walks by index because the slot number is also the key to that source's recent errors;
  // skipping a row must not shift it.
  for (size_t slot = 0; slot < sources.size(); ++slot) {
    const SourceReading& source = sources[slot];
    uint64_t fetches = 0;
    for (uint64_t count : source.fetches) fetches += count;
    // Whatever did not end as kOk counts as failed: 100 good fetches beside 3 and 2 of other
    // outcomes show 105 fetched and 5 failed. The good count is part of the sum just made, so the
    // subtraction cannot go below zero.
    const uint64_t failed = fetches - source.fetches[static_cast<size_t>(FetchOutcome::kOk)];
    const std::vector<RecentError> errors = metrics.recentErrors(slot);
    // The last slot is "other"; it gets a row once it has a fetch or an error to show.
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
  // The early return closes the table itself, as the ones in the evidence table do.
  if (seen.empty()) return out + "<tr>" + cell("none since start-up", "none") + "</tr>\n</table>\n";
  out +=
      "<tr><th>seen at</th><th>game</th><th>draw</th><th>held</th><th>its numbers</th><th>other source</th>"
      "<th>its numbers</th></tr>\n";
  // An empty `held` means the result was compared with the stored row and not with a named source.
  // Both sets of numbers use the "stale" class for its red background, though nothing here
  // concerns age.
  for (const Disagreement& entry : seen)
    out += "<tr>" + cell(timeText(entry.unixSeconds)) + cell(decimalText(entry.game)) +
           cell(decimalText(entry.issue), "n") + cell(entry.held.empty() ? "the stored row" : entry.held) +
           cell(entry.heldText, "stale") + cell(entry.other) + cell(entry.otherText, "stale") + "</tr>\n";
  return out + "</table>\n";
}

// The evidence rows this process kept last, newest first.
std::string evidenceTable(const Metrics& metrics, const Readings& readings) {
  std::string out = "<h2>Evidence</h2>\n<table>\n";
  // Evidence being switched off is told apart from evidence that is on but has no rows yet, so an
  // empty table does not leave the reader guessing.
  if (!readings.evidence) return out + "<tr>" + cell("not kept (COLLECTOR_EVIDENCE=0)", "none") + "</tr>\n</table>\n";
  const std::vector<EvidenceSummary> kept = metrics.evidence();
  if (kept.empty()) return out + "<tr>" + cell("none kept since start-up", "none") + "</tr>\n</table>\n";
  out +=
      "<tr><th>kept at</th><th>game</th><th>draw</th><th>source</th><th>page fetched</th><th>its SHA-256</th>"
      "</tr>\n";
  // The page address is written as escaped text and not as a link; the "code" class lets it and
  // the long hash break anywhere, so they do not stretch the table.
  for (const EvidenceSummary& entry : kept)
    out += "<tr>" + cell(timeText(entry.unixSeconds)) + cell(decimalText(entry.game)) +
           cell(decimalText(entry.issue), "n") + cell(entry.source) + cell(entry.url, "code") +
           cell(entry.bodySha256, "code") + "</tr>\n";
  return out + "</table>\n";
}

// The age of the oldest notice is optional and shows as "-" when absent; otherwise its fraction of
// a second is dropped before ageText.
std::string noticesTable(const Readings& readings) {
  return "<h2>Notice queue</h2>\n<table>\n" + row("waiting", std::to_string(readings.noticesWaiting)) +
         row("oldest waiting",
             readings.oldestNoticeSeconds ? ageText(static_cast<int64_t>(*readings.oldestNoticeSeconds)) : "-") +
         "</table>\n";
}

// The process id is asked for here, while the other figures come from the readings and the
// registry's start-up time. The lambda gives both pools the same wording, and the server row uses
// the singular for exactly one change: "0 changes", "1 change", "2 changes".
std::string processTable(const Metrics& metrics, const Readings& readings) {
  const auto pool = [](const PoolReading& reading) {
    return std::to_string(reading.open) + " open, " + std::to_string(reading.inUse) + " in use, " +
           std::to_string(reading.timeouts) + " time-outs";
  };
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

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b"
// becomes "a&lt;b" and not "a&amp;lt;b". The quotes are covered as well, which makes the result
// usable inside a quoted attribute. Bytes outside these five characters pass unchanged, so UTF-8
// text stays intact.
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

// Shows the two largest units and cuts off the rest without rounding: 18420 and 18479 seconds both
// give "5 h 7 min", and 183600 gives "2 d 3 h". The smaller unit stays even at zero, so 3600 gives
// "1 h 0 min". A negative span, as when a stored time lies ahead of `now`, counts as 0.
std::string ageText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const auto two = [](int64_t big, const char* bigUnit, int64_t small, const char* smallUnit) {
    return std::to_string(big) + " " + bigUnit + " " + std::to_string(small) + " " + smallUnit;
  };
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return two(seconds / 60, "min", seconds % 60, "s");
  if (seconds < 86400) return two(seconds / 3600, "h", seconds % 3600 / 60, "min");
  return two(seconds / 86400, "d", seconds % 86400 / 3600, "h");
}

// The order of the appends is the order on the page. A new section should close the elements it
// opens, since the next one is joined straight on.
std::string statusPage(const Metrics& metrics, const Readings& readings) {
  std::string page(kHead);
  page += "<h1>draw-collector</h1>\n<p class=\"as-of\">" +
          htmlEscape("As of " + timeText(readings.now) + "; a game is stale after " +
                     ageText(readings.staleAfter.count()) + " without a stored draw.") +
          "</p>\n";
  page += gamesTable(metrics, readings);
  page += daySection(metrics, readings);
  page += companionSection(metrics, readings);
  page += sourcesTable(metrics);
  page += disagreementsTable(metrics);
  page += evidenceTable(metrics, readings);
  page += noticesTable(readings);
  page += processTable(metrics, readings);
  // Without a version the footer carries the bare name, with no trailing space.
  page += "<footer>" + htmlEscape(readings.version.empty() ? "draw-collector" : "draw-collector " + readings.version) +
          "</footer>\n";
  return page + "</body>\n</html>\n";
}

}  // namespace collector

/*
 * Runs the pre-flight checks one after another and turns their outcome into an exit code. Each
 * check reports its verdicts through one shared CheckReport, which prints them at once and
 * remembers whether any was a failure. The companion has to be asked before the sources, because
 * the draw numbers it names, kept by game type, choose the page and the period each source is
 * tried with. A failed check does not stop the ones after it; a peer whose settings were refused
 * is skipped with a warning, except that the sources are judged row by row.
 */
#include "app/check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/init.h"
#include "base/console.h"
#include "base/text.h"
#include "collect/models.h"
#include "collect/runtime.h"
#include "collect/source_run.h"
#include "collect/status_query.h"
#include "sources/source_table.h"

namespace collector {
namespace {

// Each word is four characters wide, so the check names line up: "OK  " plus the space added by
// add() takes as much room as "FAIL ". kFail leaves the switch for the final return, which gives
// the function a value on every path.
std::string_view verdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "OK  ";
    case Verdict::kWarn:
      return "WARN";
    case Verdict::kFail:
      break;
  }
  return "FAIL";
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The page at `url`, read whole, with its status code.
Result<std::pair<long, std::string>> fetchWhole(const std::string& url, const FetchLimits& limits) {
  Result<Reply> reply = fetchPage(url, limits);
  if (!reply) return fail("GET " + url + ": " + reply.error().message);
  // The status is known before the body is read, so a body cut short has to fail here; otherwise
  // half a page would reach the parser and look like a page without the draw.
  BodyRead body = reply->readAll();
  if (body.error) return fail("GET " + url + ": the reply broke off: " + body.error->message);
  return std::pair{reply->status(), std::move(body.bytes)};
}

}  // namespace

// The failure flag is only ever set, never cleared, so a later OK cannot hide an earlier FAIL. A
// warning leaves it alone and so does not change the exit code.
void CheckReport::add(Verdict verdict, std::string_view check, std::string_view reason) {
  if (verdict == Verdict::kFail) failed_ = true;
  std::string line(verdictText(verdict));
  line += ' ';
  line += check;
  line += ": ";
  // A reason may carry a peer's text (an error, a redirect's target).
  line += escapeControlBytes(reason);
  const LinePriority priority = verdict == Verdict::kFail   ? LinePriority::kError
                                : verdict == Verdict::kWarn ? LinePriority::kWarning
                                                            : LinePriority::kInfo;
  writeLine(priority, std::move(line));
}

FetchLimits checkFetchLimits() {
  FetchLimits limits;
  limits.connectTimeout = kCheckPeerTimeout;
  limits.deadline = std::chrono::milliseconds(5000);
  limits.attempts = 1;
  limits.pauseAfterFailure = std::chrono::milliseconds(0);
  return limits;
}

// A game gets an entry only when its reply was fetched, decoded and was about the game asked for.
// A missing entry is how checkSources learns that it has no draw to look for.
std::map<int64_t, std::string> checkCompanion(const Settings& settings, const FetchLimits& limits,
                                              CheckReport& report) {
  std::map<int64_t, std::string> draws;
  for (const char* gameId : kGamesPolled) {
    const std::string check = std::string("companion game ") + gameId;
    Result<std::pair<long, std::string>> page = fetchWhole(settings.statusUrl + gameId, limits);
    if (!page) {
      report.add(Verdict::kFail, check, page.error().message);
      continue;
    }
    Result<GameStatus> info = decodeGameStatus(page->second);
    if (!info) {
      report.add(Verdict::kFail, check,
                 "HTTP " + std::to_string(page->first) + ", not a status reply: " + info.error().message);
      continue;
    }
    const std::string draw = decimalText(info->lastPeriod);
    // Asked for game 4 and answered for game 1, the reply gives a warning and no entry, so game 1
    // is not overwritten from the wrong reply and the sources of game 4 are reported as not
    // checked.
    if (decimalText(info->game) != gameId) {
      report.add(Verdict::kWarn, check, "answered for game type " + decimalText(info->game) + ", draw " + draw);
      continue;
    }
    draws[info->game] = draw;
    report.add(Verdict::kOk, check,
               info->lastOpen.empty() ? "draw " + draw + " is pending"
                                      : "draw " + draw + " has its result " + quoteText(info->lastOpen));
  }
  return draws;
}

void checkSources(const Settings& settings, const FetchLimits& limits, const std::map<int64_t, std::string>& draws,
                  CheckReport& report) {
  // As in the daemon: a source's redirect never reaches the companion.
  FetchLimits sourceLimits = limits;
  sourceLimits.redirects = sourceRedirectPolicy(settings);
  for (const Source& source : sourceTable()) {
    const std::string check = "source " + std::string(source.label);
    if (!settings.sourceHosts.contains(source.label)) {
      report.add(Verdict::kFail, check,
                 std::string(source.hostSetting) + " is not set (" + settings.sourceHost(source.label) + ")");
      continue;
    }
    const auto draw = draws.find(source.gameType);
    if (draw == draws.end()) {
      report.add(Verdict::kWarn, check,
                 "not checked: the companion named no draw of game " + decimalText(source.gameType));
      continue;
    }
    // The same text builds the query and is handed to the parser, so the page is searched for
    // exactly the draw it was requested for.
    const std::string& period = draw->second;
    const std::string url = sourceUrl(settings.sourceHost(source.label), source.path, source.query(period));
    Result<std::pair<long, std::string>> page = fetchWhole(url, sourceLimits);
    if (!page) {
      report.add(Verdict::kFail, check, page.error().message);
      continue;
    }
    const auto [status, body] = std::move(*page);
    const Parsed parsed = source.parse(body, period);
    // An error status does not stop the parse; it is put before the reason. With status 404 and a
    // page that lacks the draw, the line reads "HTTP 404, does not show draw ..." and is a
    // warning, while the same page with status 200 is OK, since a draw may simply not be listed
    // yet.
    const std::string http = status >= 400 ? "HTTP " + std::to_string(status) + ", " : "";
    if (const Line* line = std::get_if<Line>(&parsed)) {
      report.add(Verdict::kFail, check, http + "the page holds no result: " + line->text);
    } else if (const Found* found = std::get_if<Found>(&parsed)) {
      report.add(Verdict::kOk, check,
                 isBlank(found->numbers) ? "lists draw " + decimalText(found->issue) + " without its numbers yet"
                                         : "shows draw " + decimalText(found->issue) + ": " + found->numbers);
    } else {
      report.add(status >= 400 ? Verdict::kWarn : Verdict::kOk, check, http + "does not show draw " + period + " yet");
    }
  }
}

void checkStateFolder(const Settings& settings, CheckReport& report) {
  const std::string& folder = settings.stateDir;
  const char* const check = "state folder";
  struct stat st;
  // stat follows symbolic links, so a link that leads to a folder is accepted as the state folder.
  if (stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      report.add(Verdict::kWarn, check,
                 folder + " does not exist yet: the daemon creates it at start-up (under systemd, StateDirectory=)");
    } else {
      report.add(Verdict::kFail, check, folder + ": " + errnoText(errno));
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    report.add(Verdict::kFail, check, folder + " is not a folder");
    return;
  }
  // A file of its own, removed at once: the daemon's notices.log is not
  // touched.
  std::string probe = folder + "/.draw-collector-check.XXXXXX";
  // mkstemp replaces the six X in place with a name not yet in use, so afterwards probe holds the
  // real path that unlink needs.
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    report.add(Verdict::kFail, check, "cannot create a file in " + folder + ": " + errnoText(errno));
    return;
  }
  // Creating a file can succeed on a full disk, so one byte is written and fsync forces it out, to
  // bring up errors that would otherwise come later.
  const bool written = write(fd, "x", 1) == 1 && fsync(fd) == 0;
  // Saved before close and unlink, either of which may overwrite errno; the value is used only
  // when the write or the fsync failed.
  const int error = errno;
  close(fd);
  unlink(probe.c_str());
  if (!written) {
    report.add(Verdict::kFail, check, "cannot write in " + folder + ": " + errnoText(error));
    return;
  }
  report.add(Verdict::kOk, check, folder + " is writable");
}

SettingsRead readCheckedSettings(const EnvLookup& env) {
  SettingsRead read = readEverySetting(env);
  // The hosts are read even when other settings were refused, so one run names both kinds of
  // refusal.
  if (Status hosts = readSourceHosts(env, sourceTable(), read.settings); !hosts)
    read.refused.push_back(SettingRefusal{SettingPeer::kSources, hosts.error()});
  return read;
}

int runChecks(const SettingsRead& read, const std::vector<UnknownSetting>& unknown) {
  CheckReport report;
  for (const SettingRefusal& refusal : read.refused) report.add(Verdict::kFail, "settings", refusal.error.message);
  for (const UnknownSetting& variable : unknown) report.add(Verdict::kWarn, "settings", variable.text());
  // True when no refusal names this peer; one peer may have several refusals.
  const auto sound = [&](SettingPeer peer) {
    return std::none_of(read.refused.begin(), read.refused.end(),
                        [peer](const SettingRefusal& refusal) { return refusal.peer == peer; });
  };
  const auto notChecked = [&](std::string_view check) {
    report.add(Verdict::kWarn, check, "not checked: a setting it needs is refused (above)");
  };
  const Settings& settings = read.settings;
  const FetchLimits limits = checkFetchLimits();
  if (sound(SettingPeer::kRedis)) {
    checkRedis(settings, report);
  } else {
    notChecked("redis");
  }
  if (sound(SettingPeer::kDatabase)) {
    checkDatabase(settings, report);
  } else {
    notChecked("postgresql");
  }
  // Stays empty when the companion is skipped; each source with a host then gets a "not checked"
  // warning instead of a fetch.
  std::map<int64_t, std::string> draws;
  if (sound(SettingPeer::kCompanion)) {
    draws = checkCompanion(settings, limits, report);
  } else {
    notChecked("companion");
  }
  // A source whose host is refused is named by its own FAIL line.
  checkSources(settings, limits, draws, report);
  if (sound(SettingPeer::kStateFolder)) {
    checkStateFolder(settings, report);
  } else {
    notChecked("state folder");
  }
  // Tested first because a refused setting also marks the report as failed, and would otherwise
  // end as 1.
  if (!read.refused.empty()) return 2;
  return report.failed() ? 1 : 0;
}

}  // namespace collector

/*
 * Describes each source as one table row, picks the rows of a game and reads the host of each row
 * from the environment. A row ties a game type, which sourcesFor matches, to a label, under which
 * readSourceHosts stores the host for Settings::sourceHost to find. Until readSourceHosts has run,
 * that lookup has nothing to give for these labels.
 */
#include "sources.h"

#include "adapters.h"
#include "clock.h"
#include "text.h"

namespace collector {

// The queries are written as the sites expect them before the page fetch
// rewrites them (sorted by key, form-encoded).
const std::vector<Source>& sourceTable() {
  // Built once, on the first call, and kept until the process ends, so the returned reference
  // stays valid. Row order matters: it is the order in which sourcesFor lists the sources of a
  // game, as with the two rows of game 1.
  static const std::vector<Source> table = {
      {.gameType = 1,
       .label = "cqssc_portal",
       .fetchTag = "94:",
       .hostSetting = "COLLECTOR_SOURCE_CQSSC_PORTAL",
       .path = "/award/getAwardNumberInfo.html",
       .query = [](std::string_view period) { return cqsscPortalQuery(unixNanosNow(), period); },
       .parse = parseCqsscPortal},
      {.gameType = 1,
       .label = "cqssc_official",
       .fetchTag = "95:",
       .hostSetting = "COLLECTOR_SOURCE_CQSSC_OFFICIAL",
       .path = "/Game/GetNum.aspx",
       .query =
           [](std::string_view) {
             // The time is fixed text and the period is ignored, so the request is the same for
             // every draw; parseCqsscOfficial then checks which draw the page shows.
             return std::string("iType=3&time=Mon%20Aug%2007%202017%2001:49:30%20GMT+0800%20(HKT)");
           },
       .parse = parseCqsscOfficial},
      {.gameType = 4,
       .label = "tjssc_stats",
       .fetchTag = "tjssc_stats 21:",
       .hostSetting = "COLLECTOR_SOURCE_TJSSC_STATS",
       .path = "/",
       .query = [](std::string_view) { return std::string("op=jb3&num=30"); },
       .parse = parseTjsscStats},
      {.gameType = 7,
       .label = "xzssc_official",
       .fetchTag = "95:",
       .hostSetting = "COLLECTOR_SOURCE_XZSSC_OFFICIAL",
       .path = "/game/sscOpenDetail",
       .query = xzsscOfficialQuery,
       .parse = parseXzsscOfficial},
      {.gameType = 9,
       .label = "pk10_official",
       .fetchTag = "pk10_official 22:",
       .hostSetting = "COLLECTOR_SOURCE_PK10_OFFICIAL",
       .path = "/",
       .query = [](std::string_view) { return std::string(); },
       .parse = parsePk10Official},
  };
  return table;
}

// The pointers lead into the caller's table, which must outlive them and must not grow or shrink
// meanwhile. A type without rows gives an empty list.
std::vector<const Source*> sourcesFor(int64_t type, const std::vector<Source>& table) {
  std::vector<const Source*> rows;
  for (const Source& source : table) {
    if (source.gameType == type) rows.push_back(&source);
  }
  return rows;
}

namespace {

// A name under ".invalid" resolves nowhere (RFC 6761): the placeholders of
// the shipped settings file.
bool placeholder(std::string_view host) {
  constexpr std::string_view kInvalid = ".invalid";
  // A fully qualified name may end in a dot, so "x.invalid." counts as a placeholder too.
  if (host.ends_with('.')) host.remove_suffix(1);
  // The size test must come first: for a host shorter than the suffix the subtraction would wrap
  // round and substr would throw.
  return host.size() >= kInvalid.size() && equalsIgnoringCase(host.substr(host.size() - kInvalid.size()), kInvalid);
}

}  // namespace

// Unset and placeholder hosts are gathered and reported together after the loop, but an empty or
// malformed value returns at once, without the names gathered so far. On failure, settings may
// already hold the hosts of earlier rows.
Status readSourceHosts(const EnvLookup& env, const std::vector<Source>& table, Settings& settings) {
  std::string missing;  // the variables not set, or set to a placeholder
  for (const Source& source : table) {
    const std::string variable(source.hostSetting);
    const std::optional<std::string> value = env(variable);
    if (!value) {
      missing += (missing.empty() ? "" : ", ") + variable;
      continue;
    }
    if (value->empty()) return fail(variable + ": must not be empty");
    Result<HostPort> host = parseHostPort(*value, 80);
    if (!host) return fail(variable + ": not a host[:port]: " + *value);
    // Tests the parsed host, not the raw value, so that "x.invalid:8080" is caught despite its
    // port.
    if (placeholder(host->host)) {
      missing += (missing.empty() ? "" : ", ") + variable;
      continue;
    }
    // Stores the text as it was set; the default port 80 serves only the check above and is not
    // added.
    settings.sourceHosts[std::string(source.label)] = *value;
  }
  // All of them in one line: an operator fixes the settings file once.
  if (!missing.empty())
    return fail(missing + ": not set, or still a placeholder (*.invalid): set each to its source's host[:port]");
  return {};
}

}  // namespace collector

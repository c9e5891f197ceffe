/*
 * Runs a simulated set of draw games and serves them over local HTTP, as the companion and as five
 * public sources. start() checks the options, builds one schedule per game and then opens the
 * servers; from then on each request goes through answer(), which finds the endpoint, looks for an
 * active fault and otherwise has the page built. Schedules, recorded notices and faults are shared
 * between the server threads and the controlling caller under mu_. Games move forward when
 * something asks about them, by advancing a schedule to the current time of the configured clock.
 */
#include "sandbox.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "collect/models.h"
#include "pages.h"
#include "sources/source_table.h"

namespace collector::sandbox {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kStatusPath = "/apiMyself/";
constexpr std::string_view kNoticePath = "/dataInNotice/";
constexpr size_t kPortalEntries = 5;
constexpr int64_t kDefaultStatsRows = 30;
constexpr int64_t kMostStatsRows = 100;

// The collector's row of a source: its host setting and the path it asks.
const Source& sourceRow(std::string_view label) {
  // Gives a reference into the source table itself. A label missing from it ends the process, so
  // renaming a row there means changing the labels here too.
  for (const Source& source : sourceTable()) {
    if (source.label == label) return source;
  }
  std::abort();  // every role below names a row of the table
}

// On failure value keeps what it held before, so a caller must look at the result or set a default
// first.
bool parseDecimal(std::string_view text, int64_t& value) {
  const std::optional<int64_t> parsed = parseInt64(text);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

// The value of `key` in an undecoded query; "" when absent. The values the
// sandbox reads are plain digits and letters, so nothing is decoded.
std::string queryValue(std::string_view query, std::string_view key) {
  // Takes one pair per round and stops at the first match, so a repeated key gives its first
  // value. In "op=jb3&num=30" the key num is found in the second round. A key without "=" gives
  // "", the same as an absent one.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

bool acceptsGzip(const HttpRequest& request) {
  std::optional<std::string> accepted = request.header("Accept-Encoding");
  return accepted && accepted->find("gzip") != std::string::npos;
}

// "30" for 30000 ms, "3.5" for 3500 ms.
std::string secondsText(std::chrono::milliseconds span) {
  std::string text = std::to_string(span.count() / 1000);
  if (const int64_t rest = span.count() % 1000; rest != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 3050 ms leaves 50, which becomes 1050,
    // then "050", then "05", for "3.05". The loop below ends because a rest other than zero has a
    // digit other than zero.
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

Page textPage(int status, std::string text) {
  return Page{.status = status, .contentType = "text/plain; charset=utf-8", .body = std::move(text)};
}

}  // namespace

// Fills the defaults once, so later code can call the clock without testing it. A seed of 0 means
// one taken from the time of day, so such runs differ; give another value to repeat a run.
Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (options_.seed == 0) {
    options_.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
}

Sandbox::~Sandbox() {
  // The servers' threads call into the schedules: stop them first.
  servers_.clear();
}

// The order matters: the options are checked before anything is built, and the schedules exist
// before the first server opens, since a request may arrive as soon as a port listens.
Status Sandbox::start() {
  if (options_.shortestInterval.count() <= 0 || options_.longestInterval < options_.shortestInterval) {
    return fail("the draw interval must be a positive range, shortest first");
  }
  if (options_.publicationDelay.count() < 0) return fail("the publication delay must not be negative");
  if (options_.holdUntilNoticed.count() < 0) return fail("the hold bound must not be negative");
  if (options_.pendingUntilNoticed.count() < 0) return fail("the pending bound must not be negative");
  if (options_.currentOnlyShortestInterval.count() < 0 ||
      options_.currentOnlyLongestInterval < options_.currentOnlyShortestInterval) {
    return fail("the draw interval of the current-only games must be a range, shortest first");
  }
  // The pages fall back to UTF-8 text when a conversion fails, so a system without the converter
  // has to be noticed here, where it can still stop the start.
  if (Result<std::string> probe = utf8ToGbk("开奖"); !probe) return fail(probe.error().message);
  if (Status ports = checkPorts(options_); !ports) return ports;

  // The steady and the wall time are read once, next to each other, so all games start from the
  // same pair of instants.
  const SteadyTime now = options_.clock();
  const WallTime wallNow = std::chrono::system_clock::now();
  {
    MutexLock lock(mu_);
    for (int64_t type : kGameTypes) {
      ScheduleTiming timing{options_.shortestInterval, options_.longestInterval, options_.holdUntilNoticed};
      const bool currentOnly = std::find(options_.currentOnlyGames.begin(), options_.currentOnlyGames.end(), type) !=
                               options_.currentOnlyGames.end();
      // A shortest interval of zero means that no separate range was set, and the current-only
      // games then keep the common one.
      if (currentOnly && options_.currentOnlyShortestInterval.count() > 0) {
        timing.shortestInterval = options_.currentOnlyShortestInterval;
        timing.longestInterval = options_.currentOnlyLongestInterval;
      }
      // The first type is the map key, the second the schedule's own argument. Mixing the type
      // into the seed gives each game a different one: seed 5 makes 156 for game 1 and 159 for
      // game 4.
      Schedule& game =
          schedules_.try_emplace(type, type, now, wallNow, timing, options_.seed * 31 + static_cast<uint64_t>(type))
              .first->second;
      // The companion heard of the draws before the start.
      if (options_.pendingUntilNoticed.count() > 0) {
        // The newest draw is left out, so it starts without a notice. Writing i + 1 < size instead
        // of i < size - 1 also holds for an empty list, where the subtraction would wrap around.
        for (size_t i = 0; i + 1 < game.draws().size(); ++i) game.notice(game.draws()[i].issue, now);
      }
    }
  }

  // Roles are single bits, so one server can carry several of them and each is tested with a mask.
  const unsigned everyRole = kCompanion | kCqsscOfficial | kCqsscPortal | kTjsscStats | kXzsscOfficial | kPk10Official;
  std::vector<unsigned> layout;
  if (options_.onePort) {
    layout = {everyRole};
  } else {
    layout = {kCompanion, kCqsscOfficial, kCqsscPortal, kTjsscStats, kXzsscOfficial, kPk10Official};
  }
  for (unsigned roles : layout) {
    auto server = std::make_unique<HttpServer>();
    // The handler keeps a pointer to this object and runs on the server's threads, which is why
    // the object must outlive its servers. The roles are copied, so each server answers for its
    // own set.
    server->setHandler([this, roles](const HttpRequest& request) { return answer(roles, request); });
    // The combined server takes the companion's port and label; otherwise the set holds one bit
    // and is itself the role.
    const Role role = roles == everyRole ? kCompanion : static_cast<Role>(roles);
    int port = options_.companionPort;
    if (role != kCompanion) {
      const auto given = options_.sourcePorts.find(labelOf(role));
      port = given == options_.sourcePorts.end() ? 0 : given->second;
    }
    if (Status started = server->start(port); !started) {
      // With port 0 the caller named no port, so there is none worth adding to the message.
      if (port == 0) return started;
      return fail("port " + std::to_string(port) + " (" + std::string(labelOf(role)) + "): " + started.error().message);
    }
    servers_.emplace_back(roles, std::move(server));
  }
  return {};
}

// The sources are matched to kSourceLabels by position, so that array must keep the order used
// here.
std::string_view Sandbox::labelOf(Role role) {
  switch (role) {
    case kCompanion:
      return "companion";
    case kCqsscOfficial:
      return kSourceLabels[0];
    case kCqsscPortal:
      return kSourceLabels[1];
    case kTjsscStats:
      return kSourceLabels[2];
    case kXzsscOfficial:
      return kSourceLabels[3];
    case kPk10Official:
      return kSourceLabels[4];
  }
  return "";
}

Status Sandbox::checkPorts(const SandboxOptions& options) {
  std::map<int, std::string> taken;  // port -> role
  auto take = [&taken](int port, std::string_view role) -> Status {
    if (port < 0 || port > 65535) return fail(std::string(role) + " port " + std::to_string(port) + " is out of range");
    // Zero stands for no fixed port, so several roles may have it without a clash.
    if (port == 0) return {};
    // try_emplace leaves an existing entry alone, so on a clash the entry still names the role
    // that came first. If the companion and cqssc_portal both ask for 8080, the message names the
    // companion, then cqssc_portal.
    if (auto [at, fresh] = taken.try_emplace(port, role); !fresh)
      return fail("port " + std::to_string(port) + " is given to both " + at->second + " and " + std::string(role));
    return {};
  };
  if (Status companion = take(options.companionPort, "companion"); !companion) return companion;
  for (const auto& [label, port] : options.sourcePorts) {
    if (std::find(std::begin(kSourceLabels), std::end(kSourceLabels), label) == std::end(kSourceLabels))
      return fail("no source is called " + label);
    // With one port, an entry for a source is refused whatever its value, even 0.
    if (options.onePort) return fail("with one port, the sources listen on the companion's port: no port for " + label);
    if (Status source = take(port, label); !source) return source;
  }
  return {};
}

// Asks the running server for its port, so it also works where none was fixed. The mask makes a
// combined server match every role it carries. Before start() the result is empty.
std::string Sandbox::hostOf(Role role) const {
  for (const auto& [roles, server] : servers_) {
    if (roles & role) return std::string(kLoopback) + ":" + std::to_string(server->port());
  }
  return "";
}

// Call this after start(), when the ports are known. The two companion settings are full URLs with
// scheme and path; the source settings are just host and port.
std::vector<std::pair<std::string, std::string>> Sandbox::collectorSettings() const {
  std::string companion = "http://";
  companion += hostOf(kCompanion);
  return {
      {"COLLECTOR_STATUS_URL", std::string(companion).append(kStatusPath)},
      {"COLLECTOR_NOTICE_URL", std::string(companion).append(kNoticePath)},
      {std::string(sourceRow("cqssc_official").hostSetting), hostOf(kCqsscOfficial)},
      {std::string(sourceRow("cqssc_portal").hostSetting), hostOf(kCqsscPortal)},
      {std::string(sourceRow("tjssc_stats").hostSetting), hostOf(kTjsscStats)},
      {std::string(sourceRow("xzssc_official").hostSetting), hostOf(kXzsscOfficial)},
      {std::string(sourceRow("pk10_official").hostSetting), hostOf(kPk10Official)},
  };
}

std::vector<std::string> Sandbox::banner() const {
  std::vector<std::string> lines;
  if (options_.onePort) {
    lines.push_back("draw-sandbox: companion and the five sources on " + hostOf(kCompanion));
  } else {
    lines.push_back("draw-sandbox: companion on " + hostOf(kCompanion) + " (/apiMyself/, /dataInNotice/)");
    lines.push_back("draw-sandbox: sources cqssc_official " + hostOf(kCqsscOfficial) + ", cqssc_portal " +
                    hostOf(kCqsscPortal) + ", tjssc_stats " + hostOf(kTjsscStats) + ", xzssc_official " +
                    hostOf(kXzsscOfficial) + ", pk10_official " + hostOf(kPk10Official));
  }
  std::string every = secondsText(options_.shortestInterval);
  if (options_.longestInterval != options_.shortestInterval) {
    every += '-';
    every += secondsText(options_.longestInterval);
  }
  lines.push_back("draw-sandbox: games 1, 4, 7 and 9 draw every " + every + " s; the sources show a draw " +
                  secondsText(options_.publicationDelay) + " s after it");
  // This line describes the pending mode and appears when a pending bound is set without a hold
  // bound.
  if (options_.pendingUntilNoticed.count() > 0 && options_.holdUntilNoticed.count() == 0) {
    lines.push_back("draw-sandbox: the companion reports each draw pending until its notice arrives, at most " +
                    secondsText(options_.pendingUntilNoticed) + " s");
  }
  return lines;
}

// Brings the game up to the present first, then returns copies, so the caller may use them after
// the lock is gone. An unknown game gives an empty list.
std::vector<Draw> Sandbox::draws(int64_t type) {
  MutexLock lock(mu_);
  Schedule* game = schedule(type);
  if (game == nullptr) return {};
  game->advanceTo(options_.clock());
  return {game->draws().begin(), game->draws().end()};
}

std::vector<RecordedNotice> Sandbox::notices() const {
  MutexLock lock(mu_);
  return notices_;
}

void Sandbox::forgetRequests() {
  for (auto& [roles, server] : servers_) server->clearRequests();
}

void Sandbox::freeze() {
  MutexLock lock(mu_);
  // Draws that are due by now still come: a request arriving now would
  // have seen them.
  const SteadyTime now = options_.clock();
  for (auto& [type, game] : schedules_) {
    game.advanceTo(now);
    game.freeze();
  }
}

// Without a pending bound the schedule's own list is the answer. With one, a draw counts as
// skipped once its bound has run out with no notice: drawn at second 100 with a bound of 20 s, it
// is listed from second 120 on. The game is not advanced here, so draws that have come due since
// the last advance are not looked at.
std::vector<int64_t> Sandbox::skippedDraws(int64_t type) const {
  MutexLock lock(mu_);
  auto found = schedules_.find(type);
  if (found == schedules_.end()) return {};
  if (options_.pendingUntilNoticed.count() <= 0) return found->second.skipped();
  std::vector<int64_t> skipped;
  const SteadyTime now = options_.clock();
  for (const Draw& draw : found->second.draws()) {
    if (!draw.noticed && draw.drawnAt + options_.pendingUntilNoticed <= now) skipped.push_back(draw.issue);
  }
  return skipped;
}

// In pending mode this is the oldest draw still waiting for its notice within the bound; with 41
// noticed and 42 and 43 waiting, it is 42. Otherwise it is the newest draw, so the list must not
// be empty. The result refers into the schedule, so the caller has to hold mu_ while using it.
const Draw& Sandbox::reported(const Schedule& game, SteadyTime now) const {
  if (options_.pendingUntilNoticed.count() > 0) {
    for (const Draw& draw : game.draws()) {
      // This is the exact opposite of the time test in skippedDraws(), so an unnoticed draw is
      // either pending or skipped at a given instant, not both.
      if (!draw.noticed && draw.drawnAt + options_.pendingUntilNoticed > now) return draw;
    }
  }
  return game.draws().back();
}

// Stores the end as an instant on the configured clock, so a fault runs out by itself. A second
// call replaces the first, even if the first had longer to run.
void Sandbox::setNoticeFault(Fault fault, std::chrono::milliseconds span) {
  MutexLock lock(mu_);
  noticeFault_ = fault;
  noticeFaultUntil_ = options_.clock() + span;
}

// Each source has its own end time, so several can hang at once. The label is not checked; one
// that matches no source has no effect.
void Sandbox::setSourceHang(std::string_view label, std::chrono::milliseconds span) {
  MutexLock lock(mu_);
  sourceHangUntil_[std::string(label)] = options_.clock() + span;
}

void Sandbox::setSourceMisstatement(std::string_view label, Misstatement how, std::chrono::milliseconds span) {
  MutexLock lock(mu_);
  misstatements_[std::string(label)] = {how, options_.clock() + span};
}

void Sandbox::clearFaults() {
  MutexLock lock(mu_);
  noticeFault_ = Fault::kNone;
  noticeFaultUntil_ = SteadyTime{};
  sourceHangUntil_.clear();
  misstatements_.clear();
}

// Changes a finished page in place, with mu_ held by the caller. Only the first place where the
// marker stands is altered, which is the newest row of the official list or the first entry of the
// portal reply; the others stay true. If no misstatement is active or the marker is not there, the
// page is left as it is.
void Sandbox::misstate(std::string_view label, Page& page, std::string_view before, SteadyTime now) const {
  const auto found = misstatements_.find(label);
  if (found == misstatements_.end() || now >= found->second.second) return;
  const size_t at = page.body.find(before);
  if (at == std::string::npos) return;
  // Game 1's numbers as both sites write them: five digits, commas between.
  const size_t from = at + before.size();
  const size_t length = std::string_view("0,0,0,0,0").size();
  // Without this test a body that ends early would be replaced over fewer characters than were
  // meant.
  if (page.body.size() < from + length) return;
  std::string numbers = page.body.substr(from, length);
  // Each digit goes up by one and 9 turns to 0, so 1,5,9,0,7 becomes 2,6,0,1,8: a well-formed
  // result that is wrong in every place.
  if (found->second.first == Misstatement::kWrongDigits) {
    for (char& c : numbers)
      if (c >= '0' && c <= '9') c = c == '9' ? '0' : static_cast<char>(c + 1);
  } else if (found->second.first == Misstatement::kPlaceholder) {
    // The portal gets a dash for each digit; the other page loses its last digit to a comma, so
    // 1,5,9,0,7 becomes 1,5,9,0,,. Both forms keep the length of nine characters.
    numbers = label == "cqssc_portal" ? "-,-,-,-,-" : numbers.substr(0, length - 1) + ",";
  }
  page.body.replace(from, length, numbers);
}

// Companion paths are matched by their start, because the game and draw numbers follow in the
// path; source paths must match whole, as their arguments are in the query. A path whose role this
// server lacks counts as unknown.
Sandbox::Endpoint Sandbox::endpointOf(unsigned roles, const HttpRequest& request) {
  const std::string& path = request.path;
  if ((roles & kCompanion) && path.starts_with(kStatusPath)) return Endpoint::kStatus;
  if ((roles & kCompanion) && path.starts_with(kNoticePath)) return Endpoint::kNotice;
  if ((roles & kCqsscOfficial) && path == sourceRow("cqssc_official").path) return Endpoint::kCqsscOfficial;
  if ((roles & kCqsscPortal) && path == sourceRow("cqssc_portal").path) return Endpoint::kCqsscPortal;
  if ((roles & kXzsscOfficial) && path == sourceRow("xzssc_official").path) return Endpoint::kXzsscOfficial;
  if (path == sourceRow("tjssc_stats").path || path == sourceRow("pk10_official").path) {
    // Both sites ask for "/"; on one port the statistics page is the one
    // asked with op=jb3.
    const bool stats = (roles & kTjsscStats) && (!(roles & kPk10Official) || queryValue(request.query, "op") == "jb3");
    // A server with the statistics role but not the PK10 one needs no op value to get here.
    if (stats) return Endpoint::kTjsscStats;
    if (roles & kPk10Official) return Endpoint::kPk10Official;
  }
  return Endpoint::kNone;
}

// Sources can only hang here; false numbers are put in later by misstate(). The status endpoint
// has no fault of its own. A fault ends at its end instant, since the test is now < end.
Fault Sandbox::faultFor(Endpoint endpoint, SteadyTime now) const {
  std::string_view label;
  switch (endpoint) {
    case Endpoint::kNotice:
      return now < noticeFaultUntil_ ? noticeFault_ : Fault::kNone;
    case Endpoint::kCqsscOfficial:
      label = "cqssc_official";
      break;
    case Endpoint::kCqsscPortal:
      label = "cqssc_portal";
      break;
    case Endpoint::kTjsscStats:
      label = "tjssc_stats";
      break;
    case Endpoint::kXzsscOfficial:
      label = "xzssc_official";
      break;
    case Endpoint::kPk10Official:
      label = "pk10_official";
      break;
    case Endpoint::kNone:
    case Endpoint::kStatus:
      return Fault::kNone;
  }
  const auto hang = sourceHangUntil_.find(label);
  return hang != sourceHangUntil_.end() && now < hang->second ? Fault::kHang : Fault::kNone;
}

Page Sandbox::reply(Endpoint endpoint, const HttpRequest& request, SteadyTime now) {
  switch (endpoint) {
    case Endpoint::kStatus:
      // What follows the prefix is the game number: /apiMyself/4 passes on "4".
      return status(request.path.substr(kStatusPath.size()), now);
    case Endpoint::kNotice:
      return notice(request.path.substr(kNoticePath.size()), now, Fault::kNone);
    case Endpoint::kCqsscOfficial:
      return cqsscOfficial(now);
    case Endpoint::kCqsscPortal:
      return cqsscPortal(request.query, now);
    case Endpoint::kTjsscStats:
      return tjsscStats(request.query, now);
    case Endpoint::kXzsscOfficial:
      return xzsscOfficial(request.query, now);
    case Endpoint::kPk10Official:
      return pk10Official(now);
    case Endpoint::kNone:
      break;
  }
  return notFoundPage();
}

// The fault and the page are settled under one lock and with one reading of the clock, so they
// belong to the same moment. The page owns its text, so headers and compression can be done after
// the lock is released, without holding up other requests.
HttpResponse Sandbox::answer(unsigned roles, const HttpRequest& request) {
  const Endpoint endpoint = endpointOf(roles, request);
  Page page;
  Fault fault = Fault::kNone;
  {
    MutexLock lock(mu_);
    const SteadyTime now = options_.clock();
    fault = faultFor(endpoint, now);
    if (fault == Fault::kNone) {
      page = reply(endpoint, request, now);
    } else if (endpoint == Endpoint::kNotice) {
      // A refused notice is still recorded, so a test can see that it was sent; the page this
      // returns is dropped in favour of the fault's reply.
      notice(request.path.substr(kNoticePath.size()), now, fault);
    }
  }
  switch (fault) {
    case Fault::kNone:
      break;
    case Fault::kDrop:
      return HttpResponse{.dropConnection = true};
    case Fault::kUnavailable:
      return HttpResponse{
          .status = 503, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = "unavailable"};
    case Fault::kHang:
      // The wait is handed to the server as a delay instead of being slept here, and the
      // connection is dropped after it without an answer.
      return HttpResponse{.delay = options_.hangFor, .dropConnection = true};
    case Fault::kTooMany:
      return HttpResponse{.status = 429,
                          .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}},
                          .body = "too many requests"};
    case Fault::kUnauthorized:
      return HttpResponse{.status = 401,
                          .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"WWW-Authenticate", "Bearer"}},
                          .body = "unauthorized"};
  }
  HttpResponse response{.status = page.status};
  response.headers.emplace_back("Content-Type", page.contentType);
  if (page.gzip && acceptsGzip(request)) {
    response.headers.emplace_back("Content-Encoding", "gzip");
    response.headers.emplace_back("Vary", "Accept-Encoding");
    response.body = testing::gzipBytes(page.body);
  } else {
    response.body = std::move(page.body);
  }
  return response;
}

Schedule* Sandbox::schedule(int64_t type) {
  auto found = schedules_.find(type);
  return found == schedules_.end() ? nullptr : &found->second;
}

// Gives the draws old enough to be shown, newest first, after advancing the game. The pointers
// lead into the schedule's own list, so build the page before mu_ is released or the game is
// advanced again. An unknown game gives an empty list.
std::vector<const Draw*> Sandbox::published(int64_t type, SteadyTime now) {
  std::vector<const Draw*> shown;
  Schedule* game = schedule(type);
  if (game == nullptr) return shown;
  game->advanceTo(now);
  for (auto draw = game->draws().rbegin(); draw != game->draws().rend(); ++draw) {
    if (draw->drawnAt + options_.publicationDelay <= now) shown.push_back(&*draw);
  }
  return shown;
}

Page Sandbox::status(const std::string& gameId, SteadyTime now) {
  int64_t type = 0;
  Schedule* game = parseDecimal(gameId, type) ? schedule(type) : nullptr;
  // Text that is not a number and a number without a game end here alike.
  if (game == nullptr) return notFoundPage();
  game->advanceTo(now);
  // Rounded up, so 12.3 seconds left are told as 13 and 0 is not reported while time remains. If
  // the draw time has already passed, the negative rest becomes 0 below.
  const auto left = std::chrono::ceil<std::chrono::seconds>(game->nextDrawAt() - now);
  Page page{.contentType = "application/json; charset=utf-8", .body = ""};
  page.body = statusReply(type, reported(*game, now), game->nextIssue(), std::max<int64_t>(left.count(), 0));
  return page;
}

// Expects type and draw number parted by a slash, as in 4/250615042. Anything else gets a 404 and
// leaves no record, while a well-formed notice is recorded even if its game or draw is unknown.
Page Sandbox::notice(const std::string& rest, SteadyTime now, Fault fault) {
  const size_t slash = rest.find('/');
  RecordedNotice heard;
  if (slash == std::string::npos || !parseDecimal(std::string_view(rest).substr(0, slash), heard.type) ||
      !parseDecimal(std::string_view(rest).substr(slash + 1), heard.issue)) {
    return notFoundPage();
  }
  heard.refused = fault != Fault::kNone;
  if (Schedule* game = schedule(heard.type)) {
    if (heard.refused) {
      // Only looks the draw up. Calling the schedule's notice() here would mark the draw as heard
      // of, although the sender was refused.
      heard.known = std::any_of(game->draws().begin(), game->draws().end(),
                                [&](const Draw& draw) { return draw.issue == heard.issue; });
    } else {
      heard.known = game->notice(heard.issue, now);
    }
  }
  notices_.push_back(heard);
  return heard.known ? textPage(200, "ok") : textPage(404, "unknown draw");
}

Page Sandbox::cqsscOfficial(SteadyTime now) {
  Page page = cqsscOfficialPage(published(1, now));
  misstate("cqssc_official", page, "openli2\">", now);
  return page;
}

Page Sandbox::cqsscPortal(const std::string& query, SteadyTime now) {
  const std::vector<const Draw*> shown = published(1, now);
  const std::string asked = queryValue(query, "period");
  // The asked draw first when it is out; otherwise the latest ones.
  auto first =
      std::find_if(shown.begin(), shown.end(), [&](const Draw* draw) { return std::to_string(draw->issue) == asked; });
  // With no published draws, begin and end are the same, and the reply carries an empty list.
  if (first == shown.end()) first = shown.begin();
  // Compares what is left before moving on, so the iterator does not pass the end. With eight
  // draws shown, an asked draw at index 1 gives five entries, one at index 5 gives the last three.
  const auto last = shown.end() - first > static_cast<ptrdiff_t>(kPortalEntries) ? first + kPortalEntries : shown.end();
  Page page = cqsscPortalReply({first, last});
  misstate("cqssc_portal", page, "\"winningNumber\":\"", now);
  return page;
}

Page Sandbox::tjsscStats(const std::string& query, SteadyTime now) {
  std::vector<const Draw*> shown = published(4, now);
  int64_t rows = kDefaultStatsRows;
  if (!parseDecimal(queryValue(query, "num"), rows)) rows = kDefaultStatsRows;
  // The query decides the size within bounds: 0 becomes 1 and 500 becomes 100.
  rows = std::clamp<int64_t>(rows, 1, kMostStatsRows);
  // The cut must come before the reversal: the list is still newest first here, so resizing drops
  // the oldest rows.
  if (shown.size() > static_cast<size_t>(rows)) shown.resize(static_cast<size_t>(rows));
  std::reverse(shown.begin(), shown.end());
  return tjsscStatsPage(shown);
}

Page Sandbox::xzsscOfficial(const std::string& query, SteadyTime now) {
  const std::string asked = queryValue(query, "lotteryIssue");
  for (const Draw* draw : published(7, now)) {
    // Compares the site's form of each draw number with the asked text, so the short form never
    // has to be turned back into a number. A draw not yet published gets the same page as one that
    // does not exist.
    if (xzsscLotteryIssue(draw->issue) == asked) return xzsscDetailPage(draw, asked);
  }
  return xzsscDetailPage(nullptr, asked);
}

Page Sandbox::pk10Official(SteadyTime now) {
  const std::vector<const Draw*> shown = published(9, now);
  // The front is the newest published draw; until one is out there is nothing to show, and the
  // page is a 404.
  return shown.empty() ? notFoundPage() : pk10HomePage(*shown.front());
}

}  // namespace collector::sandbox

// The local stand-in for the collector's peers: the companion service
// (status and notice endpoints) and the five public result sources, all on
// loopback, driven by one draw schedule per game (1, 4, 7, 9).
//
// The companion reports each game's last draw, with an empty last_open
// until the collector's notice for that draw has arrived. The sources show
// a draw only once its publication delay has passed, so the collector's
// first look after a draw may still find the previous one, as with the
// real sites. Draws happen when a request arrives after their time (no
// thread ticks): every reply reflects the schedule at that moment.
//
// Either one HTTP server per role (the companion and each source on a port
// of its own, like the real hosts) or one server for all of them. With one
// port, "/" is the Tianjin stats page when the query has op=jb3 and the
// PK10 home page otherwise.
//
// Typical use:
//   Sandbox sandbox(SandboxOptions{});
//   if (Status started = sandbox.start(); !started) ...
//   for (auto& [name, value] : sandbox.collectorSettings()) setenv(...);
//
// For tests of the collector under trouble, the sandbox can hold each
// game's next draw until the last one is noticed (holdUntilNoticed), be
// frozen so that no draw comes any more, and misbehave on purpose for a
// span of time: the notice endpoint dropping the connection, answering
// 503, 429 or 401 or hanging, a source hanging, and one of game 1's
// sources showing its newest draw with wrong digits or a text that is no
// result. Draws may also come on their own clock while the companion keeps
// the oldest unnoticed one pending (pendingUntilNoticed), as the real
// companion does. A notice the endpoint did not take
// is recorded as refused and does not count as the draw's notice.
//
// Thread safety: start() and the destructor belong to the owning thread;
// the other methods may be called from any thread while it runs. Requests
// are answered on the servers' connection threads under one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pages.h"
#include "schedule.h"
#include "testkit/http_server.h"

namespace collector::sandbox {

struct SandboxOptions {
  // A new draw of each game after a pause drawn from this range.
  std::chrono::milliseconds shortestInterval{30000};
  std::chrono::milliseconds longestInterval{60000};
  // How long after a draw the sources show it.
  std::chrono::milliseconds publicationDelay{4000};
  bool onePort = false;
  uint64_t seed = 0;  // 0: from the clock
  // The schedule's clock; tests may step it by hand.
  std::function<SteadyTime()> clock;
  // When positive, a game's next draw waits until the collector's notice
  // of its last draw has arrived, or until this long after that draw; the
  // draws let go by unnoticed are counted (skippedDraws). 0: draws come on
  // time, noticed or not.
  std::chrono::milliseconds holdUntilNoticed{0};
  // When positive (and holdUntilNoticed is 0), draws come on their own
  // clock, noticed or not, and the companion keeps reporting a game's
  // oldest draw that has no notice yet as its last draw, pending, until the
  // notice arrives or this long after the draw; the draws given up so are
  // counted (skippedDraws). 0: the companion reports the last draw.
  std::chrono::milliseconds pendingUntilNoticed{0};
  // When positive, the games of currentOnlyGames draw after pauses from
  // this range instead: the sources a collector relies on for them show
  // just the current draw (games 4 and 9 have no other; game 1's official
  // list is read at its top), so a slower pace leaves a collector time to
  // see each draw through a fault.
  std::chrono::milliseconds currentOnlyShortestInterval{0};
  std::chrono::milliseconds currentOnlyLongestInterval{0};
  std::vector<int64_t> currentOnlyGames{4, 9};
  // How long a hanging endpoint keeps a request before it drops the
  // connection without a reply.
  std::chrono::milliseconds hangFor{10000};
  // The loopback ports to listen on; 0 lets the kernel pick a free one. The
  // companion's (with onePort, the one port of every role), and each
  // source's by the label of its row in the source table (cqssc_official,
  // cqssc_portal, tjssc_stats, xzssc_official, pk10_official). The ports
  // given must differ; onePort takes no source port.
  int companionPort = 0;
  std::map<std::string, int, std::less<>> sourcePorts{};
};

// The labels of the five sources, in the order of the banner.
inline constexpr std::string_view kSourceLabels[] = {"cqssc_official", "cqssc_portal", "tjssc_stats", "xzssc_official",
                                                     "pk10_official"};

// One call of the notice endpoint.
struct RecordedNotice {
  int64_t type = 0;
  int64_t issue = 0;
  bool known = false;    // the draw is one the sandbox has drawn
  bool refused = false;  // a fault answered it: the companion did not take it
};

// How an endpoint misbehaves on purpose.
enum class Fault {
  kNone,
  kDrop,         // closes the connection without a reply
  kUnavailable,  // answers 503
  kHang,         // keeps the request for hangFor, then closes without a reply
  kTooMany,      // answers 429
  kUnauthorized  // answers 401
};

// How one of game 1's sources misstates its newest draw on purpose.
enum class Misstatement {
  kNone,
  kWrongDigits,  // every digit one higher (9 becomes 0), separators as they were
  kPlaceholder,  // the portal's "-,-,-,-,-"; the operator's list with its last digit dropped
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Whether the port options hold together (start() checks them too): in
  // range, known labels, no port twice, none for a source with onePort.
  static Status checkPorts(const SandboxOptions& options);

  // Starts the schedules and the servers on loopback, each on its port of
  // the options or on a free one. Fails on bad options (the message says
  // which) and on a port that cannot be listened on (it names the port and
  // the role).
  Status start();

  // The collector's settings that point it at this sandbox, as
  // (variable, value): COLLECTOR_STATUS_URL, COLLECTOR_NOTICE_URL and the
  // five COLLECTOR_SOURCE_* host:port values.
  std::vector<std::pair<std::string, std::string>> collectorSettings() const;
  // What runs where, in a few lines.
  std::vector<std::string> banner() const;

  // The draws of a game up to now, oldest first (the last 200 at most).
  std::vector<Draw> draws(int64_t type);
  // The notices received, in order.
  std::vector<RecordedNotice> notices() const;
  // Forgets the request logs of the servers, which otherwise grow with
  // every request; the sandbox itself never reads them.
  void forgetRequests();

  // From now on no game draws again; sources and the companion go on
  // answering about the draws made.
  void freeze();
  // The draws of a game that the hold bound (or the pending bound) let go
  // by before their notice arrived, oldest first; always empty without
  // holdUntilNoticed or pendingUntilNoticed.
  std::vector<int64_t> skippedDraws(int64_t type) const;

  // For `span` from now, the notice endpoint misbehaves as `fault`
  // (kNone ends a fault at once).
  void setNoticeFault(Fault fault, std::chrono::milliseconds span);
  // For `span` from now, the source `label` (a row of the source table)
  // hangs: every request is kept for hangFor, then dropped.
  void setSourceHang(std::string_view label, std::chrono::milliseconds span);
  // For `span` from now, game 1's source `label` (cqssc_portal or
  // cqssc_official) shows the first draw of its page misstated as `how`.
  void setSourceMisstatement(std::string_view label, Misstatement how, std::chrono::milliseconds span);
  // Ends every fault at once. Requests already hanging still wait their
  // hangFor.
  void clearFaults();

 private:
  enum Role : unsigned {
    kCompanion = 1u << 0,
    kCqsscOfficial = 1u << 1,
    kCqsscPortal = 1u << 2,
    kTjsscStats = 1u << 3,
    kXzsscOfficial = 1u << 4,
    kPk10Official = 1u << 5,
  };

  // What a request asks for.
  enum class Endpoint {
    kNone,
    kStatus,
    kNotice,
    kCqsscOfficial,
    kCqsscPortal,
    kTjsscStats,
    kXzsscOfficial,
    kPk10Official
  };

  testing::HttpResponse answer(unsigned roles, const testing::HttpRequest& request);
  static Endpoint endpointOf(unsigned roles, const testing::HttpRequest& request);
  // The fault that applies to a request of `endpoint` now; under mu_.
  Fault faultFor(Endpoint endpoint, SteadyTime now) const REQUIRES(mu_);
  // The reply of `endpoint` when no fault applies; under mu_.
  Page reply(Endpoint endpoint, const testing::HttpRequest& request, SteadyTime now) REQUIRES(mu_);
  // The replies of each role, under mu_.
  Page status(const std::string& gameId, SteadyTime now) REQUIRES(mu_);
  // Records the notice; a notice met by `fault` is recorded as refused.
  Page notice(const std::string& rest, SteadyTime now, Fault fault) REQUIRES(mu_);
  // The misstatement of `label` at `now`, applied to the numbers that
  // follow the first `before` in `page`; under mu_.
  void misstate(std::string_view label, Page& page, std::string_view before, SteadyTime now) const REQUIRES(mu_);
  Page cqsscOfficial(SteadyTime now) REQUIRES(mu_);
  Page cqsscPortal(const std::string& query, SteadyTime now) REQUIRES(mu_);
  Page tjsscStats(const std::string& query, SteadyTime now) REQUIRES(mu_);
  Page xzsscOfficial(const std::string& query, SteadyTime now) REQUIRES(mu_);
  Page pk10Official(SteadyTime now) REQUIRES(mu_);

  Schedule* schedule(int64_t type) REQUIRES(mu_);
  // The draw the companion reports for `game` now; under mu_.
  const Draw& reported(const Schedule& game, SteadyTime now) const REQUIRES(mu_);
  // The game's published draws up to now, newest first.
  std::vector<const Draw*> published(int64_t type, SteadyTime now) REQUIRES(mu_);
  std::string hostOf(Role role) const;
  // The source label of a role; "companion" for the companion.
  static std::string_view labelOf(Role role);

  SandboxOptions options_;
  std::vector<std::pair<unsigned, std::unique_ptr<testing::HttpServer>>> servers_;

  mutable Mutex mu_;
  std::map<int64_t, Schedule> schedules_ GUARDED_BY(mu_);
  std::vector<RecordedNotice> notices_ GUARDED_BY(mu_);
  Fault noticeFault_ GUARDED_BY(mu_) = Fault::kNone;
  SteadyTime noticeFaultUntil_ GUARDED_BY(mu_){};
  std::map<std::string, SteadyTime, std::less<>> sourceHangUntil_ GUARDED_BY(mu_);  // by label
  // By label: how and until when.
  std::map<std::string, std::pair<Misstatement, SteadyTime>, std::less<>> misstatements_ GUARDED_BY(mu_);
};

}  // namespace collector::sandbox

// The pre-flight check (draw-collector-check): reads the daemon's settings
// with the daemon's own code and checks each peer and the state folder
// before a deployment goes live. It starts none of the daemon's tasks and
// changes nothing anywhere.
//
// Thread safety: a run belongs to one thread; it prints through the console
// (console.h).
//
// What each peer sees of it:
//   Redis        with Sentinel, each sentinel asked for the master and one
//                for its replicas; then, at the master, connects, PING,
//                SELECT 1; no key is read or written;
//   PostgreSQL   logs in, then only SELECTs on the catalogue and one count
//                of duplicate draws, in a read-only session;
//   companion    the status endpoint of each game, fetched and decoded;
//                no notice is sent;
//   sources      each source's page for the draw the companion names,
//                fetched and parsed; nothing is stored;
//   state folder a temporary file is created and removed; notices.log is
//                not opened.
//
// Each check prints one line as it ends, "OK", "WARN" or "FAIL", its name
// and the reason. A refused setting is a FAIL line of its own, and the
// peers whose settings are sound are still checked. Fetches make one
// attempt within a few seconds, so a whole run takes seconds, not the
// daemon's minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "clients/fetch.h"
#include "collect/settings.h"

namespace collector {

enum class Verdict { kOk, kWarn, kFail };

// The limit of connecting to a peer, and of each of its replies.
inline constexpr std::chrono::milliseconds kCheckPeerTimeout{3000};

// The lines of one run, and whether any of them failed.
class CheckReport {
 public:
  // Prints "<OK|WARN|FAIL> <check>: <reason>" at once.
  void add(Verdict verdict, std::string_view check, std::string_view reason);
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// The limits of the check's fetches: one attempt, a few seconds.
FetchLimits checkFetchLimits();

// With Sentinel, the sentinels first (redis sentinel <addr>, redis master,
// redis replicas), then the checks below at the master they name.
void checkRedis(const Settings& settings, CheckReport& report);     // check_redis.cpp
void checkDatabase(const Settings& settings, CheckReport& report);  // check_db.cpp
// Returns the draw number the companion names for each game it answered
// for, by game type.
std::map<int64_t, std::string> checkCompanion(const Settings& settings, const FetchLimits& limits, CheckReport& report);
void checkSources(const Settings& settings, const FetchLimits& limits, const std::map<int64_t, std::string>& draws,
                  CheckReport& report);
void checkStateFolder(const Settings& settings, CheckReport& report);

// Every setting, as readSettings (init.h) reads them, also past a refused
// one (readEverySetting).
SettingsRead readCheckedSettings(const EnvLookup& env);

// A FAIL line for each refused setting and a WARN line for each variable
// of `unknown`, then every check in the order above but those of a peer
// whose settings are refused (one WARN line each says so); 0 when none
// failed, 1 when a check failed, 2 when a setting is refused.
int runChecks(const SettingsRead& read, const std::vector<UnknownSetting>& unknown);

}  // namespace collector

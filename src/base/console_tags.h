// The catalogue of console tags: the leading text of every line that
// operators grep, beside the syslog priority the line carries in the
// journal. Each unit that prints a line names its tag from here, so the
// priority is chosen where the line is written.
//
// Thread safety: constants.
// REQUIRES: the texts are the system's own and never change; a new tag
// gets a row here, in docs/troubleshooting.md's table (journal_test holds
// the two together) and in draw-collector(8).
//
// Information is normal work; a warning is a failure that is retried or
// covered (a queued notice, one source of several, a lock command retried);
// an error stops draws from being collected, stored or announced until
// someone acts.
#pragma once

#include <string_view>

#include "base/journal.h"

namespace collector {

struct ConsoleTag {
  std::string_view text;
  LinePriority priority;
};

namespace tag {

inline constexpr LinePriority kInfo = LinePriority::kInfo;
inline constexpr LinePriority kWarning = LinePriority::kWarning;
inline constexpr LinePriority kError = LinePriority::kError;

// Start-up. The PING line is Redis' own reply text ("PONG <nil>") or a
// space and the error; the notice state problem names the state file.
inline constexpr ConsoleTag kPingAnswered{"PONG", kInfo};
inline constexpr ConsoleTag kPingFailed{"", kError};
inline constexpr ConsoleTag kNoticeState{"done() state:", kError};

// The status query of one game.
inline constexpr ConsoleTag kStatusFetchFailed{"getCron()43:", kError};
inline constexpr ConsoleTag kStatusReadFailed{"getCron()50:", kError};
inline constexpr ConsoleTag kStatusDecodeFailed{"getCron()61:", kError};
inline constexpr ConsoleTag kNoSources{"checkIsGot():default", kWarning};

// The fetch of a source page (one source of several; the next period asks
// again), and what an adapter says of a page that holds no result.
inline constexpr ConsoleTag kPortalFetchFailed{"94:", kWarning};
inline constexpr ConsoleTag kOfficialFetchFailed{"95:", kWarning};
inline constexpr ConsoleTag kTjsscFetchFailed{"tjssc_stats 21:", kWarning};
inline constexpr ConsoleTag kPk10FetchFailed{"pk10_official 22:", kWarning};
inline constexpr ConsoleTag kOfficialNoMatch{"67 regexp规则错误，或数据错误！", kWarning};
inline constexpr ConsoleTag kPortalJsonError{"[json.exception", kWarning};
inline constexpr ConsoleTag kPortalJsonText{"json: ", kWarning};
// A source's redirect not followed: to the companion, inside the network,
// or to another scheme than http.
inline constexpr ConsoleTag kRedirectRefused{"redirect refused:", kWarning};

// Ingestion: the lock, the store.
inline constexpr ConsoleTag kLockFailed{"dataIn() client_lock ,false, ", kWarning};  // retried every 200 ms
inline constexpr ConsoleTag kLockHeld{"redisClient.HSetNX boo == false, ", kInfo};   // another collector holds it
inline constexpr ConsoleTag kLockGaveUp{"dataIn() client_lock gave up:", kError};
inline constexpr ConsoleTag kStoreFailed{"dataIn()96:", kError};
inline constexpr ConsoleTag kCommitFailed{"dataIn()103:", kError};
inline constexpr ConsoleTag kDatabaseError{"", kError};  // a database error printed alone
inline constexpr ConsoleTag kStored{"来源：", kInfo};

// The announcement. The success line starts with the console time.
inline constexpr ConsoleTag kAnnounced{" 成功入库：", kInfo};
inline constexpr ConsoleTag kNoticeFailed{"done() 22:", kWarning};  // queued, retried every second
inline constexpr ConsoleTag kRequeued{"done() requeue:", kWarning};
inline constexpr ConsoleTag kRetryTaskError{"loopDoneNotice:", kError};

// The check of a result before the store: a text that cannot be a result
// of its game (one source; the next period asks again), and game 1's
// sources held against each other. Two sources that differ need someone
// to look: the companion settles bets on the stored row.
inline constexpr ConsoleTag kResultRefused{"result refused:", kWarning};
inline constexpr ConsoleTag kResultsDiffer{"results differ:", kError};
inline constexpr ConsoleTag kResultUnconfirmed{"result unconfirmed:", kWarning};  // stored from one source

// The evidence of a stored draw (COLLECTOR_EVIDENCE=1) that could not be
// kept; the draw itself is stored.
inline constexpr ConsoleTag kEvidenceNotKept{"evidence not kept:", kWarning};

// Tasks.
inline constexpr ConsoleTag kTask{"task", kError};

// The console itself: lines its reader did not take in time (console.h).
inline constexpr ConsoleTag kLinesDropped{"console:", kWarning};

// The polling loop: no task has ended for far longer than any bounded step
// may take; the watchdog will end the process (poll_loop.h).
inline constexpr ConsoleTag kWatchdogWithheld{"watchdog:", kError};

// Every tag above, for the tests that hold the catalogue against the
// documentation. One a line, so that a new tag adds one line.
// clang-format off
inline constexpr ConsoleTag kAll[] = {
    kPingAnswered,
    kPingFailed,
    kNoticeState,
    kStatusFetchFailed,
    kStatusReadFailed,
    kStatusDecodeFailed,
    kNoSources,
    kPortalFetchFailed,
    kOfficialFetchFailed,
    kTjsscFetchFailed,
    kPk10FetchFailed,
    kOfficialNoMatch,
    kPortalJsonError,
    kPortalJsonText,
    kRedirectRefused,
    kLockFailed,
    kLockHeld,
    kLockGaveUp,
    kStoreFailed,
    kCommitFailed,
    kDatabaseError,
    kStored,
    kAnnounced,
    kNoticeFailed,
    kRequeued,
    kRetryTaskError,
    kResultRefused,
    kResultsDiffer,
    kResultUnconfirmed,
    kEvidenceNotKept,
    kTask,
    kLinesDropped,
    kWatchdogWithheld,
};
// clang-format on

}  // namespace tag
}  // namespace collector

// The durable part of the notice queue: a file in the state folder that
// lists every notice that is not yet known to be delivered, so that a
// restart, a crash or a SIGKILL loses none.
//
// The file, <state folder>/notices.log, is append-only between
// compactions. Each record is one line:
//
//   queued <type> <draw> <crc>        a notice is about to be sent
//   delivered <type> <draw> <crc>     it was delivered
//   intent <type> <draw> <crc>        the draw's insert is about to be
//                                     committed: until a queued or a
//                                     settled record follows, the outcome
//                                     is unknown
//   settled <type> <draw> <crc>       the outcome of that commit is known
//
// <crc> is the CRC-32 of the text before it, as eight lower-case hex
// digits. Files written before the intent and settled records existed
// hold only the first two kinds and read the same. A queued or an intent
// record is synced to disk (fdatasync) before what it announces; a
// delivered or a settled record is not, since losing it only sends that
// notice once more, or looks that draw up once more, after a crash. A
// record whose write fails is taken back (truncated); when even that
// fails, the next record starts with an empty line, so that the two never
// merge.
//
// Opening reads the file and keeps the undelivered notices in the order of
// their first record, and the draws still in doubt (an intent record that
// no queued, delivered or settled record of the same draw follows). A torn
// last record (the process died in the middle of a write) is dropped
// silently, and cut off the file; empty lines are skipped. A file that
// cannot be read fails the open: it is not damage, and starting over it
// would give up its notices. A sound file is not rewritten at opening
// unless the records that no longer count outnumber a bounded slack, so a
// full disk costs a start nothing. Damaged records (a bad checksum, a line
// that does not parse) are reported in `problem`, naming the file: the
// replacement is written and synced first, then the damaged file is kept
// as notices.log.damaged-<unix seconds>[-<n>], a name never reused, and
// every readable notice survives. A rewrite that fails at opening (a full
// disk) is reported in `problem` too, and the old file stays in place and
// in use. A running log rewrites itself once the records of delivered
// notices outnumber the slack. Rewrites go through a temporary file,
// fsync, rename and a checked sync of the folder; once a rewrite is
// renamed into place the old file is never written again.
//
// Errors keep the system's error number (Error::code), so that the caller
// can tell a full disk or an I/O error from a bad setting.
//
// Thread safety: a NoticeLog may be used by any number of threads at once;
// one mutex guards the file and the live set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"
#include "base/mutex.h"
#include "collect/notice_queue.h"

namespace collector {

class NoticeLog {
 public:
  struct Opened {
    std::unique_ptr<NoticeLog> log;
    std::vector<Notice> live;            // undelivered, oldest first
    std::vector<Notice> inDoubt;         // draws whose commit's outcome was never known
    std::optional<std::string> problem;  // damage found or a failed rewrite, naming the file
  };

  // Creates the folder when it is missing and reads the file, compacting
  // it when it is damaged or mostly dead. Fails when the folder cannot be
  // created or the file cannot be read or opened for appending; the file
  // is untouched then.
  static Result<Opened> open(const std::string& folder);

  ~NoticeLog();
  NoticeLog(const NoticeLog&) = delete;
  NoticeLog& operator=(const NoticeLog&) = delete;

  // Records that `notice` is about to be sent; durable on return.
  // Nothing is written when it is already recorded and undelivered.
  Status recordQueued(const Notice& notice);
  // Records that a recorded notice was delivered. The notice stops being
  // live even when the record cannot be written: this process never sends
  // it again, and only a later start may.
  Status recordDelivered(const Notice& notice);
  // Records that the insert of `notice`'s draw is about to be committed;
  // durable on return. A queued record of the same notice ends the doubt.
  Status recordIntent(const Notice& notice);
  // Records that the outcome of that commit is known, when no queued
  // record said so. Like recordDelivered, it counts even unwritten.
  Status recordSettled(const Notice& notice);

  // The path of the file, for messages.
  const std::string& path() const { return path_; }
  // The undelivered notices recorded, oldest first.
  std::vector<Notice> live() const;
  // The draws whose commit's outcome is unknown, oldest first.
  std::vector<Notice> inDoubt() const;

 private:
  struct Contents {
    std::map<Notice, uint64_t> live;     // notice -> sequence of its queued record
    std::map<Notice, uint64_t> inDoubt;  // notice -> sequence of its intent record
    uint64_t nextSequence = 0;
    size_t records = 0;  // whole records read, damaged ones included
    size_t damaged = 0;
  };

  NoticeLog(std::string path, UniqueFd fd, Contents contents);

  // Records that no longer count: the compaction would drop them.
  bool worthCompacting() const REQUIRES(mu_);

  Status append(const std::string& line, bool sync) REQUIRES(mu_);
  Status compact() REQUIRES(mu_);

  const std::string path_;
  mutable Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);
  uint64_t nextSequence_ GUARDED_BY(mu_);
  std::map<Notice, uint64_t> live_ GUARDED_BY(mu_);     // notice -> sequence of its queued record
  std::map<Notice, uint64_t> inDoubt_ GUARDED_BY(mu_);  // notice -> sequence of its intent record
  size_t deadRecords_ GUARDED_BY(mu_) = 0;              // records in the file that no longer count
  bool cut_ GUARDED_BY(mu_) = false;                    // a failed write left part of a record behind
};

// One record as written, without its newline ("queued 1 170807050 <crc>").
std::string noticeRecord(std::string_view op, const Notice& notice);

}  // namespace collector

// The durable part of the notice queue: a file in the state folder that
// lists every notice that is not yet known to be delivered, so that a
// restart, a crash or a SIGKILL loses none.
//
// The file, <state folder>/notices.log, is append-only between
// compactions. Each record is one line:
//
//   queued <type> <draw> <crc>        a notice is about to be sent
//   delivered <type> <draw> <crc>     it was delivered
//
// <crc> is the CRC-32 of the text before it, as eight lower-case hex
// digits. A queued record is synced to disk (fdatasync) before the first
// attempt; a delivered record is not, since losing it only sends that
// notice once more after a crash, and notices are delivered at least once
// anyway. A record whose write fails is taken back (truncated); when even
// that fails, the next record starts with an empty line, so that the two
// never merge.
//
// Opening reads the file and keeps the undelivered notices in the order of
// their first record. A torn last record (the process died in the middle
// of a write) is dropped silently, and so are empty lines. A file that
// cannot be read fails the open: it is not damage, and starting over it
// would give up its notices. Damaged records (a bad checksum, a line that
// does not parse) are reported in `problem`, naming the file: the
// replacement is written and synced first, then the damaged file is kept
// as notices.log.damaged-<unix seconds>[-<n>], a name never reused, and
// every readable notice survives. So a full disk fails the open with the
// old file untouched. Opening always rewrites the file with the live
// notices only, and a running log rewrites itself once the records of
// delivered notices outnumber a bounded slack. Rewrites go through a
// temporary file, fsync, rename and a checked sync of the folder; once a
// rewrite is renamed into place the old file is never written again.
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
    std::optional<std::string> problem;  // damage found, naming the file
  };

  // Creates the folder when it is missing, reads and compacts the file.
  // Fails when the folder cannot be created, the file cannot be read, or
  // its replacement cannot be written; the file is untouched then.
  static Result<Opened> open(const std::string& folder);

  ~NoticeLog();
  NoticeLog(const NoticeLog&) = delete;
  NoticeLog& operator=(const NoticeLog&) = delete;

  // Records that `notice` is about to be sent; durable on return.
  // Nothing is written when it is already recorded and undelivered.
  Status recordQueued(const Notice& notice);
  // Records that a recorded notice was delivered.
  Status recordDelivered(const Notice& notice);

  // The path of the file, for messages.
  const std::string& path() const { return path_; }
  // The undelivered notices recorded, oldest first.
  std::vector<Notice> live() const;

 private:
  NoticeLog(std::string path, UniqueFd fd, std::map<Notice, uint64_t> live, uint64_t nextSequence);

  Status append(const std::string& line, bool sync) REQUIRES(mu_);
  Status compact() REQUIRES(mu_);

  const std::string path_;
  mutable Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);
  uint64_t nextSequence_ GUARDED_BY(mu_);
  std::map<Notice, uint64_t> live_ GUARDED_BY(mu_);  // notice -> sequence of its queued record
  size_t deadRecords_ GUARDED_BY(mu_) = 0;           // records in the file that no longer count
  bool cut_ GUARDED_BY(mu_) = false;                 // a failed write left part of a record behind
};

// One record as written, without its newline ("queued 1 170807050 <crc>").
std::string noticeRecord(std::string_view op, const Notice& notice);

}  // namespace collector

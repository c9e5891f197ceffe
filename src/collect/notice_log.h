// The durable part of the notice queue: a file in the state folder that
// lists every notice that failed its first attempt and is not yet known to
// be delivered, so that a restart, a crash or a SIGKILL loses none.
//
// The file, <state folder>/notices.log, is append-only between
// compactions. Each record is one line:
//
//   queued <type> <draw> <crc>        a notice failed its first attempt
//   delivered <type> <draw> <crc>     a queued notice was delivered
//
// <crc> is the CRC-32 of the text before it, as eight lower-case hex
// digits. A queued record is synced to disk (fdatasync) before the notice
// enters the queue; a delivered record is not, since losing it only sends
// that notice once more after a crash, and notices are delivered at least
// once anyway. The happy path writes nothing: a notice delivered on its
// first attempt never reaches this file.
//
// Opening reads the file and keeps the undelivered notices in the order of
// their first record. A torn last record (the process died in the middle
// of a write) is dropped silently. Damaged records (a bad checksum, a line
// that does not parse) and a file that cannot be read are reported in
// `problem`, naming the file; the damaged file is kept beside as
// notices.log.damaged and every readable notice survives. Opening always
// rewrites the file with the live notices only, and a running log rewrites
// itself once the records of delivered notices outnumber a bounded slack.
// Rewrites go through a temporary file, fsync and rename (replaceFile,
// base/file_io.h).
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
  // Fails when the folder cannot be created or the file cannot be written.
  static Result<Opened> open(const std::string& folder);

  ~NoticeLog();
  NoticeLog(const NoticeLog&) = delete;
  NoticeLog& operator=(const NoticeLog&) = delete;

  // Records that `notice` failed its first attempt; durable on return.
  // Nothing is written when it is already recorded and undelivered.
  Status recordQueued(const Notice& notice);
  // Records that a queued notice was delivered.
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
};

// One record as written, without its newline ("queued 1 170807050 <crc>").
std::string noticeRecord(std::string_view op, const Notice& notice);

}  // namespace collector

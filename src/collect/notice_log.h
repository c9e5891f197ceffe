// The durable part of the notice queue: <state folder>/notices.log, which
// lists every notice not yet known to be delivered and every draw whose
// COMMIT had no answer, so that a restart, a crash or a SIGKILL loses none.
//
// Thread safety: any number of threads at once; one mutex guards the file
// and the live set.
//
// The file's records, which of them are synced, damage and rewrites:
// docs/state-folder.md, "The format of notices.log".
//
// A file that cannot be read fails the open: it is not damage, and starting
// over it would give up its notices. Errors keep the system's error number
// (Error::code), so that the caller can tell a full disk or an I/O error
// from a bad setting.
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

// Whole files over POSIX descriptors, for the little state the collector
// keeps on disk: read a file, write all of a buffer, sync data and
// folders, rename, and replace a file so that a crash leaves either its
// old or its new contents, never a mix.
//
// Thread safety: the functions share nothing; a UniqueFd belongs to one
// owner.
// REQUIRES: two callers that replace the same path at once take turns
// themselves (both would write "<path>.tmp").
//
// Error messages name the file and give the system's reason (strerror),
// ready for the console, and keep the system's error number in the
// error's code; writeAll and syncData work on a descriptor without a name,
// so theirs give the reason alone and the caller names the file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace collector {

// An open file descriptor, closed when its owner goes; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset();

  int fd_ = -1;
};

// The whole contents of the file at `path`. A file that does not exist
// reads as empty; any other failure is "cannot read <path>: <reason>".
Result<std::string> readFile(const std::string& path);

// Opens the existing file at `path` for appending: every write lands at
// its end. Fails with "cannot write <path>: <reason>".
Result<UniqueFd> openForAppend(const std::string& path);

// Writes all of `bytes` to `fd`, going on after a short write or a signal.
// On failure part of `bytes` may have been written; the error is the
// reason alone.
Status writeAll(int fd, std::string_view bytes);

// Waits until the data written to `fd` (and its size) is on the disk
// (fdatasync). The error is the reason alone.
Status syncData(int fd);

// Waits until the entries of `folder` (names made, renamed or removed) are
// on the disk. Fails with "cannot sync <folder>: <reason>". A file system
// that cannot sync a folder at all (EINVAL) is not a failure: there is
// nothing more to wait for.
Status syncFolder(const std::string& folder);

// Renames `from` to `to`, replacing `to` if it exists. Fails with
// "cannot rename <from> to <to>: <reason>".
Status renameFile(const std::string& from, const std::string& to);

// Writes `contents` to the file at `path` (mode 0600) and syncs it. With
// `exclusive`, a file already at `path` is never touched: the call fails
// (code EEXIST); otherwise that file is truncated first. Fails with
// "cannot write <path>: <reason>".
Status writeNewFile(const std::string& path, std::string_view contents, bool exclusive);

// Replaces the file at `path` with `contents`, durably and whole: they are
// written to "<path>.tmp" (mode 0600, so the new file has that mode too),
// synced, renamed over `path`, and the folder of `path` is synced so that
// the rename survives a crash. Fails with "cannot write <path>.tmp:
// <reason>" (the file at `path` is untouched then), "cannot replace
// <path>: <reason>" (untouched too) or, once the new contents are in
// place, "cannot sync <folder>: <reason>".
Status replaceFile(const std::string& path, std::string_view contents);

// Gives the file at `from` a second name `to` (a hard link); fails, leaving
// both alone, when `to` exists (code EEXIST): "cannot link <from> to <to>:
// <reason>".
Status linkFile(const std::string& from, const std::string& to);

// The folder that holds the file `path`: "." for a bare name.
std::string folderOfFile(const std::string& path);

// Creates `folder` and the folders above it that do not exist yet; fails
// with "cannot create <folder>: <reason>".
Status createFolder(const std::string& folder);

// Opens (creating it, mode 0600) the file `path` and takes an exclusive
// flock on it, without waiting. The lock lasts while the descriptor is
// open, and ends with the process however it ends. `held` is set when
// another open file (another process, or another open in this one) holds
// the lock; the error then says so.
Result<UniqueFd> lockFile(const std::string& path, bool& held);

}  // namespace collector

/*
 * Wraps POSIX file calls so that each failure comes back as an Error holding the system's reason
 * and errno. Descriptors opened here live in a UniqueFd, so every early return closes them. The
 * durable path builds on the small steps: replaceFile calls writeNewFile, which runs writeAll and
 * then syncData, and after the rename it calls syncFolder on the parent folder. That order
 * matters, since a rename made before the data is synced could leave an incomplete file under the
 * final name after a crash.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace collector {
namespace {

std::string errnoText(int code) { return std::strerror(code); }

// "<what>: <reason>" for the current errno, keeping the number.
std::unexpected<Error> systemFailure(const std::string& what) {
  // Copied before the message is built, because strerror and the string allocations may change
  // errno.
  const int code = errno;
  return fail(what + ": " + errnoText(code), code);
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the descriptor as given up, so that a second reset cannot close a number the system has
  // since handed to another file.
  fd_ = -1;
}

Result<std::string> readFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return systemFailure("cannot read " + path);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemFailure("cannot read " + path);
    // Zero bytes means end of file; a read shorter than the buffer does not, so the loop goes on
    // after one.
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

Result<UniqueFd> openForAppend(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return systemFailure("cannot write " + path);
  return fd;
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      const int code = errno;
      return fail(errnoText(code), code);
    }
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

Status syncData(int fd) {
  if (::fdatasync(fd) != 0) {
    const int code = errno;
    return fail(errnoText(code), code);
  }
  return {};
}

Status syncFolder(const std::string& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return systemFailure("cannot sync " + folder);
  // EINVAL: this file system cannot sync a folder at all, and says so.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return systemFailure("cannot sync " + folder);
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemFailure("cannot rename " + from + " to " + to);
  return {};
}

std::string folderOfFile(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // "state.json" has an empty parent path and gives ".", which open accepts where it would refuse
  // ""; "data/state.json" gives "data".
  return folder.empty() ? "." : folder;
}

Status writeNewFile(const std::string& path, std::string_view contents, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return systemFailure("cannot write " + path);
  Status written = writeAll(fd.get(), contents);
  if (written) written = syncData(fd.get());
  // Either step's error is the bare reason, so the path is added here and the code is passed on
  // for callers that test it.
  if (!written) return fail("cannot write " + path + ": " + written.error().message, written.error().code);
  return {};
}

Status replaceFile(const std::string& path, std::string_view contents) {
  const std::string temporary = path + ".tmp";
  // The temporary name lies in the same folder as the target, since rename cannot cross file
  // systems. A ".tmp" left by an earlier crash is truncated and reused, as exclusive is false.
  if (Status written = writeNewFile(temporary, contents, false); !written) return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return systemFailure("cannot replace " + path);
  return syncFolder(folderOfFile(path));
}

Status linkFile(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return systemFailure("cannot link " + from + " to " + to);
  return {};
}

Status createFolder(const std::string& folder) {
  std::error_code error;
  // The error_code overload reports failures through the variable instead of throwing; a folder
  // that already exists leaves it clear.
  std::filesystem::create_directories(folder, error);
  if (error) return fail("cannot create " + folder + ": " + error.message(), error.value());
  return {};
}

Result<UniqueFd> lockFile(const std::string& path, bool& held) {
  held = false;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return systemFailure("cannot open " + path);
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    held = errno == EWOULDBLOCK;
    // This error keeps code 0, so a caller tells a held lock from other failures by `held`.
    if (held) return fail(path + " is locked by another process");
    return systemFailure("cannot lock " + path);
  }
  return fd;
}

}  // namespace collector

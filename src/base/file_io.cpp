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

// The folder that holds `path`: the current folder for a bare name.
std::string folderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::string> readFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return fail("cannot read " + path + ": " + errnoText(errno));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("cannot read " + path + ": " + errnoText(errno));
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

Result<UniqueFd> openForAppend(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return fail("cannot write " + path + ": " + errnoText(errno));
  return fd;
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(errnoText(errno));
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

Status syncData(int fd) {
  if (::fdatasync(fd) != 0) return fail(errnoText(errno));
  return {};
}

Status syncFolder(const std::string& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail("cannot sync " + folder + ": " + errnoText(errno));
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail("cannot rename " + from + " to " + to + ": " + errnoText(errno));
  return {};
}

Status replaceFile(const std::string& path, std::string_view contents) {
  const std::string temporary = path + ".tmp";
  {
    const UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail("cannot write " + temporary + ": " + errnoText(errno));
    Status written = writeAll(fd.get(), contents);
    if (written) written = syncData(fd.get());
    if (!written) return fail("cannot write " + temporary + ": " + written.error().message);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot replace " + path + ": " + errnoText(errno));
  // Ignored on purpose (see the header): the rename has happened.
  static_cast<void>(syncFolder(folderOf(path)));
  return {};
}

Status createFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("cannot create " + folder + ": " + error.message());
  return {};
}

Result<UniqueFd> lockFile(const std::string& path, bool& held) {
  held = false;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    held = errno == EWOULDBLOCK;
    return fail(held ? path + " is locked by another process" : "cannot lock " + path + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace collector

#include "base/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/journal.h"
#include "base/mutex.h"

namespace collector {
namespace {

// How the console's descriptor is written (console.h).
enum class Way {
  kWait,      // a file or a terminal: written through, as ever
  kSend,      // a socket (the journal's stream): send with MSG_DONTWAIT
  kOwnPipe,   // a pipe, through a non-blocking description of our own
  kPollPipe,  // a pipe that could not be opened again: written only when poll says it has room
};

struct Sink {
  bool decided = false;  // false until the first line after setConsoleFd
  Way way = Way::kWait;
  int fd = -1;  // what is written to: consoleFd, or the description of our own
  bool ownFd = false;
  bool journal = false;
};

enum class Wrote { kAll, kPart, kNone, kBroken };

Mutex consoleMutex;
int consoleFd GUARDED_BY(consoleMutex) = STDOUT_FILENO;
// Decided at the first line written to consoleFd.
Sink sink GUARDED_BY(consoleMutex);
// The rest of a line the descriptor took only in part; it goes out before
// anything else.
std::string cutShort GUARDED_BY(consoleMutex);
// Lines dropped since the last note of them went out.
uint64_t droppedSinceNote GUARDED_BY(consoleMutex) = 0;
std::atomic<uint64_t> droppedTotal{0};

// A pipe opened anew through /proc is a description of its own: its
// O_NONBLOCK touches no other holder of the one we were given (a shell's
// stderr, a parent's copy). Only when it is the same pipe.
int ownNonBlockingPipe(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0) return -1;
  struct stat given {};
  struct stat opened {};
  if (::fstat(fd, &given) != 0 || ::fstat(own, &opened) != 0 || given.st_dev != opened.st_dev ||
      given.st_ino != opened.st_ino) {
    ::close(own);
    return -1;
  }
  return own;
}

Sink sinkFor(int fd) {
  Sink out;
  out.decided = true;
  out.fd = fd;
  out.journal = isJournalStream(fd, std::getenv("JOURNAL_STREAM"));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return out;
  if (S_ISSOCK(info.st_mode)) {
    out.way = Way::kSend;
  } else if (S_ISFIFO(info.st_mode)) {
    if (const int own = ownNonBlockingPipe(fd); own >= 0) {
      out.way = Way::kOwnPipe;
      out.fd = own;
      out.ownFd = true;
    } else {
      out.way = Way::kPollPipe;
    }
  }
  return out;
}

void closeSink() REQUIRES(consoleMutex) {
  if (sink.ownFd) ::close(sink.fd);
  sink = Sink{};
}

bool roomNow(const Sink& to) {
  pollfd room{to.fd, POLLOUT, 0};
  return ::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0;
}

// One call that does not wait (but kWait), and what it took.
ssize_t writeOnce(const Sink& to, const char* at, size_t size) {
  switch (to.way) {
    case Way::kSend:
      return ::send(to.fd, at, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::kPollPipe:
      // With a free page, a write of at most PIPE_BUF bytes fits whole.
      if (!roomNow(to)) {
        errno = EAGAIN;
        return -1;
      }
      return ::write(to.fd, at, std::min<size_t>(size, PIPE_BUF));
    case Way::kWait:
    case Way::kOwnPipe:
      break;
  }
  return ::write(to.fd, at, size);
}

// Writes `bytes` from `offset`; on kPart, `offset` says how far it came.
Wrote writeSome(const Sink& to, const std::string& bytes, size_t& offset) {
  const size_t start = offset;
  while (offset < bytes.size()) {
    const ssize_t written = writeOnce(to, bytes.data() + offset, bytes.size() - offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return offset == start ? Wrote::kNone : Wrote::kPart;
      return Wrote::kBroken;  // nowhere to report a broken console
    }
    offset += static_cast<size_t>(written);
    // A pipe or socket with no room left says so on the next call; a
    // descriptor written through finishes the line here.
  }
  return Wrote::kAll;
}

// Writes `bytes` as the next line; what the descriptor cannot take now is
// kept in cutShort (the line was begun) or dropped (nothing of it went).
// Returns whether all of it went.
bool putLine(const std::string& bytes) REQUIRES(consoleMutex) {
  size_t offset = 0;
  switch (writeSome(sink, bytes, offset)) {
    case Wrote::kAll:
      return true;
    case Wrote::kPart:
      cutShort = bytes.substr(offset);
      return false;
    case Wrote::kNone:
    case Wrote::kBroken:
      ++droppedSinceNote;
      droppedTotal.fetch_add(1, std::memory_order_relaxed);
      return false;
  }
  return false;
}

// Finishes a line cut short and writes the note of dropped lines. Returns
// whether the console is clear for the next line.
bool catchUp() REQUIRES(consoleMutex) {
  if (!cutShort.empty()) {
    size_t offset = 0;
    switch (writeSome(sink, cutShort, offset)) {
      case Wrote::kAll:
        cutShort.clear();
        break;
      case Wrote::kPart:
        cutShort.erase(0, offset);
        return false;
      case Wrote::kNone:
        return false;
      case Wrote::kBroken:
        cutShort.clear();  // a broken descriptor (no reader left) takes nothing more
        return false;
    }
  }
  if (droppedSinceNote == 0) return true;
  // Only once the reader has made room (a free page of a pipe, a socket's
  // buffer half empty): a note squeezed into the last bytes of a full
  // buffer would be followed by more drops at once.
  if (!roomNow(sink)) return false;
  std::string note = sink.journal ? std::string(priorityPrefix(tag::kLinesDropped.priority)) : std::string();
  note += tag::kLinesDropped.text;
  note.push_back(' ');
  note.append(std::to_string(droppedSinceNote));
  note.append(" lines dropped\n");
  size_t offset = 0;
  switch (writeSome(sink, note, offset)) {
    case Wrote::kAll:
      droppedSinceNote = 0;
      return true;
    case Wrote::kPart:
      cutShort = note.substr(offset);
      droppedSinceNote = 0;
      return false;
    case Wrote::kNone:
    case Wrote::kBroken:
      break;
  }
  return false;
}

}  // namespace

void writeLine(LinePriority priority, std::string line) {
  MutexLock lock(consoleMutex);
  if (!sink.decided) sink = sinkFor(consoleFd);
  if (sink.journal) line.insert(0, priorityPrefix(priority));
  line.push_back('\n');
  if (!catchUp()) {
    ++droppedSinceNote;
    droppedTotal.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  (void)putLine(line);
}

void retryConsole() {
  // Never waits: a line being written now catches up by itself, and the
  // caller (the polling loop) must not wait behind a terminal held still.
  if (!consoleMutex.tryLock()) return;
  if (sink.decided) (void)catchUp();
  consoleMutex.unlock();
}

uint64_t consoleLinesDropped() { return droppedTotal.load(std::memory_order_relaxed); }

int setConsoleFd(int fd) {
  MutexLock lock(consoleMutex);
  int previous = consoleFd;
  consoleFd = fd;
  closeSink();
  cutShort.clear();
  droppedSinceNote = 0;
  return previous;
}

}  // namespace collector

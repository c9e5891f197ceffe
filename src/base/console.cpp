#include "base/console.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <unistd.h>

#include "base/journal.h"
#include "base/mutex.h"

namespace collector {
namespace {

Mutex consoleMutex;
int consoleFd GUARDED_BY(consoleMutex) = STDOUT_FILENO;
// Whether consoleFd is the journal's stream, decided at the first line
// written to it.
std::optional<bool> toJournal GUARDED_BY(consoleMutex);

}  // namespace

void writeLine(LinePriority priority, std::string line) {
  MutexLock lock(consoleMutex);
  if (!toJournal) toJournal = isJournalStream(consoleFd, std::getenv("JOURNAL_STREAM"));
  if (*toJournal) line.insert(0, priorityPrefix(priority));
  line.push_back('\n');
  // One write for the whole line; the loop only finishes a write that the
  // kernel cut short (a full pipe), still under the lock.
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(consoleFd, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken console
    }
    at += written;
    left -= static_cast<size_t>(written);
  }
}

int setConsoleFd(int fd) {
  MutexLock lock(consoleMutex);
  int previous = consoleFd;
  consoleFd = fd;
  toJournal.reset();
  return previous;
}

}  // namespace collector

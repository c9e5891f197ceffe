#include "journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace collector {
namespace {

constexpr LinePriority kError = LinePriority::Error;
constexpr LinePriority kWarning = LinePriority::Warning;
constexpr LinePriority kInfo = LinePriority::Info;

struct TagPriority {
  std::string_view tag;
  LinePriority priority;
  bool afterTime = false;  // the tag follows the console time that starts the line
};

// Every console line, by its leading tag: information for normal work,
// warnings for a failure that is retried or covered, errors for what stops
// draws from being collected, stored or announced until someone acts.
// First match wins.
constexpr TagPriority kLinePriorities[] = {
    {"PONG <nil>", kInfo},                         // start-up: Redis answered
    {" ", kError},                                 // start-up: the first PING failed
    {"来源：", kInfo},                             // a new draw was stored
    {" 成功入库：", kInfo, true},                  // the companion was told
    {"redisClient.HSetNX boo == false, ", kInfo},  // another collector holds the lock
    {"getCron()43:", kError},
    {"getCron()50:", kError},
    {"getCron()61:", kError},
    {"checkIsGot():default", kWarning},
    {"done() 22:", kWarning},  // queued, retried every second
    {"done() requeue:", kWarning},
    {"done() state:", kError},
    {"dataIn() client_lock ,false, ", kWarning},  // retried every 200 ms
    {"dataIn() client_lock gave up:", kError},
    {"dataIn()96:", kError},
    {"dataIn()103:", kError},
    {"95:", kWarning},  // a source: the next period asks again
    {"94:", kWarning},
    {"tjssc_stats 21:", kWarning},
    {"pk10_official 22:", kWarning},
    {"67 regexp规则错误，或数据错误！", kWarning},
    {"[json.exception", kWarning},  // the portal's reply, decoded
    {"json: ", kWarning},
    {"task ", kError},
    {"loopDoneNotice:", kError},
};

// The console time starts "2006-01-02 15:04:05".
bool startsWithTime(std::string_view line) {
  constexpr std::string_view kForm = "0000-00-00 00:00:00";
  if (line.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kForm[i] == '0' ? !digit : line[i] != kForm[i]) return false;
  }
  return true;
}

bool parseDecimal(std::string_view text, uint64_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  const std::string_view value(journalStream);
  const size_t colon = value.find(':');
  uint64_t device = 0;
  uint64_t inode = 0;
  if (colon == std::string_view::npos || !parseDecimal(value.substr(0, colon), device) ||
      !parseDecimal(value.substr(colon + 1), inode))
    return false;
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  return static_cast<uint64_t>(info.st_dev) == device && static_cast<uint64_t>(info.st_ino) == inode;
}

LinePriority linePriority(std::string_view line) {
  for (const TagPriority& row : kLinePriorities) {
    const bool named = row.afterTime ? startsWithTime(line) && line.find(row.tag) != std::string_view::npos
                                     : line.starts_with(row.tag);
    if (named) return row.priority;
  }
  return kError;
}

std::string_view priorityPrefix(LinePriority priority) {
  switch (priority) {
    case LinePriority::Error:
      return "<3>";
    case LinePriority::Warning:
      return "<4>";
    case LinePriority::Info:
      return "<6>";
  }
  return "<3>";
}

}  // namespace collector

/*
 * Tells whether a descriptor is the stream a "device:inode" text names, by comparing both numbers
 * with fstat's, and maps line priorities to prefixes.
 */
#include "base/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace collector {
namespace {

bool parseDecimal(std::string_view text, uint64_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars also succeeds on a leading number, so "12ab" is refused only because stop falls
  // short of end.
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
  // Inode numbers are unique only within one device, so both must match.
  return static_cast<uint64_t>(info.st_dev) == device && static_cast<uint64_t>(info.st_ino) == inode;
}

std::string_view priorityPrefix(LinePriority priority) {
  switch (priority) {
    case LinePriority::kError:
      return "<3>";
    case LinePriority::kWarning:
      return "<4>";
    case LinePriority::kInfo:
      return "<6>";
  }
  // Reached only by a value outside the enumerators, which then gets the error prefix.
  return "<3>";
}

}  // namespace collector

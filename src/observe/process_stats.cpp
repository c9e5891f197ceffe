#include "observe/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"

namespace collector {
namespace {

// The whole of a file of /proc, or nothing. Read over a descriptor, not a
// stream: the first stream would build the C++ locale and leave several
// hundred KB of libstdc++ resident for the rest of the daemon's life, at
// the first metrics request.
std::string procFile(const std::string& path) { return readFile(path).value_or(std::string()); }

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: fields()[0] is field 3 (the state).
std::vector<std::string> statFields() {
  const std::string stat = procFile("/proc/self/stat");
  const std::string_view line = std::string_view(stat).substr(0, stat.find('\n'));
  const size_t nameEnd = line.rfind(')');
  std::vector<std::string> fields;
  if (nameEnd == std::string_view::npos) return fields;
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::string_view rest = line.substr(nameEnd + 1);
  for (size_t start = rest.find_first_not_of(kBlanks); start != std::string_view::npos;
       start = rest.find_first_not_of(kBlanks)) {
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

// Field `number` (as proc(5) counts them) of /proc/self/stat, or 0.
uint64_t statField(const std::vector<std::string>& fields, size_t number) {
  if (number < 3 || number - 3 >= fields.size()) return 0;
  const std::optional<int64_t> value = parseInt64(fields[number - 3]);
  return value && *value > 0 ? static_cast<uint64_t>(*value) : 0;
}

// The boot time, unix seconds, from /proc/stat.
uint64_t bootTime() {
  const std::string stat = procFile("/proc/stat");
  std::string_view rest = stat;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("btime ")) return static_cast<uint64_t>(parseInt64(line.substr(6)).value_or(0));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return 0;
}

size_t openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the descriptor of the listing itself
}

}  // namespace

ProcessReading readProcess() {
  ProcessReading process;
  const std::vector<std::string> fields = statFields();
  const long ticks = sysconf(_SC_CLK_TCK);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (ticks > 0) {
    process.cpuSeconds = static_cast<double>(statField(fields, 14) + statField(fields, 15)) / ticks;
    if (const uint64_t boot = bootTime(); boot > 0)
      process.startTimeSeconds = static_cast<double>(boot) + static_cast<double>(statField(fields, 22)) / ticks;
  }
  process.threads = statField(fields, 20);
  process.virtualBytes = statField(fields, 23);
  if (pageSize > 0) process.residentBytes = statField(fields, 24) * static_cast<uint64_t>(pageSize);
  process.openFds = openFds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) process.maxFds = limit.rlim_cur;
  return process;
}

}  // namespace collector

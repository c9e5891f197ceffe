#include "observe/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace collector {
namespace {

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: fields()[0] is field 3 (the state).
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const size_t nameEnd = line.rfind(')');
  std::vector<std::string> fields;
  if (nameEnd == std::string::npos) return fields;
  std::istringstream rest(line.substr(nameEnd + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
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
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return static_cast<uint64_t>(parseInt64(line.substr(6)).value_or(0));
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

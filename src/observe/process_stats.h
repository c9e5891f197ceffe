// The process as the kernel sees it: start time, CPU time, memory, threads
// and file descriptors, read from /proc/self when asked (at a metrics
// request), never counted.
//
// Thread safety: readProcess may be called from any thread; it reads only
// files of /proc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace collector {

struct ProcessReading {
  double startTimeSeconds = 0;  // unix time the process started
  double cpuSeconds = 0;        // user and system time
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  size_t threads = 0;
  size_t openFds = 0;
  uint64_t maxFds = 0;  // the soft limit
};

// Reads the calling process. A value that cannot be read stays 0.
ProcessReading readProcess();

}  // namespace collector

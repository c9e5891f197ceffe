/*
 * Checks readProcess() against values got another way: the kernel's task list, the VmRSS line of
 * the status file and the system clock. The test first gives the process known features, an
 * awkward thread name, two more threads and 200 ms of processor work, then takes the readings one
 * after another and undoes the set-up. The comparisons come last, with ranges where a value may
 * move between two reads.
 */
#include "observe/process_stats.h"

#include <dirent.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"

namespace collector {
namespace {

// Names with a leading dot are left out, which drops the "." and ".." that readdir returns. A
// folder that cannot be opened counts as 0.
size_t countEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// VmRSS of /proc/self/status, bytes.
uint64_t statusResidentBytes() {
  FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) break;
  }
  std::fclose(file);
  return kb * 1024;
}

// Every field comes from its own place in /proc/self/stat: a parse that
// lost its count of fields would put one reading in another's place. The
// command name holds blanks and parentheses, which must not shift them.
TEST(ProcessStatsTest, ReadsTheCallingProcess) {
  char oldName[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, oldName), 0);
  ASSERT_EQ(prctl(PR_SET_NAME, "a) b (c) d"), 0);

  Mutex mu;
  CondVar done;
  bool release = false;
  // Both threads stay until release is set, so the thread count holds still between readProcess()
  // and the listing of tasks. The predicate also covers a thread that takes the lock late.
  std::thread first([&] {
    MutexLock lock(mu);
    done.wait(mu, [&] { return release; });
  });
  std::thread second([&] {
    MutexLock lock(mu);
    done.wait(mu, [&] { return release; });
  });
  const auto burnUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // Volatile keeps the compiler from dropping the loop, whose 200 ms leave a margin over the 0.1 s
  // asked of cpuSeconds.
  volatile uint64_t sink = 0;
  while (std::chrono::steady_clock::now() < burnUntil) sink = sink + 1;

  const ProcessReading process = readProcess();
  const size_t tasks = countEntries("/proc/self/task");
  const uint64_t resident = statusResidentBytes();
  {
    MutexLock lock(mu);
    release = true;
  }
  done.notifyAll();
  first.join();
  second.join();
  prctl(PR_SET_NAME, oldName);

  EXPECT_EQ(process.threads, tasks);
  EXPECT_GE(process.threads, 3u);
  EXPECT_GE(process.cpuSeconds, 0.1);
  EXPECT_LT(process.cpuSeconds, 3600.0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(process.startTimeSeconds, now + 1);
  EXPECT_GE(process.startTimeSeconds, now - 3600);
  EXPECT_GT(process.residentBytes, resident / 2);
  EXPECT_LT(process.residentBytes, resident * 2);
  EXPECT_GT(process.virtualBytes, process.residentBytes);
  EXPECT_GT(process.openFds, 2u);
  EXPECT_GT(process.maxFds, 0u);
}

}  // namespace
}  // namespace collector

// The durable notice record: what each stored draw costs on disk. Every
// notice is recorded (and synced) before its first attempt and marked
// delivered after it. The limit is the least work that makes a line
// durable: one append and one fdatasync on the same disk.
//
// The state folder is made in BENCH_STATE_DIR, or else in the current
// folder (scripts/bench.sh runs from the checkout, on the disk a daemon's
// state folder would be on), never in a RAM-backed /dev/shm.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "collect/notice_log.h"
#include "ratio.h"

namespace collector::bench {
namespace {

std::string makeFolder() {
  const char* base = std::getenv("BENCH_STATE_DIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : ".") + "/bench-state-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void recordEachDraw(benchmark::State& state) {
  const std::string folder = makeFolder();
  Result<NoticeLog::Opened> opened = folder.empty() ? fail("no folder") : NoticeLog::open(folder);
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  int64_t issue = 0;
  for (auto _ : state) {
    const Notice notice{1, ++issue};
    if (!opened->log->recordQueued(notice) || !opened->log->recordDelivered(notice)) {
      state.SkipWithError("a record failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  opened->log.reset();
  std::filesystem::remove_all(folder);
}

void appendAndSync(benchmark::State& state) {
  const std::string folder = makeFolder();
  const int fd = folder.empty() ? -1 : ::open((folder + "/lines").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  const std::string line = noticeRecord("queued", Notice{1, 170807050}) + "\n";
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("a write failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  ::close(fd);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace collector::bench

int main(int argc, char** argv) {
  using namespace collector;
  bench::registerPair("notice_log", "record-per-draw", bench::Figure::kSeconds, 0, bench::recordEachDraw,
                      bench::appendAndSync);
  return bench::runAll(argc, argv);
}

#include "base/large_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

namespace collector {
namespace {

// As the daemon's start-up does, before anything large is allocated: with
// the allocator's own thresholds, large buffers would come from a heap
// already faulted in and no page fault would show.
[[maybe_unused]] const bool kLargeBuffersApart = (keepLargeBuffersApart(), true);

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

bool hugePagesOffered() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(setting, text);
  return !text.empty() && text.find("[never]") == std::string::npos;
}

TEST(LargeBuffer, HoldsWhatWasAskedFor) {
  const size_t sizes[] = {0, 1, kLargeBuffer - 1, kLargeBuffer, kHugePage - 4096, kHugePage, kHugePage + 1, 32u << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string room = largeBuffer(size);
    EXPECT_TRUE(room.empty());
    ASSERT_GE(room.capacity(), size);
    // As a number: the old pointer is not to be read once the room moved.
    const auto data = reinterpret_cast<std::uintptr_t>(room.data());
    for (size_t i = 0; i < size; ++i) room.push_back(static_cast<char>(i * 7));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(room.data()), data) << "filling the room moved it";
    for (size_t i = 0; i < size; i += 4093) ASSERT_EQ(room[i], static_cast<char>(i * 7)) << i;
  }
}

// Written in 4 KiB pages, 1 MiB takes 256 page faults and 32 MiB 8192; in
// 2 MiB pages, a handful.
TEST(LargeBuffer, BigRoomTakesFewPageFaults) {
  if (!std::string_view(COLLECTOR_SANITIZE_NAME).empty()) GTEST_SKIP() << "the sanitizers have allocators of their own";
  if (!hugePagesOffered()) GTEST_SKIP() << "this kernel offers no transparent huge pages";
  for (size_t size : {size_t{1} << 20, size_t{32} << 20}) {
    // The fewest of three tries: a kernel short of free 2 MiB pages for a
    // moment hands out small ones instead.
    long fewest = std::numeric_limits<long>::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string room = largeBuffer(size);
      const long before = minorFaults();
      room.append(size, 'x');
      fewest = std::min(fewest, minorFaults() - before);
    }
    EXPECT_LT(fewest, static_cast<long>(size / 4096 / 4))
        << "writing " << size << " bytes took " << fewest << " page faults";
  }
}

}  // namespace
}  // namespace collector

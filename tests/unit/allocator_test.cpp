#include "base/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

namespace collector {
namespace {

// As the daemon's start-up does, before any thread.
[[maybe_unused]] const bool kAllocatorSetUp = (setUpAllocator(), true);

// The arenas the allocator has made so far: one <heap> element each in
// malloc_info(3)'s report.
int arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* report = open_memstream(&text, &size);
  if (report == nullptr) return -1;
  malloc_info(0, report);
  std::fclose(report);
  int count = 0;
  for (size_t at = std::string_view(text, size).find("<heap nr="); at != std::string_view::npos;
       at = std::string_view(text, size).find("<heap nr=", at + 1))
    ++count;
  std::free(text);
  return count;
}

TEST(AllocatorTest, ThreadsThatAllocateAtOnceShareTheArenas) {
  if (!std::string_view(COLLECTOR_SANITIZE_NAME).empty()) GTEST_SKIP() << "the sanitizers have allocators of their own";
  // Each thread allocates while all the others hold their blocks, so none
  // can take over an arena another has left.
  constexpr int kThreads = 8;
  std::latch allHold(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&allHold] {
      std::vector<char> block(64 * 1024, 'x');
      allHold.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Left to itself, glibc makes one arena per thread here: nine.
  EXPECT_EQ(arenas(), kAllocatorArenas);
}

}  // namespace
}  // namespace collector

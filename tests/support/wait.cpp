/*
 * Polls a condition against a steady-clock deadline, which changes of the system time do not move.
 */
#include "support/wait.h"

#include <thread>

namespace collector::testing {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Tested only after done() has failed, so even a zero timeout checks the condition once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace collector::testing

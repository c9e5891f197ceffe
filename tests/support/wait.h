// Bounded waiting for a condition that other threads or processes make
// true.
//
// Thread safety: waitUntil only calls `done` on the calling thread.
#pragma once

#include <chrono>
#include <functional>

namespace collector::testing {

// Checks `done` every `interval` until it holds (true) or `timeout` has
// passed (false).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace collector::testing

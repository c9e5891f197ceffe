/*
 * Runs a body on a detached thread and keeps one shared count of the threads that have not ended;
 * startTask raises it, and the thread itself or a failed start lowers it.
 */
#include "task.h"

#include <atomic>
#include <exception>
#include <thread>

#include "console.h"

namespace collector {
namespace {

std::atomic<size_t> live{0};

void runGuarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    println("task", name, "ended by an exception:", e.what());
  } catch (...) {
    println("task", name, "ended by an unknown exception");
  }
}

}  // namespace

bool startTask(std::string name, std::function<void()> body) {
  // Raised before the thread exists, since a quick body could otherwise lower the unsigned count
  // below zero.
  live.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([name, body = std::move(body)]() mutable {
      runGuarded(name, body);
      body = nullptr;  // what the body holds goes before the task counts as ended
      live.fetch_sub(1, std::memory_order_release);
    }).detach();
    return true;
  } catch (const std::exception& e) {
    println("task", name, "could not start:", e.what());
  } catch (...) {
    println("task", name, "could not start");
  }
  live.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

size_t liveTasks() { return live.load(std::memory_order_acquire); }

}  // namespace collector

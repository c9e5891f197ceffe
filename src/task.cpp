#include "task.h"

#include <exception>
#include <thread>

#include "console.h"

namespace collector {
namespace {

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
  try {
    std::thread([name, body = std::move(body)]() { runGuarded(name, body); }).detach();
    return true;
  } catch (const std::exception& e) {
    println("task", name, "could not start:", e.what());
  } catch (...) {
    println("task", name, "could not start");
  }
  return false;
}

}  // namespace collector

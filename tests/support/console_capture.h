// Captures the console lines printed while it is alive, through the real
// write path (the console writes into a memory file instead of stdout).
//
// Thread safety: lines() may be called while other threads print; create
// and destroy the capture while no task prints.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace collector::testing {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // The lines written so far, without their newlines.
  std::vector<std::string> lines() const;
  // Waits until `done(lines())` holds or the timeout passes; returns
  // whether it held.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds timeout) const;
  // Lines that contain `needle`.
  std::vector<std::string> linesWith(const std::string& needle) const;

 private:
  int fd_;
  int previous_;
};

}  // namespace collector::testing

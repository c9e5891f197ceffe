/*
 * Points the console at a memory file for the object's lifetime and rereads that file from the
 * start on each query. The line queries all build on text(), so each sees the output up to that
 * moment.
 */
#include "support/console_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include "base/console.h"
#include "support/wait.h"

namespace collector::testing {

ConsoleCapture::ConsoleCapture() : fd_(memfd_create("console", 0)), previous_(setConsoleFd(fd_)) {}

ConsoleCapture::~ConsoleCapture() {
  // The old descriptor goes back first, so the console never holds a closed one.
  setConsoleFd(previous_);
  close(fd_);
}

std::string ConsoleCapture::text() const {
  std::string out;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // pread leaves the shared file offset alone, so reading does not move the place where the
    // console writes next.
    ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

std::vector<std::string> ConsoleCapture::lines() const {
  std::vector<std::string> out;
  std::string all = text();
  size_t start = 0;
  // Text after the last newline is left out: "a\nb" gives only "a".
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(all.substr(start, nl - start));
  return out;
}

bool ConsoleCapture::waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                             std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return done(lines()); }, timeout);
}

std::vector<std::string> ConsoleCapture::linesWith(const std::string& needle) const {
  std::vector<std::string> out;
  for (std::string& line : lines())
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  return out;
}

}  // namespace collector::testing

#include "console.h"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace collector {
namespace {

std::mutex consoleMutex;
int consoleFd = STDOUT_FILENO;

}  // namespace

void writeLine(std::string line) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(consoleMutex);
  // One write for the whole line; the loop only finishes a write that the
  // kernel cut short (a full pipe), still under the lock.
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(consoleFd, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken console
    }
    at += written;
    left -= static_cast<size_t>(written);
  }
}

int setConsoleFd(int fd) {
  std::lock_guard<std::mutex> lock(consoleMutex);
  int previous = consoleFd;
  consoleFd = fd;
  return previous;
}

std::string quoteText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace collector

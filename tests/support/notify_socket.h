// The service manager's end of the notify protocol, for tests: an AF_UNIX
// datagram socket bound to a path in a temporary folder, to be given to a
// process as NOTIFY_SOCKET. Each datagram is received with the sender's
// PID (SO_PASSCRED), as systemd receives it to apply NotifyAccess=.
//
// Thread safety: one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace collector::testing {

struct NotifyMessage {
  std::string text;  // "READY=1", "WATCHDOG=1", "STATUS=..."
  pid_t sender = 0;
  std::chrono::steady_clock::time_point at;  // when it was received
};

class NotifySocket {
 public:
  // Binds the socket; ok() tells whether that worked.
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The value for NOTIFY_SOCKET.
  const std::string& path() const { return path_; }
  // The next datagram, or nullopt after `timeout`.
  std::optional<NotifyMessage> receive(std::chrono::milliseconds timeout);

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace collector::testing

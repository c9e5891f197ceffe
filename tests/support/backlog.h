// A loopback port that takes connections into its backlog and never
// accepts them (unless a test takes one out itself): a request sent there
// is never answered, and closing the port resets every connection in it. Unlike a server that holds its
// requests, it costs the test process no thread per connection, so that a
// test can count the threads of the code under test.
//
// Thread safety: belongs to the thread that made it.
#pragma once

namespace collector::testing {

class Backlog {
 public:
  Backlog();
  ~Backlog() { close(); }
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // 0 when the port could not be opened.
  int port() const { return port_; }
  void close();
  // The oldest connection in the backlog, accepted now, non-blocking, for
  // the caller to read and close; -1 when none is there yet.
  int takeWaiting();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The threads of this process now, from /proc/self/status; -1 when unread.
long threadsOfThisProcess();

}  // namespace collector::testing

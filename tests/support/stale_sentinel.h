// A sentinel cut off from the others, for tests: a RESP server inside the
// test process, on a port of 127.0.0.1 the kernel picks, that names one
// fixed address as the master of every name, whatever has become of it.
// It is a real TCP peer speaking the sentinels' protocol, so the client
// under test talks to it as to any sentinel.
//
// It answers "auth" with +OK, "ping" with +PONG, "sentinel"
// "get-master-addr-by-name" <any name> with the address, and anything else
// with an error reply; it counts the questions for the master. One thread
// serves the connections one after another, each until the client closes
// it (the client under test opens one per question).
//
// Typical use:
//   StaleSentinel stale(HostPort{"127.0.0.1", replicaPort});
//   ASSERT_TRUE(stale.start());
//   options.sentinels = {stale.addr(), ...the real ones...};
//
// Thread safety: start() and the destructor belong to the owner;
// questions() and addr() may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "base/error.h"
#include "base/host_port.h"

namespace collector::testing {

class StaleSentinel {
 public:
  explicit StaleSentinel(HostPort named);
  // Closes the listening socket and any open connection, and joins the
  // thread.
  ~StaleSentinel();
  StaleSentinel(const StaleSentinel&) = delete;
  StaleSentinel& operator=(const StaleSentinel&) = delete;

  Status start();
  HostPort addr() const { return HostPort{"127.0.0.1", port_}; }
  // How many times it was asked for the master.
  size_t questions() const { return questions_.load(); }

 private:
  void serve();
  void converse(int fd);

  const HostPort named_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> questions_{0};
  std::thread thread_;
};

}  // namespace collector::testing

// A TCP relay on 127.0.0.1 for tests that cut a link between two servers
// the test started: a connection to port() is passed on, byte for byte, to
// 127.0.0.1:target(). cut() closes every relayed connection and, until
// heal(), closes each new one at once: both ends see the peer go away, as
// when a network partition is noticed. A new target applies to later
// connections only.
//
//   TcpRelay relay;
//   ASSERT_TRUE(relay.start(primary.port()));
//   ... a standby streams from 127.0.0.1:relay.port() ...
//   relay.cut();   // the standby loses its primary
//   relay.heal();
//
// Thread safety: every method may be called from any thread; the relay's
// threads end in the destructor.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace collector::testing {

class TcpRelay {
 public:
  TcpRelay() = default;
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens on a free port and relays to `target`.
  Status start(int target) EXCLUDES(mu_);
  int port() const { return port_; }
  void setTarget(int target) EXCLUDES(mu_);
  void cut() EXCLUDES(mu_);
  void heal() EXCLUDES(mu_);
  bool isCut() const EXCLUDES(mu_);

 private:
  // One relayed connection: a thread per direction.
  struct Link {
    int client = -1;
    int server = -1;
    std::thread up;
    std::thread down;
  };

  void acceptLoop() EXCLUDES(mu_);
  // Closes and forgets the links; their threads are joined outside mu_.
  void dropLinks() EXCLUDES(mu_);

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable Mutex mu_;
  int target_ GUARDED_BY(mu_) = 0;
  bool cut_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Link>> links_ GUARDED_BY(mu_);
};

}  // namespace collector::testing

// Free loopback ports for the servers that tests start.
//
// Thread safety: both functions may be called from any thread.
#pragma once

namespace collector::testing {

// A TCP port on 127.0.0.1 that was free a moment ago, picked at random
// below the kernel's ephemeral range (where the host leaves room for it), so
// a server that is stopped and started again on its port cannot find it
// taken by some process's outgoing connection. Another test may still pick
// the same port before the caller binds it, so servers started on it should
// be ready to try again with a fresh port. Returns 0 when no socket could be
// bound.
int freeLoopbackPort();

// Whether a socket can be bound on ::1: tests of IPv6 addresses skip where
// the host has no IPv6 loopback.
bool ipv6LoopbackAvailable();

}  // namespace collector::testing

/*
 * Makes a write to a closed connection fail with EPIPE instead of ending the process.
 */
#include "support/sigpipe.h"

#include <csignal>

namespace collector::testing {

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace collector::testing

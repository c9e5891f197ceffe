#include "clients/slot_pool.h"

#include <poll.h>

#include <cerrno>

namespace collector {

bool socketQuiet(int fd) {
  // poll() skips a negative descriptor and would call it quiet.
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

}  // namespace collector

// Independent tasks. A task is a detached thread: nothing joins, cancels or
// limits it. The body runs inside a catch-all, so no exception ends the
// process; a task that cannot be started (out of threads or memory) prints
// one line and the caller goes on.
//
// Thread safety: startTask may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace collector {

// Starts `body` as a task of its own. `name` labels the lines printed when
// the task cannot start or when its body throws. Returns false when the
// task could not be started.
bool startTask(std::string name, std::function<void()> body);

// The number of tasks started and not yet ended. A task counts as ended
// once its body has returned; whatever the body wrote before is visible to
// a thread that reads 0 here.
size_t liveTasks();

}  // namespace collector

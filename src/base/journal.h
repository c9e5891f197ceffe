// The journal: whether the console goes to systemd's journal, and the
// prefix that gives a line its syslog priority there.
//
// Thread safety: pure functions; any number of threads may call them.
//
// When systemd connects a service's standard output to the journal, it sets
// JOURNAL_STREAM to "<device>:<inode>" (decimal) of that stream. A line
// written there may start with "<N>" (the sd-daemon.h form), which journald
// strips and keeps as the line's priority, so that `journalctl -p warning`
// shows the lines that ask for attention. The console adds the prefix only
// then; anywhere else every line goes out unchanged.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// syslog's levels, as journald reads them.
enum class LinePriority { kError = 3, kWarning = 4, kInfo = 6 };

// Whether `fd` is the file that `journalStream` ("<device>:<inode>", the
// value of JOURNAL_STREAM; null when unset) names.
bool isJournalStream(int fd, const char* journalStream);

// "<3>", "<4>" or "<6>".
std::string_view priorityPrefix(LinePriority priority);

}  // namespace collector

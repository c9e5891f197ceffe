// The console: progress and error lines on standard output, each written
// whole with one write, never waiting for the reader.
//
// Thread safety: every function may be called from any number of threads;
// lines of concurrent tasks never interleave.
// REQUIRES: a runtime text is never passed as a char array (see Operands).
//
// Operands. A line is a list of operands, each turned into text and joined
// by exactly one space, ended by one newline. Integers print in decimal,
// an absent error (nil) as "<nil>", a Timestamp as formatConsoleTime gives
// it. No value from outside may forge a line, so the rule for texts is by
// the operand's type. A string literal (a char array) is the system's own
// text and prints unchanged, control bytes and all (the success line's
// tabs). Every other text - std::string, std::string_view, const char*, an
// Error's message - may carry bytes from a page, a JSON reply or a server,
// and prints with its control bytes escaped (escapeControlBytes in
// text.h); a text without control bytes prints unchanged, so fixed tags
// held in std::string_view constants, or joined at run time to a message,
// read as written.
//
// Writing never waits for the reader. A line that the descriptor cannot
// take at once is dropped, never waited for, and counted; once output
// flows again, one line "console: N lines dropped" (a warning) stands where
// they were. How each kind of descriptor is written:
//   - a socket (the journal's stream): send with MSG_DONTWAIT;
//   - a pipe: through a non-blocking description of the same pipe of our
//     own (opened anew through /proc/self/fd), so that O_NONBLOCK touches
//     no other holder of the one we were given; where that cannot be
//     opened, a line goes only when poll(2) shows room for it;
//   - a file or a terminal: written through, as ever (a file takes it at
//     once; a terminal waits only while someone holds its output, and then
//     the tasks stop, which the watchdog sees: poll_loop.h).
// A line the descriptor took in part is completed, never interleaved: its
// rest (at most one line) is written before anything else, and lines met
// meanwhile are dropped. Nothing else is kept: lines go out in order, at
// once, while output flows.
//
// Locking: each line is built first and then written with one write call
// under a mutex; the mutex is never held while waiting for a reader (but
// for a terminal, as above).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/console_tags.h"
#include "base/error.h"
#include "base/journal.h"
#include "base/text.h"

namespace collector {

// The absent error, printed as "<nil>".
struct NilError {};
inline constexpr NilError nil{};

namespace console_detail {
inline std::string operandText(std::string_view text) { return escapeControlBytes(text); }
inline std::string operandText(const char* text) { return escapeControlBytes(text); }
inline std::string operandText(const std::string& text) { return escapeControlBytes(text); }
inline std::string operandText(const Error& error) { return escapeControlBytes(error.message); }
inline std::string operandText(NilError) { return "<nil>"; }
inline std::string operandText(const std::optional<Error>& error) {
  return error ? escapeControlBytes(error->message) : "<nil>";
}
inline std::string operandText(const Timestamp& time) { return formatConsoleTime(time); }
template <std::integral Int>
  requires(!std::same_as<Int, bool> && !std::same_as<Int, char>)
std::string operandText(Int value) {
  return std::to_string(static_cast<int64_t>(value));
}

// A char array is a string literal: the system's own text, printed raw.
template <class Operand>
std::string lineOperand(const Operand& operand) {
  if constexpr (std::is_array_v<Operand>) {
    return std::string(operand);
  } else {
    return operandText(operand);
  }
}
}  // namespace console_detail

// Writes one finished line (the newline is added here). When the console
// is the journal (journal.h), the prefix of `priority` goes first.
void writeLine(LinePriority priority, std::string line);

// Joins the operands with single spaces and writes them as one line at
// `priority`: for a line that starts with no catalogued tag (the success
// line starts with the time, a database error stands alone).
template <class... Operands>
void printLine(LinePriority priority, const Operands&... operands) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), line += console_detail::lineOperand(operands), first = false), ...);
  writeLine(priority, std::move(line));
}

// A line that starts with `tag` (console_tags.h): its text, then the
// operands, joined by single spaces, at the tag's priority.
template <class... Operands>
void println(const ConsoleTag& tag, const Operands&... operands) {
  printLine(tag.priority, tag.text, operands...);
}

// Finishes a line cut short and writes the note of dropped lines, if the
// console takes them now; never waits, not even for the mutex (a line
// being written catches up itself). The polling loop calls it each tick,
// so that the note comes even when no line follows.
void retryConsole();

// The lines dropped since the process started (the metric).
uint64_t consoleLinesDropped();

// Where lines go: standard output unless a test redirects them. Returns the
// previous descriptor. Whether the new one is the journal is decided anew,
// at its first line. Not meant for use while other threads print.
int setConsoleFd(int fd);

}  // namespace collector

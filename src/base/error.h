// Errors are values. An operation that can fail returns Result<T> (or
// Status when it has no value); the caller checks it at once. The message
// is the text that reaches the console when the caller prints the error.
//
// Thread safety: values.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace collector {

struct Error {
  std::string message;
  // The system's error number (errno) behind the failure, when there is one;
  // 0 otherwise. Lets a caller tell a full disk from a bad path.
  int code = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// fail("text") builds the error half of a Result or Status.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }
// The same, keeping the system's error number.
inline std::unexpected<Error> fail(std::string message, int code) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

}  // namespace collector

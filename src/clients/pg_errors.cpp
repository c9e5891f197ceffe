/*
 * Turns what libpq reports, either separate result fields or plain message text, into the errors
 * callers see. pgServerFailure starts from fields, while pgBrokenConnection and pgStartupError
 * first try to read a server error back out of text; all three format it through
 * pgServerErrorText, so callers meet one shape. Failures of a statement carry a close flag, and
 * those that did not come from the server get it in pgLocalFailure. The dial functions return a
 * bare Error, as there is no open session to judge.
 */
#include "clients/pg_errors.h"

#include <cstdlib>
#include <optional>

#include "base/text.h"

namespace collector {
namespace {

// Without a newline, find gives npos and substr takes the whole text. An empty result tells
// callers to use their fallback.
std::string firstLine(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

bool endsSession(std::string_view severity) { return severity == "FATAL" || severity == "PANIC"; }

// read_only_sql_transaction: a write on a server that takes none.
constexpr std::string_view kReadOnlyTransaction = "25006";

// A server error as libpq writes it with verbose messages:
// "SEVERITY:  SQLSTATE: message".
struct ServerErrorLine {
  std::string severity;
  std::string sqlstate;
  std::string message;
};

// In "FATAL:  57P01: bye" the colon is at 5, the code at 8 to 12, and the message starts at 15.
// Any other shape gives nullopt, and callers keep libpq's own line.
std::optional<ServerErrorLine> parseServerErrorLine(const std::string& line) {
  size_t colon = line.find(":  ");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (line[i] < 'A' || line[i] > 'Z') return std::nullopt;
  }
  size_t code = colon + 3;
  // The size test comes first: it keeps both indexes in range and lets substr(code + 7) start no
  // later than the end.
  if (line.size() < code + 7 || line[code + 5] != ':' || line[code + 6] != ' ') return std::nullopt;
  for (size_t i = code; i < code + 5; ++i) {
    bool ok = (line[i] >= '0' && line[i] <= '9') || (line[i] >= 'A' && line[i] <= 'Z');
    if (!ok) return std::nullopt;
  }
  return ServerErrorLine{line.substr(0, colon), line.substr(code, 5), line.substr(code + 7)};
}

// The authentication request codes of the messages by which libpq gives up
// on a method it cannot or will not answer.
std::optional<int> unsupportedAuthentication(const std::string& message) {
  static const char kGeneric[] = "authentication method ";
  size_t at = message.find(kGeneric);
  if (at != std::string::npos && message.find(" not supported", at) != std::string::npos) {
    const char* digits = message.c_str() + at + sizeof(kGeneric) - 1;
    // "SCM_CRED authentication method not supported" also gets this far, but an 'n' follows the
    // prefix, so it falls through to the table.
    if (*digits >= '0' && *digits <= '9') return std::atoi(digits);
  }
  struct Known {
    const char* text;
    int code;
  };
  static const Known kKnown[] = {
      {"Kerberos 4 authentication not supported", 1},
      {"Kerberos 5 authentication not supported", 2},
      {"Crypt authentication not supported", 4},
      {"SCM_CRED authentication method not supported", 6},
      {"GSSAPI", 7},
      {"GSS authentication", 7},
      {"SSPI", 9},
  };
  // The first match wins, so a text naming both GSSAPI and SSPI gives 7.
  for (const Known& known : kKnown) {
    if (message.find(known.text) != std::string::npos) return known.code;
  }
  return std::nullopt;
}

}  // namespace

std::string pgServerErrorText(std::string_view severity, std::string_view sqlstate, std::string_view message,
                              std::string_view addr) {
  return std::string(severity) + " #" + std::string(sqlstate) + " " + std::string(message) +
         " (addr=" + quoteText(addr) + ")";
}

PgFailure pgServerFailure(const PgServerFields& fields, std::string_view addr) {
  // The untranslated severity is preferred because endsSession compares with the English words; a
  // translated FATAL would not be recognised.
  const char* severity = fields.severity != nullptr ? fields.severity : fields.localizedSeverity;
  if (severity == nullptr) severity = "ERROR";
  const std::string sqlstate = fields.sqlstate != nullptr ? fields.sqlstate : "";
  const char* message = fields.message != nullptr ? fields.message : "";
  // An ERROR with 23505 leaves the connection open; one with 25006 closes it.
  return PgFailure{PgError{Error{pgServerErrorText(severity, sqlstate, message, addr)}, sqlstate},
                   endsSession(severity) || sqlstate == kReadOnlyTransaction};
}

PgFailure pgBrokenConnection(std::string_view libpqText, std::string_view fallback, std::string_view addr) {
  const std::string line = firstLine(libpqText);
  // Unlike in pgServerFailure, the severity has no say in closing here.
  if (std::optional<ServerErrorLine> server = parseServerErrorLine(line)) {
    return PgFailure{
        PgError{Error{pgServerErrorText(server->severity, server->sqlstate, server->message, addr)}, server->sqlstate},
        true};
  }
  return pgLocalFailure(line.empty() ? fallback : line);
}

PgFailure pgTimeoutFailure(std::string_view direction, std::string_view addr) {
  return pgLocalFailure(std::string(direction) + " tcp " + std::string(addr) + ": i/o timeout");
}

PgFailure pgLocalFailure(std::string_view text) { return PgFailure{PgError{Error{std::string(text)}, ""}, true}; }

Error pgStartupError(std::string_view libpqText, std::string_view addr) {
  const std::string message(libpqText);
  // Checked on the whole message, before it is cut to its first line.
  if (std::optional<int> code = unsupportedAuthentication(message)) {
    return Error{"pg: unknown authentication message response: " + std::to_string(*code)};
  }
  const std::string line = firstLine(message);
  const size_t at = line.find("failed: ");
  if (at != std::string::npos) {
    // The 8 skips "failed: ". With libpq's lowercase prefix left on, the parser would reject the
    // line.
    if (std::optional<ServerErrorLine> server = parseServerErrorLine(line.substr(at + 8))) {
      return Error{pgServerErrorText(server->severity, server->sqlstate, server->message, addr)};
    }
  }
  return Error{line.empty() ? "pg: connection failed" : line};
}

Error pgDialTimeoutError(std::string_view host, int port) {
  return Error{"connection to server at \"" + std::string(host) + "\", port " + std::to_string(port) +
               " failed: timeout expired"};
}

// The text may join the messages of several dials, so `servers` is passed in rather than counted
// from the lines.
Error pgEveryServerFailed(std::string_view libpqText, size_t servers) {
  // libpq starts a line for each server it tried; the lines below one
  // (a hint, indented) are left out.
  std::string reasons;
  size_t start = 0;
  while (start < libpqText.size()) {
    size_t end = libpqText.find('\n', start);
    if (end == std::string_view::npos) end = libpqText.size();
    const std::string line = firstLine(libpqText.substr(start, end - start));
    // "a", an indented hint and "b" on three lines become "a; b".
    if (!line.empty() && line.front() != '\t' && line.front() != ' ') reasons += (reasons.empty() ? "" : "; ") + line;
    // After a last line without a newline, start passes the size and the loop ends.
    start = end + 1;
  }
  if (reasons.empty()) reasons = "pg: connection failed";
  return Error{"pg: none of the " + std::to_string(servers) + " servers took the connection: " + reasons};
}

}  // namespace collector

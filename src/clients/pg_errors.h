// What the PostgreSQL client makes of libpq's failures: the error texts its
// callers see, and which failures end the connection. Plain functions of
// texts and fields; none needs a connection or calls libpq.
//
// Thread safety: the functions keep no state.
//
// A server error reads "SEVERITY #SQLSTATE message (addr="host:port")",
// the address quoted by quoteText. A FATAL or PANIC error ends the session,
// so its connection must be closed; a plain ERROR leaves it usable, but for
// 25006 (read_only_sql_transaction): a server that refuses writes is a
// standby, or a primary on its way out of service, and a new connection
// may find the one that now takes them. Every failure that is not a server
// error (a broken connection, a time-out, a reply the client cannot use)
// closes the connection too: nobody knows what state the session was left
// in.
//
// libpq reports some errors as text only, with messages set to verbose:
// "SEVERITY:  SQLSTATE: message", first line; such texts are read back into
// the server error they carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace collector {

// A server error keeps its SQLSTATE beside the formatted message.
struct PgError {
  Error error;
  std::string sqlstate;  // empty for errors that did not come from the server
};

// A failed statement, and whether its connection must be closed (network
// error, time-out, FATAL server error, a reply the client cannot use).
struct PgFailure {
  PgError error;
  bool closeConnection = false;
};

// Texts of failures that libpq puts no words to.
inline constexpr char kPgConnectionLost[] = "pg: connection lost";
inline constexpr char kPgCannotSend[] = "pg: cannot send the statement";
inline constexpr char kPgUnexpectedReply[] = "pg: unexpected reply to a simple query";
inline constexpr char kPgEmptyReply[] = "pg: empty reply";
inline constexpr char kPgOutOfMemory[] = "pg: out of memory";

// "SEVERITY #SQLSTATE message (addr="host:port")".
std::string pgServerErrorText(std::string_view severity, std::string_view sqlstate, std::string_view message,
                              std::string_view addr);

// The fields of an error result, as PQresultErrorField gives them (null
// when absent).
struct PgServerFields {
  const char* sqlstate = nullptr;
  const char* severity = nullptr;           // PG_DIAG_SEVERITY_NONLOCALIZED
  const char* localizedSeverity = nullptr;  // PG_DIAG_SEVERITY, for servers that send no other
  const char* message = nullptr;            // PG_DIAG_MESSAGE_PRIMARY
};

// An error the server sent in reply to a statement; closes the connection
// when the severity is FATAL or PANIC. A missing severity reads "ERROR".
PgFailure pgServerFailure(const PgServerFields& fields, std::string_view addr);

// The connection broke under a statement; `libpqText` is what libpq said.
// The server often said why before it closed (a FATAL error), and then
// that is the text; otherwise libpq's first line, or `fallback` when libpq
// said nothing. Always closes the connection.
PgFailure pgBrokenConnection(std::string_view libpqText, std::string_view fallback, std::string_view addr);

// A statement that ran out of time in `direction` ("read" or "write"):
// "read tcp host:port: i/o timeout". Closes the connection.
PgFailure pgTimeoutFailure(std::string_view direction, std::string_view addr);

// A failure of the client's own making, one of the texts above. Closes the
// connection.
PgFailure pgLocalFailure(std::string_view text);

// Why a connection failed to open, from libpq's message ("connection to
// server at ... failed: " and the reason): a server error as above, an
// authentication request libpq will not answer as "pg: unknown
// authentication message response: %d", otherwise libpq's first line.
Error pgStartupError(std::string_view libpqText, std::string_view addr);

// A dial that ran out of its time, in libpq's words.
Error pgDialTimeoutError(std::string_view host, int port);

// A dial to several servers that none of them took: "pg: none of the N
// servers took the connection: " and libpq's line for each server
// ("connection to server at ... failed: ..."), in order, joined by "; ".
Error pgEveryServerFailed(std::string_view libpqText, size_t servers);

}  // namespace collector

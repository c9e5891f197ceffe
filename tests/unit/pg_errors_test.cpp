// What the PostgreSQL client makes of libpq's failures, from the texts and
// fields libpq gives. pg_pool_test.cpp sees the same texts come from a real
// server.
#include "clients/pg_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace collector {
namespace {

// Addresses reach the failure functions already formatted and are printed as given: the IPv6 rows
// pass "[::1]:5432" with its brackets. The dial timeout alone takes a bare host and a separate
// port.
const char kAddr[] = "127.0.0.1:5432";

// Flattens message, SQLSTATE and the close flag into one string, so a single comparison checks all
// three. A failure without a SQLSTATE leaves a bare "#", as in "pg: empty reply | # | close";
// without the " | close" ending the connection is kept.
std::string describe(const PgFailure& failure) {
  return failure.error.error.message + " | #" + failure.error.sqlstate + (failure.closeConnection ? " | close" : "");
}

// Severity falls back in two steps: the untranslated field, then the translated one, then "ERROR"
// when both are null, so a 23505 without any severity keeps its connection. A null message becomes
// empty text, which leaves two spaces before "(addr=".
TEST(PgErrorsTest, ServerErrorsCloseTheConnectionWhenTheyEndTheSession) {
  const struct {
    // Filled by position: SQLSTATE, untranslated severity, translated severity, message. Swapping
    // two of the strings in a row would still compile and test something else.
    PgServerFields fields;
    std::string addr;
    std::string failure;
  } cases[] = {
      {{"22012", "ERROR", "ERROR", "division by zero"},
       kAddr,
       "ERROR #22012 division by zero (addr=\"127.0.0.1:5432\") | #22012"},
      {{"57P01", "FATAL", "FATAL", "terminating connection due to administrator command"},
       kAddr,
       "FATAL #57P01 terminating connection due to administrator command (addr=\"127.0.0.1:5432\") | #57P01 | close"},
      {{"XX000", "PANIC", "PANIC", "could not write"},
       kAddr,
       "PANIC #XX000 could not write (addr=\"127.0.0.1:5432\") | #XX000 | close"},
      // The untranslated severity decides; the translated one only stands
      // in when the server sent no other.
      {{"42P01", "ERROR", "FEHLER", "relation \"x\" does not exist"},
       kAddr,
       "ERROR #42P01 relation \"x\" does not exist (addr=\"127.0.0.1:5432\") | #42P01"},
      {{"57P01", nullptr, "FATAL", "terminating"},
       kAddr,
       "FATAL #57P01 terminating (addr=\"127.0.0.1:5432\") | #57P01 | close"},
      {{"23505", nullptr, nullptr, "duplicate key"},
       kAddr,
       "ERROR #23505 duplicate key (addr=\"127.0.0.1:5432\") | #23505"},
      {{"23505", "ERROR", "ERROR", nullptr}, kAddr, "ERROR #23505  (addr=\"127.0.0.1:5432\") | #23505"},
      {{"42P01", "ERROR", "ERROR", "no table"}, "[::1]:5432", "ERROR #42P01 no table (addr=\"[::1]:5432\") | #42P01"},
      // A plain ERROR, yet the server no longer takes writes (a standby, a
      // primary made read-only): another connection may reach the one that
      // does.
      {{"25006", "ERROR", "ERROR", "cannot execute INSERT in a read-only transaction"},
       kAddr,
       "ERROR #25006 cannot execute INSERT in a read-only transaction (addr=\"127.0.0.1:5432\") | #25006 | close"},
      // Other errors of that class leave the connection alone.
      {{"25001", "ERROR", "ERROR", "active SQL transaction"},
       kAddr,
       "ERROR #25001 active SQL transaction (addr=\"127.0.0.1:5432\") | #25001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(pgServerFailure(c.fields, c.addr)), c.failure);
  }
}

// A broken connection closes whatever libpq says; the server's last words,
// when libpq kept them, are the text.
TEST(PgErrorsTest, BrokenConnectionsTellTheServersLastWordsIfAny) {
  // Only the first line counts, with trailing blanks cut: "Broken pipe \t\r\n" ends at "pipe", and
  // LOCATION is dropped. To be taken for the server's words, it needs an upper-case severity, a
  // colon and two spaces, then a five-character code without lower-case letters and another colon.
  // An empty first line gives the fallback text even if a second line says something.
  const struct {
    std::string libpqText;
    // The 57014 row has severity ERROR and still closes, whereas the same severity in
    // pgServerFailure would keep the connection.
    std::string failure;
  } cases[] = {
      {"FATAL:  57P01: terminating connection due to administrator command\n"
       "LOCATION:  ProcessInterrupts, postgres.c:3200\n"
       "server closed the connection unexpectedly\n",
       "FATAL #57P01 terminating connection due to administrator command (addr=\"127.0.0.1:5432\") | #57P01 | close"},
      {"ERROR:  57014: canceling statement due to statement timeout\n",
       "ERROR #57014 canceling statement due to statement timeout (addr=\"127.0.0.1:5432\") | #57014 | close"},
      {"server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n",
       "server closed the connection unexpectedly | # | close"},
      {"could not send data to server: Broken pipe \t\r\n", "could not send data to server: Broken pipe | # | close"},
      {"", "pg: connection lost | # | close"},
      {"\nsecond line", "pg: connection lost | # | close"},
      // Not a server's line: kept as libpq wrote it.
      {"Fatal:  57P01: lower-case severity", "Fatal:  57P01: lower-case severity | # | close"},
      {"FATAL:  57p01: lower-case code", "FATAL:  57p01: lower-case code | # | close"},
      {"FATAL:  57P01 no colon after the code", "FATAL:  57P01 no colon after the code | # | close"},
      {"FATAL: 57P01: one space", "FATAL: 57P01: one space | # | close"},
      {":  57P01: no severity", ":  57P01: no severity | # | close"},
      {"FATAL:  57P0", "FATAL:  57P0 | # | close"},
  };
  for (const auto& c : cases) {
    // The address is added only when a server's line was recognised; other texts stand without it.
    // The input is printed on failure because two rows expect the same fallback text.
    EXPECT_EQ(describe(pgBrokenConnection(c.libpqText, kPgConnectionLost, kAddr)), c.failure) << c.libpqText;
  }
}

// After a timeout or an unexpected reply, the rest of an answer may still be on its way, and a
// reused connection could take it for the reply to its next statement. None of these failures has
// a SQLSTATE.
TEST(PgErrorsTest, FailuresOfTheClientsOwnCloseTheConnection) {
  const struct {
    PgFailure failure;
    std::string expected;
  } cases[] = {
      {pgTimeoutFailure("read", kAddr), "read tcp 127.0.0.1:5432: i/o timeout | # | close"},
      {pgTimeoutFailure("write", "[::1]:5432"), "write tcp [::1]:5432: i/o timeout | # | close"},
      {pgLocalFailure(kPgUnexpectedReply), "pg: unexpected reply to a simple query | # | close"},
      {pgLocalFailure(kPgEmptyReply), "pg: empty reply | # | close"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.failure), c.expected);
}

TEST(PgErrorsTest, StartupErrors) {
  // This prefix survives in the result when the rest is libpq's own text. It is dropped when a
  // server line with a code, or an authentication request, is recognised behind it.
  const std::string refused = "connection to server at \"127.0.0.1\", port 5432 failed: ";
  const struct {
    // Method 13 carries its number in the text; the Kerberos, SCM_CRED, GSSAPI and SSPI texts
    // carry none, so their codes 2, 6, 7 and 9 have to come from the wording.
    std::string libpqText;
    std::string error;
  } cases[] = {
      {refused + "FATAL:  28P01: password authentication failed for user \"md5_user\"\n"
                 "LOCATION:  auth_failed, auth.c:335\n",
       "FATAL #28P01 password authentication failed for user \"md5_user\" (addr=\"127.0.0.1:5432\")"},
      {refused + "Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?\n",
       refused + "Connection refused"},
      {refused + "server does not support SSL, but SSL was required\n",
       refused + "server does not support SSL, but SSL was required"},
      {refused + "FATAL: not a server line", refused + "FATAL: not a server line"},
      {"out of memory\n", "out of memory"},
      {"", "pg: connection failed"},
      // Authentication requests libpq will not answer, by their code.
      {refused + "authentication method 13 not supported\n", "pg: unknown authentication message response: 13"},
      {refused + "Kerberos 5 authentication not supported\n", "pg: unknown authentication message response: 2"},
      {refused + "SCM_CRED authentication method not supported\n", "pg: unknown authentication message response: 6"},
      {refused + "GSSAPI continuation error: Unspecified GSS failure\n",
       "pg: unknown authentication message response: 7"},
      {refused + "SSPI authentication not supported\n", "pg: unknown authentication message response: 9"},
  };
  for (const auto& c : cases) {
    // Only a message is compared here, not describe's form: a failed dial leaves no connection to
    // keep or close.
    EXPECT_EQ(pgStartupError(c.libpqText, kAddr).message, c.error) << c.libpqText;
  }
  EXPECT_EQ(pgDialTimeoutError("::1", 5433).message,
            "connection to server at \"::1\", port 5433 failed: timeout expired");
}

// Every server of a list failed: each one's first line, in libpq's order.
TEST(PgErrorsTest, ADialThatNoServerTookNamesEachOne) {
  // The two ports differ, so a swapped order would show. Each server's part starts at such a
  // prefix; the indented hint after "Connection refused" has none and is left out, and the parts
  // are joined with "; ".
  const std::string first = "connection to server at \"127.0.0.1\", port 5433 failed: ";
  const std::string second = "connection to server at \"::1\", port 5434 failed: ";
  const struct {
    std::string libpqText;
    // The count in the message is this argument, not the number of parts found in the text: empty
    // text with 3 still says "none of the 3 servers", followed by the fallback reason.
    size_t servers;
    std::string error;
  } cases[] = {
      {first + "Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?\n" + second +
           "session is read-only\n",
       2,
       "pg: none of the 2 servers took the connection: " + first + "Connection refused; " + second +
           "session is read-only"},
      {first + "timeout expired\n" + second + "FATAL:  password authentication failed for user \"u\"\n", 2,
       "pg: none of the 2 servers took the connection: " + first + "timeout expired; " + second +
           "FATAL:  password authentication failed for user \"u\""},
      {"", 3, "pg: none of the 3 servers took the connection: pg: connection failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pgEveryServerFailed(c.libpqText, c.servers).message, c.error) << c.libpqText;
  }
}

}  // namespace
}  // namespace collector

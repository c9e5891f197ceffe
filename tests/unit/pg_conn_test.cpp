// One PostgreSQL connection against a real server, without the pool:
// literals that must stay literals, the end of its session at close, TLS,
// an IPv6 address. What a
// connection shows through the pool (authentication, the startup message,
// deadlines, error texts) is in pg_pool_test.cpp, where the pool's share in
// it is checked too.
#include "clients/pg_conn.h"
#include "app/init.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/pg_server.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

using testing::PgAuth;
using testing::PgServer;

const char kPassword[] = "s3cret 'quoted' \\ pass";

class PgConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clearPgEnvironment();  // as start-up does, before any thread exists
    server_ = new PgServer();
    Status up = server_->start();
    ASSERT_TRUE(up) << up.error().message;
    ASSERT_TRUE(server_->createDatabase("ruvo"));
    ASSERT_TRUE(server_->createUser("scram_user", kPassword, PgAuth::kScram));
    ASSERT_TRUE(server_->createUser("scs_off_user", kPassword, PgAuth::kScram));
    ASSERT_TRUE(server_->exec("ALTER ROLE scs_off_user SET standard_conforming_strings = off"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static PgOptions optionsFor(const std::string& user) {
    PgOptions options;
    options.host = "127.0.0.1";
    options.port = server_->port();
    options.user = user;
    options.password = kPassword;
    return options;
  }

  static PgServer* server_;
};

PgServer* PgConnTest::server_ = nullptr;

TEST_F(PgConnTest, LiteralsStayLiteralsWhateverStandardConformingStrings) {
  struct Case {
    std::string text;
    std::string standard;  // the literal with standard_conforming_strings on
  };
  const Case cases[] = {
      {"1 2 3 4 5", "'1 2 3 4 5'"},     {"it's", "'it''s'"},
      {"back\\slash", "'back\\slash'"}, {"\\'; SELECT 1; --", "'\\''; SELECT 1; --'"},
      {"ends in \\", "'ends in \\'"},   {std::string("nul\0byte", 8), "'nulbyte'"},
  };
  for (const char* user : {"scram_user", "scs_off_user"}) {
    Result<std::unique_ptr<PgConn>> conn = PgConn::dial(optionsFor(user));
    ASSERT_TRUE(conn) << conn.error().message;
    auto setting = (*conn)->execute("SHOW standard_conforming_strings");
    ASSERT_TRUE(setting);
    bool conforming = setting->rows.at(0).at(0) == std::string("on");
    EXPECT_EQ(conforming, std::string(user) == "scram_user");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(user) + ": " + c.standard);
      std::string literal = (*conn)->literal(c.text);
      if (conforming) {
        EXPECT_EQ(literal, c.standard);
      }
      EXPECT_EQ(standardTextLiteral(c.text), c.standard);
      auto rows = (*conn)->execute("SELECT " + literal + "::text, 1");
      ASSERT_TRUE(rows) << rows.error().error.error.message;
      std::string expected;
      for (char ch : c.text) {
        if (ch != '\0') expected += ch;
      }
      EXPECT_EQ(rows->rows.at(0), (std::vector<std::optional<std::string>>{expected, "1"}));
    }
    EXPECT_TRUE((*conn)->reusable());
  }
}

// The server ends a session after its Terminate, in its own time (here it
// drops many temporary tables first), and closes its end of the socket
// only once the session is gone: the destructor waits for that, so a slot
// freed after it never stands beside a session still ending.
TEST_F(PgConnTest, DestroyingAConnectionReturnsOnceItsSessionHasEnded) {
  Result<std::unique_ptr<PgConn>> conn = PgConn::dial(optionsFor("scram_user"));
  ASSERT_TRUE(conn) << conn.error().message;
  auto pid = (*conn)->execute("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  ASSERT_TRUE((*conn)->execute(
      "DO $$BEGIN FOR i IN 1..400 LOOP EXECUTE format('CREATE TEMP TABLE slow_exit_%s (a int)', i); END LOOP; END$$"));
  conn->reset();
  auto left = server_->exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + *pid->rows.at(0).at(0));
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(left->at(0).at(0), "0");
}

// A self-signed certificate for localhost and 127.0.0.1, made with the
// openssl command: `name`.crt and `name`.key in `dir`.
Status makeCertificate(const testing::TempDir& dir, const std::string& name) {
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      dir.file(name + ".key") + "' -out '" + dir.file(name + ".crt") + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return fail("openssl req failed: " + command);
  return {};
}

// A server with ssl=on that takes its users over TLS only: sslmode
// "require" encrypts, "verify-full" also checks the certificate against
// the root certificate given and the host name, and "disable" (the
// default) is refused.
TEST(PgConnTlsTest, SslModesAgainstAServerWithASelfSignedCertificate) {
  testing::TempDir dir;
  ASSERT_TRUE(makeCertificate(dir, "server"));
  ASSERT_TRUE(makeCertificate(dir, "stranger"));  // same names, another key: not the server's
  clearPgEnvironment();
  PgServer server({.sslCertFile = dir.file("server.crt"), .sslKeyFile = dir.file("server.key")});
  Status up = server.start();
  ASSERT_TRUE(up) << up.error().message;
  ASSERT_TRUE(server.createUser("tls_user", kPassword, PgAuth::kScram));

  const struct {
    std::string host;
    std::string sslMode;
    std::string rootCert;
    std::string error;  // a part of the dial's error; empty: it connects, encrypted
  } cases[] = {
      {"127.0.0.1", "disable", "", "no encryption"},
      {"127.0.0.1", "require", "", ""},
      {"127.0.0.1", "verify-full", dir.file("server.crt"), ""},
      {"localhost", "verify-full", dir.file("server.crt"), ""},
      {"127.0.0.1", "verify-full", dir.file("stranger.crt"), "certificate verify failed"},
      // With a root certificate, require checks the chain as well.
      {"127.0.0.1", "require", dir.file("stranger.crt"), "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.sslMode + " " + c.rootCert);
    PgOptions options;
    options.host = c.host;
    options.port = server.port();
    options.user = "tls_user";
    options.password = kPassword;
    options.database = "postgres";
    options.sslMode = c.sslMode;
    options.sslRootCert = c.rootCert;
    Result<std::unique_ptr<PgConn>> conn = PgConn::dial(options);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().message.find(c.error), std::string::npos) << conn.error().message;
      EXPECT_EQ(conn.error().message.find(kPassword), std::string::npos);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message;
    auto encrypted = (*conn)->execute("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_TRUE(encrypted) << encrypted.error().error.error.message;
    EXPECT_EQ(encrypted->rows.at(0).at(0), std::optional<std::string>("t"));
  }
}

// "[::1]:port" in COLLECTOR_DB_ADDR reaches libpq as the bare address;
// error texts show it in brackets again.
TEST(PgConnIpv6Test, AnIpv6AddressWithoutBrackets) {
  if (!testing::ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback on this host";
  clearPgEnvironment();
  PgServer server({.sslCertFile = "", .sslKeyFile = "", .ipv6 = true});
  Status up = server.start();
  ASSERT_TRUE(up) << up.error().message;
  ASSERT_TRUE(server.createUser("v6_user", kPassword, PgAuth::kScram));
  Settings settings;
  settings.dbAddrs = {{"::1", server.port()}};
  settings.dbUser = "v6_user";
  settings.dbPassword = kPassword;
  settings.dbName = "postgres";
  Result<std::unique_ptr<PgConn>> conn = PgConn::dial(pgOptions(settings));
  ASSERT_TRUE(conn) << conn.error().message;
  auto peer = (*conn)->execute("SELECT host(inet_client_addr())");
  ASSERT_TRUE(peer) << peer.error().error.error.message;
  EXPECT_EQ(peer->rows.at(0).at(0), std::optional<std::string>("::1"));
  auto failed = (*conn)->execute("SELECT * FROM missing_table");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().error.error.message.find("(addr=\"[::1]:" + std::to_string(server.port()) + "\")"),
            std::string::npos)
      << failed.error().error.error.message;
}

}  // namespace
}  // namespace collector

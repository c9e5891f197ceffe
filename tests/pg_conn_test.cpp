// One PostgreSQL connection against a real server, without the pool:
// literals that must stay literals. What a connection shows through the
// pool (authentication, the startup message, deadlines, error texts) is in
// pg_pool_test.cpp, where the pool's share in it is checked too.
#include "pg_conn.h"
#include "init.h"

#include <gtest/gtest.h>

#include "support/pg_server.h"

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
    ASSERT_TRUE(server_->createUser("scram_user", kPassword, PgAuth::Scram));
    ASSERT_TRUE(server_->createUser("scs_off_user", kPassword, PgAuth::Scram));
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

}  // namespace
}  // namespace collector

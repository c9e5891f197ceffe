// The PostgreSQL client against a real server: authentication, what the
// startup message carries, the pool's limits and idle handling, deadlines
// and server errors; against a primary and its synchronous standby, where
// writes go and what becomes of connections when the primary stops taking
// them. Literals, a matter of one connection, are in pg_conn_test.cpp.
#include "clients/pg_pool.h"
#include "app/init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/backlog.h"
#include "support/pg_server.h"
#include "support/pg_sessions.h"
#include "support/ports.h"
#include "support/wait.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::LoggedStatement;
using testing::PgAuth;
using testing::PgServer;

// Variables an operator's shell may carry. Start-up clears every PG*
// variable before any thread exists; so does this binary, before main.
[[maybe_unused]] const bool kEnvironmentCleared = [] {
  setenv("PGAPPNAME", "leaked_app", 1);
  setenv("PGOPTIONS", "-c search_path=leaked", 1);
  setenv("PGCLIENTENCODING", "LATIN1", 1);
  setenv("PGDATESTYLE", "SQL, DMY", 1);
  clearPgEnvironment();
  return true;
}();

const char kPassword[] = "s3cret 'quoted' \\ pass";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PgPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PgServer();
    Status up = server_->start();
    ASSERT_TRUE(up) << up.error().message;
    ASSERT_TRUE(server_->createDatabase("ruvo"));
    ASSERT_TRUE(server_->createUser("md5_user", kPassword, PgAuth::kMd5));
    ASSERT_TRUE(server_->createUser("scram_user", kPassword, PgAuth::kScram));
    ASSERT_TRUE(server_->createUser("cleartext_user", kPassword, PgAuth::kCleartext));
    ASSERT_TRUE(server_->createUser("gss_user", kPassword, PgAuth::kGss));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static PgOptions optionsFor(const std::string& user, const std::string& password = kPassword) {
    PgOptions options;
    options.host = "127.0.0.1";
    options.port = server_->port();
    options.user = user;
    options.password = password;
    return options;
  }

  static int backendPid(PgTx& tx) {
    auto rows = tx.query("SELECT pg_backend_pid()");
    EXPECT_TRUE(rows) << rows.error().error.message;
    return rows ? std::atoi(rows->rows.at(0).at(0)->c_str()) : -1;
  }

  // Whether the server still has a session with this backend pid; waits
  // up to 5 s for it to reach `alive`.
  static bool sessionAliveBecomes(int pid, bool alive) {
    for (int i = 0; i < 250; ++i) {
      auto rows = server_->exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
      if (rows && rows->at(0).at(0) == std::string(alive ? "1" : "0")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::string quotedAddr() { return quoteText(server_->address()); }

  static PgServer* server_;
};

PgServer* PgPoolTest::server_ = nullptr;

TEST_F(PgPoolTest, PasswordMethodsConnectAndOthersAreRefused) {
  struct Case {
    std::string user;
    std::string password;
    std::string error;       // empty: connects
    std::string authLogged;  // the server's record of the method used
  };
  const Case cases[] = {
      {"md5_user", kPassword, "", "method=md5"},
      {"scram_user", kPassword, "", "method=scram-sha-256"},
      {"cleartext_user", kPassword, "", "method=password"},
      {"md5_user", "wrong",
       "FATAL #28P01 password authentication failed for user \"md5_user\" (addr=" + quotedAddr() + ")", ""},
      {"scram_user", "wrong",
       "FATAL #28P01 password authentication failed for user \"scram_user\" (addr=" + quotedAddr() + ")", ""},
      {"gss_user", kPassword, "pg: unknown authentication message response: 7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    PgPool pool(optionsFor(c.user, c.password));
    size_t logged = server_->logText().size();
    Result<PgTx> tx = pool.begin();
    if (!c.error.empty()) {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().message, c.error);
      EXPECT_EQ(pool.stats().open, 0u);
      continue;
    }
    ASSERT_TRUE(tx) << tx.error().message;
    auto rows = tx->query("SELECT current_user");
    ASSERT_TRUE(rows) << rows.error().error.message;
    EXPECT_EQ(rows->rows.at(0).at(0), c.user);
    ASSERT_TRUE(tx->commit());
    std::string log = server_->logText().substr(logged);
    EXPECT_NE(log.find("connection authenticated: identity=\"" + c.user + "\" " + c.authLogged), std::string::npos)
        << log;
  }
}

// The startup message carries user, database and the DateStyle that
// stored times are read in; nothing from the environment.
TEST_F(PgPoolTest, StartupCarriesUserDatabaseAndTheDateStyle) {
  EXPECT_EQ(std::getenv("PGAPPNAME"), nullptr);
  PgPool pool(optionsFor("scram_user"));
  size_t mark = server_->mark();
  Result<PgTx> tx = pool.begin();
  ASSERT_TRUE(tx) << tx.error().message;
  // Each of these would differ had PGAPPNAME, PGOPTIONS, PGCLIENTENCODING
  // or PGDATESTYLE reached the startup message; DateStyle alone comes
  // from the client, and only it.
  auto rows = tx->query(
      "SELECT current_setting('application_name'), current_setting('search_path'), "
      "current_setting('client_encoding'), current_setting('DateStyle'), "
      "(SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()), "
      "(SELECT string_agg(name, ',' ORDER BY name) FROM pg_settings WHERE source = 'client')");
  ASSERT_TRUE(rows) << rows.error().error.message;
  EXPECT_EQ(rows->rows.at(0),
            (std::vector<std::optional<std::string>>{"", "\"$user\", public", "UTF8", "ISO, MDY", "", "DateStyle"}));
  ASSERT_TRUE(tx->commit());
  std::vector<LoggedStatement> logged = server_->statements(mark, "scram_user");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].text, "BEGIN");
  EXPECT_EQ(logged[0].application, "[unknown]");  // how the server logs an empty name
  EXPECT_EQ(logged[0].database, "ruvo");
}

TEST_F(PgPoolTest, TwentyHeldThenTheNextWaitsThreeSecondsAndReuseIsLifo) {
  PgPool pool(optionsFor("md5_user"));  // the production pool settings
  std::vector<PgTx> held;
  std::vector<int> pids;
  for (int i = 0; i < 20; ++i) {
    Result<PgTx> tx = pool.begin();
    ASSERT_TRUE(tx) << tx.error().message;
    pids.push_back(backendPid(*tx));
    held.push_back(std::move(*tx));
  }
  EXPECT_EQ(pool.stats().open, 20u);
  EXPECT_EQ(pool.stats().waits, 0u);

  auto start = std::chrono::steady_clock::now();
  Result<PgTx> extra = pool.begin();
  double waited = secondsSince(start);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message, "pg: connection pool timeout");
  EXPECT_GE(waited, 2.9);
  EXPECT_LT(waited, 4.5);
  EXPECT_EQ(pool.stats().waits, 1u);
  EXPECT_EQ(pool.stats().timeouts, 1u);

  // Most recently returned first.
  ASSERT_TRUE(held[5].commit());
  ASSERT_TRUE(held[7].commit());
  Result<PgTx> first = pool.begin();
  Result<PgTx> second = pool.begin();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(backendPid(*first), pids[7]);
  EXPECT_EQ(backendPid(*second), pids[5]);
  EXPECT_EQ(pool.stats().open, 20u);
}

TEST_F(PgPoolTest, IdleConnectionsAreClosed) {
  {
    // By the sweep.
    PgOptions options = optionsFor("scram_user");
    options.idleTimeout = 300ms;
    options.idleCheckFrequency = 100ms;
    PgPool pool(options);
    Result<PgTx> tx = pool.begin();
    ASSERT_TRUE(tx);
    int pid = backendPid(*tx);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(pool.stats().idle, 1u);
    // The slot is freed only after the connection was closed.
    EXPECT_TRUE(testing::waitUntil([&] { return pool.stats().open == 0; }, 5s));
    EXPECT_TRUE(sessionAliveBecomes(pid, false));
  }
  {
    // At take-out, with the sweep out of the way.
    PgOptions options = optionsFor("scram_user");
    options.idleTimeout = 200ms;
    options.idleCheckFrequency = 1h;
    PgPool pool(options);
    Result<PgTx> tx = pool.begin();
    ASSERT_TRUE(tx);
    int stale = backendPid(*tx);
    ASSERT_TRUE(tx->commit());
    std::this_thread::sleep_for(300ms);
    Result<PgTx> next = pool.begin();
    ASSERT_TRUE(next);
    EXPECT_NE(backendPid(*next), stale);
    EXPECT_TRUE(sessionAliveBecomes(stale, false));
    EXPECT_EQ(pool.stats().open, 1u);
  }
}

TEST_F(PgPoolTest, NetworkFailuresOnConnect) {
  {
    PgOptions options = optionsFor("scram_user");
    options.port = testing::freeLoopbackPort();
    PgPool pool(options);
    Result<PgTx> tx = pool.begin();
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().message, "connection to server at \"127.0.0.1\", port " + std::to_string(options.port) +
                                      " failed: Connection refused");
    EXPECT_EQ(pool.stats().open, 0u);
  }
  {
    // A peer that takes the TCP connection and never answers the startup.
    testing::Backlog listener;
    ASSERT_GT(listener.port(), 0);
    PgOptions options = optionsFor("scram_user");
    options.port = listener.port();
    options.dialTimeout = 300ms;
    PgPool pool(options);
    auto start = std::chrono::steady_clock::now();
    Result<PgTx> tx = pool.begin();
    double waited = secondsSince(start);
    listener.close();
    ASSERT_FALSE(tx);
    EXPECT_NE(tx.error().message.find("timeout expired"), std::string::npos) << tx.error().message;
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 2.0);
    EXPECT_EQ(pool.stats().open, 0u);
  }
}

TEST_F(PgPoolTest, ServerRestartClosesStaleConnections) {
  PgPool pool(optionsFor("scram_user"));
  Result<PgTx> idle = pool.begin();
  Result<PgTx> busy = pool.begin();
  ASSERT_TRUE(idle && busy);
  ASSERT_TRUE(idle->commit());
  ASSERT_EQ(pool.stats().idle, 1u);

  server_->stop();
  // The transaction under way meets the shutdown: its next statement gets
  // the server's last words, and its connection is closed.
  auto cut = busy->query("SELECT 1");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().error.message,
            "FATAL #57P01 terminating connection due to administrator command (addr=" + quotedAddr() + ")");
  EXPECT_EQ(pool.stats().open, 1u);
  // The idle one, which the server closed too, is dropped at take-out
  // before anything is sent on it; the new one is refused.
  Result<PgTx> down = pool.begin();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message.find("Connection refused"), std::string::npos) << down.error().message;
  EXPECT_EQ(pool.stats().open, 0u);

  Status up = server_->start();
  ASSERT_TRUE(up) << up.error().message;
  Result<PgTx> fresh = pool.begin();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fresh->commit());
}

TEST_F(PgPoolTest, ReadDeadlineClosesTheConnection) {
  PgOptions options = optionsFor("scram_user");
  options.readTimeout = 300ms;
  PgPool pool(options);
  Result<PgTx> tx = pool.begin();
  ASSERT_TRUE(tx);
  int pid = backendPid(*tx);
  auto start = std::chrono::steady_clock::now();
  auto slow = tx->query("SELECT pg_sleep(2)");
  double waited = secondsSince(start);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().error.message, "read tcp " + server_->address() + ": i/o timeout");
  EXPECT_EQ(slow.error().sqlstate, "");
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 1.5);
  // The session was still sleeping when the statement was given up: the
  // pool asked the server to cancel it, and the slot was freed once the
  // session had ended, long before the sleep would have.
  ASSERT_TRUE(testing::waitUntil([&] { return pool.stats().open == 0; }, 5s));
  EXPECT_LT(secondsSince(start), 1.5);
  auto left = server_->exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->at(0).at(0), "0");
  EXPECT_NE(server_->logText().find(std::to_string(pid) +
                                    "|scram_user|ruvo|[unknown]|ERROR:  canceling statement due to user request"),
            std::string::npos);
  EXPECT_FALSE(tx->query("SELECT 1"));
  EXPECT_FALSE(tx->commit());

  Result<PgTx> fresh = pool.begin();
  ASSERT_TRUE(fresh);
  EXPECT_NE(backendPid(*fresh), pid);
}

TEST_F(PgPoolTest, ServerErrorsKeepOrCloseTheConnectionBySeverity) {
  PgPool pool(optionsFor("md5_user"));
  Result<PgTx> tx = pool.begin();
  ASSERT_TRUE(tx);
  int pid = backendPid(*tx);

  // ERROR: the connection survives and goes back after ROLLBACK.
  auto failed = tx->query("SELECT 1/0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.message, "ERROR #22012 division by zero (addr=" + quotedAddr() + ")");
  EXPECT_EQ(failed.error().sqlstate, "22012");
  tx->rollback();
  EXPECT_EQ(pool.stats().open, 1u);
  EXPECT_EQ(pool.stats().idle, 1u);

  // FATAL: the server ends the session. The transaction under way on it
  // gets the server's words and loses its connection.
  Result<PgTx> again = pool.begin();
  ASSERT_TRUE(again);
  EXPECT_EQ(backendPid(*again), pid);
  ASSERT_TRUE(server_->exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"));
  ASSERT_TRUE(sessionAliveBecomes(pid, false));
  auto broken = again->query("SELECT 1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().error.message,
            "FATAL #57P01 terminating connection due to administrator command (addr=" + quotedAddr() + ")");
  EXPECT_EQ(broken.error().sqlstate, "57P01");
  EXPECT_EQ(pool.stats().open, 0u);

  // An idle connection whose session the server ended is not handed out:
  // the next BEGIN runs on a new one.
  Result<PgTx> fresh = pool.begin();
  ASSERT_TRUE(fresh) << fresh.error().message;
  const int freshPid = backendPid(*fresh);
  EXPECT_NE(freshPid, pid);
  ASSERT_TRUE(fresh->commit());
  ASSERT_TRUE(server_->exec("SELECT pg_terminate_backend(" + std::to_string(freshPid) + ")"));
  ASSERT_TRUE(sessionAliveBecomes(freshPid, false));
  Result<PgTx> next = pool.begin();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(backendPid(*next), freshPid);
  EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PgPoolTest, ManyThreadsShareASmallPool) {
  PgOptions options = optionsFor("scram_user");
  options.poolSize = 3;
  PgPool pool(options);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Result<PgTx> tx = pool.begin();
        if (!tx) continue;
        if (tx->query("SELECT 1") && tx->commit()) ++stored;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), 60);
  EXPECT_LE(pool.stats().open, 3u);
}

// A primary and its synchronous standby, listed standby first as an
// operator may list them; each test makes its own pair, since most of them
// end it.
struct FailoverPair {
  static constexpr const char* kUser = "ha_user";

  Status start() {
    if (Status up = testing::startPrimaryWithStandby(primary, standby); !up) return up;
    return primary.createResultsDatabase("ruvo", SCHEMA_FILE, kUser, kPassword);
  }

  PgOptions options() const {
    PgOptions options;
    options.host = standby.host();
    options.port = standby.port();
    options.moreHosts = {HostPort{primary.host(), primary.port()}};
    options.user = kUser;
    options.password = kPassword;
    return options;
  }

  PgServer primary{testing::durablePgOptions()};
  PgServer standby{testing::durablePgOptions()};
};

class PgPoolFailoverTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = FailoverPair::kUser;

  void SetUp() override {
    Status up = pair_.start();
    ASSERT_TRUE(up) << up.error().message;
  }

  PgOptions options() const { return pair_.options(); }

  static Status insert(PgPool& pool, int issue) {
    Result<PgTx> tx = pool.begin();
    if (!tx) return std::unexpected(tx.error());
    auto inserted =
        tx->query("INSERT INTO data (type, issue, data) VALUES (4, " + std::to_string(issue) + ", '1 2 3 4 5')");
    if (!inserted) return std::unexpected(inserted.error().error);
    return tx->commit();
  }

  static int backendPid(PgTx& tx) {
    auto rows = tx.query("SELECT pg_backend_pid()");
    EXPECT_TRUE(rows) << rows.error().error.message;
    return rows ? std::atoi(rows->rows.at(0).at(0)->c_str()) : -1;
  }

  static bool sessionGone(const PgServer& server, int pid) {
    return testing::waitUntil(
        [&] {
          auto rows = server.exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
          return rows && rows->at(0).at(0) == std::string("0");
        },
        5s);
  }

  static std::string rows(const PgServer& server) {
    auto count = server.exec("SELECT count(*) FROM data", "ruvo");
    return count ? count->at(0).at(0).value_or("NULL") : count.error().message;
  }

  FailoverPair pair_;
  PgServer& primary_ = pair_.primary;
  PgServer& standby_ = pair_.standby;
};

TEST_F(PgPoolFailoverTest, WithTheStandbyListedFirstRowsGoToThePrimary) {
  PgPool pool(options());
  EXPECT_EQ(pool.server().address, "");
  const size_t standbyMark = standby_.mark();
  const size_t primaryMark = primary_.mark();
  for (int issue = 1; issue <= 3; ++issue) ASSERT_TRUE(insert(pool, issue));
  EXPECT_EQ(pool.server().address, primary_.address());
  EXPECT_EQ(pool.server().changes, 0u);
  EXPECT_EQ(rows(primary_), "3");
  // libpq told the two apart from what the servers report at login: not a
  // statement reached the standby, and the primary saw only the daemon's.
  EXPECT_EQ(standby_.statementTexts(standbyMark, kUser), std::vector<std::string>{});
  const std::vector<std::string> logged = primary_.statementTexts(primaryMark, kUser);
  ASSERT_EQ(logged.size(), 9u);
  EXPECT_EQ(logged[0], "BEGIN");
  EXPECT_EQ(logged[1].rfind("INSERT INTO data", 0), 0u) << logged[1];
  // Error texts name the server the connection reached.
  Result<PgTx> tx = pool.begin();
  ASSERT_TRUE(tx) << tx.error().message;
  auto failed = tx->query("SELECT 1/0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.message, "ERROR #22012 division by zero (addr=\"" + primary_.address() + "\")");
}

// libpq alone gives up on its list at a server that refuses the login; the
// dial goes on after it.
TEST_F(PgPoolFailoverTest, AServerThatRefusesTheLoginDoesNotKeepThePrimaryOut) {
  PgServer stranger;  // knows no such user
  ASSERT_TRUE(stranger.start());
  PgOptions listed = options();
  listed.moreHosts.insert(listed.moreHosts.begin(), HostPort{standby_.host(), standby_.port()});
  listed.host = stranger.host();
  listed.port = stranger.port();
  PgPool pool(listed);
  ASSERT_TRUE(insert(pool, 1));
  EXPECT_EQ(pool.server().address, primary_.address());

  // With the primary gone too, each server's reason, in order.
  primary_.stop();
  Result<PgTx> none = pool.begin();
  ASSERT_FALSE(none);
  const auto failed = [](const PgServer& server, const std::string& reason) {
    return "connection to server at \"" + server.host() + "\", port " + std::to_string(server.port()) +
           " failed: " + reason;
  };
  EXPECT_EQ(none.error().message, "pg: none of the 3 servers took the connection: " +
                                      failed(stranger, "FATAL:  password authentication failed for user \"ha_user\"") +
                                      "; " + failed(standby_, "session is read-only") + "; " +
                                      failed(primary_, "Connection refused"));
}

TEST_F(PgPoolFailoverTest, AConnectionToAServerThatBecameReadOnlyIsReplacedNeverReused) {
  PgPool pool(options());
  int first = -1;
  {
    Result<PgTx> tx = pool.begin();
    ASSERT_TRUE(tx) << tx.error().message;
    first = backendPid(*tx);
    ASSERT_TRUE(tx->query("INSERT INTO data (type, issue, data) VALUES (4, 1, '1 2 3 4 5')"));
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_EQ(pool.stats().idle, 1u);

  // The primary stops taking writes while the connection is idle.
  ASSERT_TRUE(primary_.setReadOnly(true));
  {
    Result<PgTx> tx = pool.begin();
    ASSERT_TRUE(tx) << tx.error().message;
    EXPECT_EQ(backendPid(*tx), first);
    auto refused = tx->query("INSERT INTO data (type, issue, data) VALUES (4, 2, '1 2 3 4 5')");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sqlstate, "25006");
    EXPECT_EQ(refused.error().error.message,
              "ERROR #25006 cannot execute INSERT in a read-only transaction (addr=\"" + primary_.address() + "\")");
    // Closed at once, not after the rollback.
    EXPECT_EQ(pool.stats().open, 0u);
  }
  EXPECT_TRUE(sessionGone(primary_, first));

  // No server takes writes now: the dial says so for each one.
  Result<PgTx> none = pool.begin();
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message.rfind("pg: none of the 2 servers took the connection: connection to server at \"" +
                                     standby_.host() + "\", port " + std::to_string(standby_.port()) + " failed: ",
                                 0),
      0u)
      << none.error().message;
  EXPECT_NE(none.error().message.find("port " + std::to_string(primary_.port()) + " failed: "), std::string::npos)
      << none.error().message;
  EXPECT_EQ(pool.stats().open, 0u);

  // The standby is promoted: the next connection is its.
  ASSERT_TRUE(standby_.promote());
  const size_t oldPrimaryMark = primary_.mark();
  ASSERT_TRUE(insert(pool, 2));
  EXPECT_EQ(pool.server().address, standby_.address());
  EXPECT_EQ(pool.server().changes, 1u);
  EXPECT_EQ(rows(standby_), "2");
  EXPECT_EQ(primary_.statementTexts(oldPrimaryMark, kUser), std::vector<std::string>{});
}

// A transaction that only reads goes through on a server that has turned
// read-only; its connection still does not go back: the server said, in
// its reports, that it refuses writes.
TEST_F(PgPoolFailoverTest, AReadOnlyServersConnectionIsNotGivenBackAfterAReadingTransaction) {
  PgPool pool(options());
  Status stored = insert(pool, 1);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_TRUE(primary_.setReadOnly(true));
  Result<PgTx> tx = pool.begin();
  ASSERT_TRUE(tx) << tx.error().message;
  const int pid = backendPid(*tx);
  ASSERT_TRUE(tx->query("SELECT count(*) FROM data"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(pool.stats().open, 0u);
  EXPECT_TRUE(sessionGone(primary_, pid));
}

// What a failover shows the pool: the old primary ends its sessions (57P01
// to a transaction under way; an idle connection finds its socket closed)
// or vanishes at once (the connection is lost). None of those connections
// goes back; the next dial finds the promoted standby, with every row the
// old primary acknowledged.
TEST_F(PgPoolFailoverTest, AfterTheStandbysPromotionNoOldConnectionIsReused) {
  for (const bool immediate : {false, true}) {
    SCOPED_TRACE(immediate ? "immediate stop" : "fast stop");
    // The fixture's pair for the first round, a new one for the second.
    FailoverPair fresh;
    if (immediate) {
      Status up = fresh.start();
      ASSERT_TRUE(up) << up.error().message;
    }
    FailoverPair& pair = immediate ? fresh : pair_;
    PgServer& primary = pair.primary;
    PgServer& standby = pair.standby;
    PgPool pool(pair.options());
    for (int issue = 1; issue <= 5; ++issue) ASSERT_TRUE(insert(pool, issue));
    Result<PgTx> busy = pool.begin();
    Result<PgTx> idle = pool.begin();
    ASSERT_TRUE(busy && idle);
    ASSERT_TRUE(idle->commit());
    ASSERT_EQ(pool.stats().open, 2u);
    ASSERT_EQ(pool.stats().idle, 1u);

    if (immediate) {
      primary.stopImmediate();
    } else {
      primary.stop();
    }
    ASSERT_TRUE(standby.promote());
    auto cut = busy->query("SELECT 1");
    ASSERT_FALSE(cut);
    if (!immediate) {
      EXPECT_EQ(cut.error().sqlstate, "57P01") << cut.error().error.message;
    }
    EXPECT_EQ(pool.stats().open, 1u);

    const size_t mark = standby.mark();
    ASSERT_TRUE(insert(pool, 6));
    EXPECT_EQ(pool.stats().open, 1u);  // the idle one was dropped at take-out, before use
    EXPECT_EQ(pool.server().address, standby.address());
    EXPECT_EQ(pool.server().changes, 1u);
    EXPECT_EQ(standby.statementTexts(mark, kUser).front(), "BEGIN");
    EXPECT_EQ(rows(standby), "6");
  }
}

// A server that stops answering: a synchronous standby that is missing
// (every COMMIT waits for it), a table locked by another session (every
// statement on it waits). The pool never holds more sessions than its
// size on the server, cancels the statements it gives up and never a
// COMMIT; once the server answers again, every draw is stored.
namespace hang {

constexpr const char* kUser = "hang_user";
constexpr size_t kPoolSize = 20;  // the production pool

PgOptions optionsOf(const PgServer& server) {
  PgOptions options;
  options.port = server.port();
  options.user = kUser;
  options.password = kPassword;
  return options;
}

Status startWithResults(PgServer& server) {
  if (Status up = server.start(); !up) return up;
  return server.createResultsDatabase("ruvo", SCHEMA_FILE, kUser, kPassword);
}

std::string count(const PgServer& server, const std::string& sql, const std::string& db = "postgres") {
  auto rows = server.exec(sql, db);
  return rows ? rows->at(0).at(0).value_or("NULL") : rows.error().message;
}

int sessionsOf(const PgServer& server) { return testing::pgSessionsOf(server, kUser); }

// One draw as the ingest stores it: select, insert when missing, commit.
Status storeDraw(PgPool& pool, int64_t issue) {
  Result<PgTx> tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  const std::string where = "type = 4 AND issue = " + std::to_string(issue);
  auto found = tx->query("SELECT id FROM data WHERE " + where);
  if (!found) return std::unexpected(found.error().error);
  if (found->rows.empty()) {
    auto inserted =
        tx->query("INSERT INTO data (type, issue, data) VALUES (4, " + std::to_string(issue) + ", '1 2 3 4 5')");
    if (!inserted) return std::unexpected(inserted.error().error);
  }
  return tx->commit();
}

// What one fault did: the most sessions seen while it lasted and after,
// the draws taken and stored, and those that writers gave up on.
struct Outcome {
  std::string fault;
  int maxSessions = 0;
  int samples = 0;
  int64_t draws = 0;
  std::string rows;       // "count/distinct issues" in data
  int64_t abandoned = 0;  // draws a writer could not store within the test's time
  size_t drainingAfter = 0;
  std::string profile;  // the most sessions of each 5 s
};

// Writers store draws one after another through one pool (more writers
// than the pool has slots), a new one every second, each tried again every
// 200 ms until stored; the fault begins after 2 s and lasts `hold`; new
// draws stop coming 2 s after it ends.
template <class Begin, class End>
Outcome underFault(const std::string& fault, const PgServer& server, std::chrono::seconds hold, Begin begin, End end) {
  Outcome outcome;
  outcome.fault = fault;
  PgPool pool(optionsOf(server));
  testing::PgSessionSampler sampler(server, kUser);
  std::atomic<bool> producing{true};
  std::atomic<int64_t> nextIssue{1};
  std::atomic<int64_t> abandoned{0};
  const auto giveUpAt = std::chrono::steady_clock::now() + hold + 90s;
  std::vector<std::thread> writers;
  for (size_t w = 0; w < kPoolSize + 4; ++w) {
    writers.emplace_back([&] {
      while (producing) {
        const int64_t issue = nextIssue++;
        while (!storeDraw(pool, issue)) {
          if (std::chrono::steady_clock::now() > giveUpAt) {
            ++abandoned;
            return;
          }
          std::this_thread::sleep_for(200ms);
        }
        std::this_thread::sleep_for(1s);
      }
    });
  }
  std::this_thread::sleep_for(2s);
  begin();
  std::this_thread::sleep_for(hold);
  end();
  std::this_thread::sleep_for(2s);
  producing = false;
  for (std::thread& writer : writers) writer.join();
  // Every connection given up has been answered by now, or still holds
  // its slot.
  testing::waitUntil([&] { return pool.stats().draining == 0; }, 10s);
  sampler.stop();
  outcome.maxSessions = sampler.most();
  outcome.samples = static_cast<int>(sampler.samples());
  outcome.profile = sampler.profile(5s);
  outcome.draws = nextIssue - 1;
  outcome.rows = count(server, "SELECT count(*) || '/' || count(DISTINCT issue) FROM data", "ruvo");
  outcome.abandoned = abandoned;
  outcome.drainingAfter = pool.stats().draining;
  return outcome;
}

}  // namespace hang

TEST(PgPoolHangTest, SessionsStayWithinThePoolWhileTheServerHangs) {
  PgServer syncServer(testing::durablePgOptions());  // commits wait for a standby only with synchronous_commit on
  PgServer lockServer;
  for (PgServer* server : {&syncServer, &lockServer}) {
    Status up = hang::startWithResults(*server);
    ASSERT_TRUE(up) << up.error().message;
  }
  std::unique_ptr<PgConn> locker;
  std::vector<hang::Outcome> outcomes(2);
  std::thread missingStandby([&] {
    outcomes[0] = hang::underFault(
        "missing synchronous standby for 30 s", syncServer, 30s,
        [&] { EXPECT_TRUE(syncServer.nameSynchronousStandbys("missing_standby")); },
        [&] { EXPECT_TRUE(syncServer.nameSynchronousStandbys("")); });
  });
  std::thread lockedTable([&] {
    outcomes[1] = hang::underFault(
        "table locked for 40 s", lockServer, 40s,
        [&] {
          PgOptions superuser;
          superuser.port = lockServer.port();
          superuser.user = PgServer::kSuperuser;
          Result<std::unique_ptr<PgConn>> conn = PgConn::dial(superuser);
          ASSERT_TRUE(conn) << conn.error().message;
          ASSERT_TRUE((*conn)->execute("BEGIN"));
          ASSERT_TRUE((*conn)->execute("LOCK TABLE data IN ACCESS EXCLUSIVE MODE"));
          locker = std::move(*conn);
        },
        [&] {
          if (locker) {
            EXPECT_TRUE(locker->execute("ROLLBACK"));
          }
        });
  });
  missingStandby.join();
  lockedTable.join();
  for (const hang::Outcome& outcome : outcomes) {
    SCOPED_TRACE(outcome.fault);
    std::printf(
        "pg sessions: %s: at most %d of a pool of %zu in %d samples (most of each 5 s: %s); %lld draws, rows %s, %lld "
        "abandoned\n",
        outcome.fault.c_str(), outcome.maxSessions, hang::kPoolSize, outcome.samples, outcome.profile.c_str(),
        static_cast<long long>(outcome.draws), outcome.rows.c_str(), static_cast<long long>(outcome.abandoned));
    EXPECT_LE(outcome.maxSessions, static_cast<int>(hang::kPoolSize));
    EXPECT_GT(outcome.samples, 50);  // one every 100 ms or so, each a new session of the superuser's
    EXPECT_EQ(outcome.abandoned, 0);
    EXPECT_GT(outcome.draws, 40);
    // Each draw taken has exactly one row.
    EXPECT_EQ(outcome.rows, std::to_string(outcome.draws) + "/" + std::to_string(outcome.draws));
    // Every statement given up has been answered, its session ended.
    EXPECT_EQ(outcome.drainingAfter, 0u);
  }
}

// PostgreSQL has committed locally when it waits for a synchronous
// standby; a cancelled wait would make the row visible though the standby
// never got it. The caller gets its time-out; the connection keeps its
// slot until the server answers.
TEST(PgPoolHangTest, ACommitWaitingForAMissingStandbyIsNeverCancelled) {
  PgServer server(testing::durablePgOptions());
  Status up = hang::startWithResults(server);
  ASSERT_TRUE(up) << up.error().message;
  ASSERT_TRUE(server.nameSynchronousStandbys("missing_standby"));
  PgPool pool(hang::optionsOf(server));
  auto other = std::make_unique<PgPool>(hang::optionsOf(server));
  const auto commitInDoubt = [&](PgPool& into, int issue) {
    Result<PgTx> tx = into.begin();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(tx->query("INSERT INTO data (type, issue, data) VALUES (4, " + std::to_string(issue) + ", '1')"));
    auto start = std::chrono::steady_clock::now();
    Status committed = tx->commit();
    double waited = secondsSince(start);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "read tcp " + server.address() + ": i/o timeout");
    EXPECT_TRUE(tx->commitInDoubt());
    EXPECT_GE(waited, 2.9);
    EXPECT_LT(waited, 4.5);
  };
  commitInDoubt(pool, 1);
  commitInDoubt(*other, 2);
  const std::string waiting =
      std::string("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep' AND usename = '") + hang::kUser +
      "'";
  for (int look = 0; look < 15; ++look) {
    SCOPED_TRACE(look);
    EXPECT_EQ(hang::count(server, "SELECT count(*) FROM data", "ruvo"), "0");
    EXPECT_EQ(hang::count(server, waiting), "2");
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().draining, 1u);
    EXPECT_EQ(other->stats().open, 1u);
    std::this_thread::sleep_for(200ms);
  }

  // A pool destroyed meanwhile ends at once, and cancels nothing: its
  // session waits on.
  auto start = std::chrono::steady_clock::now();
  other.reset();
  EXPECT_LT(secondsSince(start), 2.0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hang::count(server, "SELECT count(*) FROM data", "ruvo"), "0");
  EXPECT_EQ(hang::count(server, waiting), "2");

  // The standby is no longer required: both commits complete, and the slot
  // is freed once the server has answered and the session has ended.
  ASSERT_TRUE(server.nameSynchronousStandbys(""));
  EXPECT_TRUE(testing::waitUntil([&] { return hang::count(server, "SELECT count(*) FROM data", "ruvo") == "2"; }, 10s));
  EXPECT_TRUE(testing::waitUntil([&] { return pool.stats().open == 0; }, 10s));
  EXPECT_TRUE(testing::waitUntil([&] { return hang::sessionsOf(server) == 0; }, 10s));
  EXPECT_EQ(server.logText().find("canceling wait for synchronous replication"), std::string::npos);
}

}  // namespace
}  // namespace collector

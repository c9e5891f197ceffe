// The servers a whole test binary shares: one Redis and one PostgreSQL,
// started by the first test that needs them and stopped once every test
// has run, with reset() between tests so that each test starts from empty
// servers whatever ran before it, in any order.
//
// PostgreSQL holds database kDatabase with the results tables of the
// schema file, and the login kUser (SCRAM, kPassword) with the rights a
// deployment gives the collector. reset() empties Redis (FLUSHALL) and
// makes the results tables again from the schema file, so a test may
// alter them, rename them or add triggers and still leave the next test a
// clean table; users, roles and other databases stay as the tests left
// them. A server a test stopped is started again, on its port.
//
// Tests use it through SuiteServerTest (suite_server_test.h).
//
// Thread safety: everything here belongs to the test's main thread (the
// servers end with the thread that started them); the servers' own query
// helpers may be used from any thread while they run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "collect/runtime.h"
#include "support/pg_server.h"
#include "support/redis_server.h"
#include "support/test_runtime.h"

namespace collector::testing {

// What a test needs of the suite's servers.
enum class SuiteNeeds {
  kRedis,
  kPostgres,
  kRedisAndPostgres,
};

class SuiteServers {
 public:
  static constexpr char kDatabase[] = "ruvo";
  static constexpr char kUser[] = "collector";
  static constexpr char kPassword[] = "collector-secret";

  // The binary's one instance; it starts nothing by itself.
  static SuiteServers& instance();

  // Starts Redis unless it runs (again, on its port, after a test stopped
  // it).
  Status startRedis();
  // Starts PostgreSQL unless it runs; the first start also makes kDatabase
  // from `schemaFile` (tests pass SCHEMA_FILE) and kUser.
  Status startPostgres(const std::string& schemaFile);
  // Stops both; the next start makes them afresh.
  void stop();

  // Brings back what a test stopped, then empties what has been started.
  Status reset();

  // Another login with the collector's rights on kDatabase, given again at
  // each reset.
  Status addCollectorUser(const std::string& name, const std::string& password, PgAuth method);

  // Valid once started.
  PgServer& pg() { return *pg_; }
  RedisServer& redis() { return *redis_; }
  bool postgresStarted() const { return pg_ != nullptr; }

  // Runtime options pointed at the servers `needs` names (PostgreSQL as
  // kUser), the rest as TestRuntimeOptions has them: without PostgreSQL the
  // database stays unreachable.
  TestRuntimeOptions runtimeOptions(const std::string& companionBaseUrl, SuiteNeeds needs) const;

 private:
  SuiteServers() = default;
  Status recreateTables() const;

  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<PgServer> pg_;
  std::string schemaFile_;
  std::string schemaText_;
  std::vector<std::string> collectorUsers_;
};

}  // namespace collector::testing

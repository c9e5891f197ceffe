// The fixture of the tests that use the binary's shared servers
// (suite_servers.h): every test starts from reset servers. Header only: it
// is compiled into each test binary, where SCHEMA_FILE names the schema.
//
// Typical use:
//   class IngestTest : public testing::SuiteServerTest {
//    protected:
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(SuiteServerTest::SetUp()); ... }
//   };
//   TEST_F(IngestTest, Stores) {
//     std::unique_ptr<Runtime> rt = runtime(companion.baseUrl());
//     ... pg_->exec(...), redis_->port() ...
//   }
//
// Thread safety: as a gtest fixture, on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/suite_servers.h"

namespace collector::testing {

// A fixture whose every test starts from reset servers. pg_ and redis_
// point at the suite's servers from SetUp on, those the fixture needs.
class SuiteServerTest : public ::testing::Test {
 protected:
  explicit SuiteServerTest(SuiteNeeds needs = SuiteNeeds::kRedisAndPostgres) : needs_(needs) {}

  // Starts what the fixture needs (the first time) and resets it.
  void SetUp() override {
    SuiteServers& servers = SuiteServers::instance();
    if (needs_ != SuiteNeeds::kPostgres) {
      Status redis = servers.startRedis();
      ASSERT_TRUE(redis) << redis.error().message;
      redis_ = &servers.redis();
    }
    if (needs_ != SuiteNeeds::kRedis) {
      Status pg = servers.startPostgres(SCHEMA_FILE);
      ASSERT_TRUE(pg) << pg.error().message;
      pg_ = &servers.pg();
    }
    Status reset = servers.reset();
    ASSERT_TRUE(reset) << reset.error().message;
  }

  // For a fixture's SetUpTestSuite: PostgreSQL up before its first test.
  static Status startPostgres() {
    Status started = SuiteServers::instance().startPostgres(SCHEMA_FILE);
    if (started) pg_ = &SuiteServers::instance().pg();
    return started;
  }

  // Options and a runtime pointed at the suite's servers as the suite's
  // user, with the companion at `companionBaseUrl`.
  TestRuntimeOptions runtimeOptions(const std::string& companionBaseUrl) const {
    return SuiteServers::instance().runtimeOptions(companionBaseUrl, needs_);
  }
  std::unique_ptr<Runtime> runtime(const std::string& companionBaseUrl) const {
    return makeTestRuntime(runtimeOptions(companionBaseUrl));
  }

  static inline PgServer* pg_ = nullptr;
  static inline RedisServer* redis_ = nullptr;

 private:
  const SuiteNeeds needs_;
};

}  // namespace collector::testing

#include "support/suite_servers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace collector::testing {
namespace {

// Stops the servers once every test has run, on the main thread that
// started them, before the process's static objects go.
class StopAfterTheLastTest : public ::testing::Environment {
 public:
  void TearDown() override { SuiteServers::instance().stop(); }
};

[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new StopAfterTheLastTest);

}  // namespace

SuiteServers& SuiteServers::instance() {
  static SuiteServers servers;
  return servers;
}

Status SuiteServers::startRedis() {
  if (redis_ == nullptr) redis_ = std::make_unique<RedisServer>();
  if (redis_->running()) return {};
  return redis_->start();
}

Status SuiteServers::startPostgres(const std::string& schemaFile) {
  if (pg_ != nullptr) return pg_->running() ? Status{} : pg_->start();
  auto pg = std::make_unique<PgServer>();
  if (Status up = pg->start(); !up) return up;
  if (Status made = pg->createResultsDatabase(kDatabase, schemaFile, kUser, kPassword); !made) return made;
  std::ifstream schema(schemaFile);
  std::stringstream text;
  text << schema.rdbuf();
  if (text.str().empty()) return fail("cannot read " + schemaFile);
  pg_ = std::move(pg);
  schemaFile_ = schemaFile;
  schemaText_ = text.str();
  collectorUsers_ = {kUser};
  return {};
}

void SuiteServers::stop() {
  pg_.reset();
  redis_.reset();
  collectorUsers_.clear();
}

Status SuiteServers::reset() {
  if (redis_ != nullptr) {
    if (Status up = startRedis(); !up) return up;
    Result<RedisReply> flushed = redisCommand(redis_->port(), {"flushall"});
    if (!flushed) return std::unexpected(flushed.error());
  }
  if (pg_ != nullptr) {
    if (Status up = startPostgres(schemaFile_); !up) return up;
    if (Status made = recreateTables(); !made) return made;
  }
  return {};
}

Status SuiteServers::recreateTables() const {
  // The whole schema goes, with whatever a test added to it (triggers,
  // functions, a renamed table), and comes back as PostgreSQL 15 makes it,
  // with the tables of the schema file and each collector login's rights
  // on them (as grantCollectorAccess gives them): all in one statement
  // list, one session. A lock a stray session still holds makes this fail
  // rather than hang; the notices of what the drop takes with it are not
  // worth a line.
  std::string sql =
      "SET lock_timeout = '30s'; SET client_min_messages = warning; DROP SCHEMA public CASCADE; "
      "CREATE SCHEMA public AUTHORIZATION pg_database_owner; GRANT USAGE ON SCHEMA public TO PUBLIC;\n" +
      schemaText_ + "\n";
  for (const std::string& user : collectorUsers_) {
    const std::string role = "\"" + user + "\"";
    sql += "GRANT SELECT, INSERT ON data TO " + role + "; GRANT USAGE ON SEQUENCE data_id_seq TO " + role +
           "; GRANT INSERT ON draw_evidence TO " + role + "; GRANT USAGE ON SEQUENCE draw_evidence_id_seq TO " + role +
           ";\n";
  }
  auto made = pg_->exec(sql, kDatabase);
  if (!made) return std::unexpected(made.error());
  return {};
}

Status SuiteServers::addCollectorUser(const std::string& name, const std::string& password, PgAuth method) {
  if (pg_ == nullptr) return fail("PostgreSQL is not started");
  if (Status made = pg_->createUser(name, password, method); !made) return made;
  if (Status granted = pg_->grantCollectorAccess(kDatabase, name); !granted) return granted;
  collectorUsers_.push_back(name);
  return {};
}

TestRuntimeOptions SuiteServers::runtimeOptions(const std::string& companionBaseUrl, SuiteNeeds needs) const {
  TestRuntimeOptions options;
  options.companionBaseUrl = companionBaseUrl;
  if (needs != SuiteNeeds::kPostgres && redis_ != nullptr) options.redisPort = redis_->port();
  if (needs != SuiteNeeds::kRedis && pg_ != nullptr) {
    options.pgPort = pg_->port();
    options.dbUser = kUser;
    options.dbPassword = kPassword;
  }
  return options;
}

}  // namespace collector::testing

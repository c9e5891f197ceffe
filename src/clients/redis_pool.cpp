/*
 * Runs each command on a pooled connection: take one, do the round trip, then give it back or
 * discard it. New connections come from dial, handed to the pool as a callback, which gets an
 * authenticated connection from the sentinels or the fixed address and then selects the database.
 */
#include "clients/redis_pool.h"

#include "clients/redis_sentinel.h"

namespace collector {
namespace {

constexpr const char* kPoolTimeout = "redis: connection pool timeout";

SlotPoolOptions slotOptions(const RedisOptions& options) {
  return SlotPoolOptions{options.poolSize, options.poolTimeout, options.idleTimeout, options.idleCheckFrequency,
                         kPoolTimeout};
}

}  // namespace

RedisLimits redisLimits(const RedisOptions& options) {
  return RedisLimits{options.dialTimeout, options.readTimeout, options.writeTimeout};
}

// The callback uses options_ and sentinel_, so both are declared before pool_: they exist before
// the pool does and outlive it at destruction.
RedisPool::RedisPool(RedisOptions options)
    : options_(std::move(options)),
      sentinel_(options_.sentinels.empty() ? nullptr : std::make_unique<RedisSentinel>(options_)),
      pool_(
          slotOptions(options_), [this] { return dial(); }, [](const RedisConn& conn) { return conn.fd(); }) {}

// Defined here because destroying sentinel_ needs the full RedisSentinel type, which the header
// only forward-declares.
RedisPool::~RedisPool() = default;

Result<RedisReply> RedisPool::command(const std::vector<std::string>& args) {
  // From here on, a connection that was taken must end in discard or giveBack, whatever the
  // command's outcome.
  Result<RedisConn> conn = pool_.take();
  if (!conn) return std::unexpected(std::move(conn.error()));
  Result<RedisReply> reply = conn->roundTrip(args);
  // A master turned replica answers writes with READONLY: the connection
  // must go, so that the next one asks the sentinels where the master is.
  if (conn->broken() || (sentinel_ && !reply && RedisSentinel::isReadOnlyReply(reply.error()))) {
    pool_.discard(std::move(*conn));
  } else {
    pool_.giveBack(std::move(*conn));
  }
  return reply;
}

RedisPool::Stats RedisPool::stats() const { return pool_.stats(); }

uint64_t RedisPool::masterChanges() const { return sentinel_ ? sentinel_->masterChanges() : 0; }

Result<RedisConn> RedisPool::openAuthenticated() const {
  Result<RedisConn> conn = RedisConn::open(HostPort{options_.host, options_.port}, redisLimits(options_));
  if (!conn) return conn;
  // The password alone decides: a username without one sends no AUTH.
  if (!options_.password.empty()) {
    if (Status accepted = conn->auth(options_.username, options_.password); !accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
  }
  return conn;
}

// SELECT comes last because a server that requires a password refuses it before AUTH, and it is
// sent here for both paths since neither selects a database. On failure the local connection
// closes on return.
Result<RedisConn> RedisPool::dial() const {
  Result<RedisConn> conn = sentinel_ ? sentinel_->connectToMaster() : openAuthenticated();
  if (!conn) return conn;
  auto selected = conn->roundTrip({"select", std::to_string(options_.database)});
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (selected->kind != RedisReply::Kind::kStatus || selected->text != "OK") {
    return fail("redis: unexpected reply to select: " + selected->text);
  }
  return conn;
}

}  // namespace collector

#include "clients/redis_pool.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cerrno>

#include "clients/redis_sentinel.h"

namespace collector {
namespace {

constexpr const char* kPoolTimeout = "redis: connection pool timeout";
constexpr const char* kIoTimeout = "i/o timeout";

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

timeval toTimeval(std::chrono::milliseconds span) {
  return timeval{static_cast<time_t>(span.count() / 1000), static_cast<suseconds_t>(span.count() % 1000 * 1000)};
}

SlotPoolOptions slotOptions(const RedisOptions& options) {
  return SlotPoolOptions{options.poolSize, options.poolTimeout, options.idleTimeout, options.idleCheckFrequency,
                         kPoolTimeout};
}

Result<RedisReply> convert(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_ERROR:
      return fail(std::string(reply.str, reply.len));
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.text.assign(reply.str, reply.len);
      return out;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      out.text.assign(reply.str, reply.len);
      return out;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = reply.integer;
      return out;
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::Kind::Nil;
      return out;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      out.elements.reserve(reply.elements);
      for (size_t i = 0; i < reply.elements; ++i) {
        auto element = convert(*reply.element[i]);
        if (!element) return element;  // an error inside an array fails the command
        out.elements.push_back(std::move(*element));
      }
      return out;
  }
  return fail("redis: unknown reply type " + std::to_string(reply.type));
}

}  // namespace

void RedisContextFree::operator()(redisContext* context) const { redisFree(context); }

bool redisConnectionBroken(const redisContext& context) { return context.err != 0; }

// A failure that leaves the connection unusable sets context.err; an error
// reply does not.
Result<RedisReply> redisRoundTrip(redisContext& context, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  errno = 0;
  ReplyPtr reply(
      static_cast<redisReply*>(redisCommandArgv(&context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  const int cause = errno;
  if (reply) return convert(*reply);
  // On a blocking socket EAGAIN means SO_RCVTIMEO or SO_SNDTIMEO ran out;
  // hiredis would print it as "Resource temporarily unavailable".
  if (context.err == REDIS_ERR_IO && (cause == EAGAIN || cause == EWOULDBLOCK)) return fail(kIoTimeout);
  return fail(context.errstr);
}

Result<RedisContext> openRedisConnection(const HostPort& addr, const RedisOptions& limits) {
  RedisContext context(redisConnectWithTimeout(addr.host.c_str(), addr.port, toTimeval(limits.dialTimeout)));
  if (!context) return fail("redis: out of memory");
  if (context->err != 0) return fail(context->errstr);
  if (redisSetTimeout(context.get(), toTimeval(limits.readTimeout)) != REDIS_OK) {
    return fail(context->errstr);
  }
  // redisSetTimeout sets both directions; writing has its own limit.
  const timeval writeLimit = toTimeval(limits.writeTimeout);
  if (setsockopt(context->fd, SOL_SOCKET, SO_SNDTIMEO, &writeLimit, sizeof(writeLimit)) != 0) {
    return fail("redis: cannot set the write time-out");
  }
  return context;
}

Status redisAuth(redisContext& context, const std::string& username, const std::string& password) {
  std::vector<std::string> auth = {"auth"};
  if (!username.empty()) auth.push_back(username);
  auth.push_back(password);
  auto accepted = redisRoundTrip(context, auth);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (accepted->kind != RedisReply::Kind::Status || accepted->text != "OK") {
    return fail("redis: unexpected reply to auth: " + accepted->text);
  }
  return {};
}

RedisPool::RedisPool(RedisOptions options)
    : options_(std::move(options)),
      sentinel_(options_.sentinels.empty() ? nullptr : std::make_unique<RedisSentinel>(options_)),
      pool_(
          slotOptions(options_), [this] { return dial(); }, [](const Context& context) { return context->fd; }) {}

RedisPool::~RedisPool() = default;

Result<RedisReply> RedisPool::command(const std::vector<std::string>& args) {
  Result<Context> context = pool_.take();
  if (!context) return std::unexpected(std::move(context.error()));
  Result<RedisReply> reply = redisRoundTrip(**context, args);
  // A master turned replica answers writes with READONLY: the connection
  // must go, so that the next one asks the sentinels where the master is.
  if ((*context)->err != 0 || (sentinel_ && !reply && RedisSentinel::isReadOnlyReply(reply.error()))) {
    pool_.discard(std::move(*context));
  } else {
    pool_.giveBack(std::move(*context));
  }
  return reply;
}

RedisPool::Stats RedisPool::stats() const { return pool_.stats(); }

uint64_t RedisPool::masterChanges() const { return sentinel_ ? sentinel_->masterChanges() : 0; }

Result<RedisPool::Context> RedisPool::openAuthenticated() const {
  Result<Context> context = openRedisConnection(HostPort{options_.host, options_.port}, options_);
  if (!context) return context;
  if (!options_.password.empty()) {
    if (Status accepted = redisAuth(**context, options_.username, options_.password); !accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
  }
  return context;
}

Result<RedisPool::Context> RedisPool::dial() const {
  Result<Context> context = sentinel_ ? sentinel_->connectToMaster() : openAuthenticated();
  if (!context) return context;
  auto selected = redisRoundTrip(**context, {"select", std::to_string(options_.database)});
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (selected->kind != RedisReply::Kind::Status || selected->text != "OK") {
    return fail("redis: unexpected reply to select: " + selected->text);
  }
  return std::move(*context);
}

}  // namespace collector

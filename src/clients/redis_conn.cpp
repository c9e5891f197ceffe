/*
 * Turns blocking hiredis calls into values: each ends as a RedisReply or as an Error. A connection
 * is dialled first and given its time limits after; roundTrip and readReply then fetch a raw
 * reply, which convert copies into a RedisReply. When no reply came, failure builds the error from
 * the context and the errno saved right after the call.
 */
#include "clients/redis_conn.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cerrno>

namespace collector {
namespace {

constexpr const char* kIoTimeout = "i/o timeout";

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Splits the span into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000
// us. Zero gives {0, 0}, which as a socket time-out means no limit.
timeval toTimeval(std::chrono::milliseconds span) {
  return timeval{static_cast<time_t>(span.count() / 1000), static_cast<suseconds_t>(span.count() % 1000 * 1000)};
}

// Copies the reply tree, recursing into arrays, so the result outlives the hiredis reply. Strings
// are copied by length because a value may hold NUL bytes. An error reply becomes an Error without
// touching the context, so the connection still counts as whole.
Result<RedisReply> convert(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_ERROR:
      return fail(std::string(reply.str, reply.len));
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.text.assign(reply.str, reply.len);
      return out;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.text.assign(reply.str, reply.len);
      return out;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = reply.integer;
      return out;
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::Kind::kNil;
      return out;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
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

// The unique_ptr calls this only for a non-null context, so destroying a moved-from connection
// does nothing.
void RedisConn::Free::operator()(redisContext* context) const { redisFree(context); }

RedisConn::RedisConn(ContextPtr context) : context_(std::move(context)) {}
RedisConn::RedisConn(RedisConn&&) noexcept = default;
RedisConn& RedisConn::operator=(RedisConn&&) noexcept = default;
RedisConn::~RedisConn() = default;

Result<RedisConn> RedisConn::dial(const HostPort& addr, std::chrono::milliseconds dialTimeout) {
  ContextPtr context(redisConnectWithTimeout(addr.host.c_str(), addr.port, toTimeval(dialTimeout)));
  // A null context means hiredis could not allocate one; a failed connect still returns a context,
  // with err set, which ContextPtr frees on return.
  if (!context) return fail("redis: out of memory");
  if (context->err != 0) return fail(context->errstr);
  return RedisConn(std::move(context));
}

Result<RedisConn> RedisConn::open(const HostPort& addr, const RedisLimits& limits) {
  Result<RedisConn> conn = dial(addr, limits.dial);
  if (!conn) return conn;
  // If the limits cannot be set, conn goes out of scope here and the socket is closed.
  if (Status limited = conn->setLimits(limits.read, limits.write); !limited) {
    return std::unexpected(std::move(limited.error()));
  }
  return conn;
}

Status RedisConn::setLimits(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  if (redisSetTimeout(context_.get(), toTimeval(read)) != REDIS_OK) return fail(context_->errstr);
  // redisSetTimeout sets both directions; writing has its own limit.
  const timeval writeLimit = toTimeval(write);
  // Must follow redisSetTimeout, which would overwrite it: with read 3000 and write 1000, both
  // directions first get 3 s, then sending gets 1 s.
  if (setsockopt(context_->fd, SOL_SOCKET, SO_SNDTIMEO, &writeLimit, sizeof(writeLimit)) != 0) {
    return fail("redis: cannot set the write time-out");
  }
  return {};
}

std::unexpected<Error> RedisConn::failure(int cause) const {
  // On a blocking socket EAGAIN means SO_RCVTIMEO or SO_SNDTIMEO ran out;
  // hiredis would print it as "Resource temporarily unavailable".
  if (context_->err == REDIS_ERR_IO && (cause == EAGAIN || cause == EWOULDBLOCK)) return fail(kIoTimeout, cause);
  return fail(context_->errstr);
}

Result<RedisReply> RedisConn::roundTrip(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  // Cleared so that a value left by an earlier call cannot pass for this one's cause, and saved
  // below before another call can change it.
  errno = 0;
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  const int cause = errno;
  if (reply) return convert(*reply);
  return failure(cause);
}

Result<RedisReply> RedisConn::readReply() {
  void* raw = nullptr;
  errno = 0;
  const int status = redisGetReply(context_.get(), &raw);
  const int cause = errno;
  // Takes ownership before the status is looked at, so the reply is freed on each way out.
  ReplyPtr reply(static_cast<redisReply*>(raw));
  if (status == REDIS_OK && reply) return convert(*reply);
  return failure(cause);
}

// Sends two arguments without a username and three with one. A refused password arrives as an
// error reply and leaves through the first check; the second catches replies that are no error but
// not the status OK either.
Status RedisConn::auth(const std::string& username, const std::string& password) {
  std::vector<std::string> auth = {"auth"};
  if (!username.empty()) auth.push_back(username);
  auth.push_back(password);
  Result<RedisReply> accepted = roundTrip(auth);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (accepted->kind != RedisReply::Kind::kStatus || accepted->text != "OK") {
    return fail("redis: unexpected reply to auth: " + accepted->text);
  }
  return {};
}

// hiredis keeps err set once a call has failed, so the answer stays true for this context. Unlike
// fd(), it needs a connection that was not moved from.
bool RedisConn::broken() const { return context_->err != 0; }

int RedisConn::fd() const { return context_ ? context_->fd : -1; }

}  // namespace collector

#include "clients/redis_pool.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace collector {
namespace {

constexpr const char* kPoolTimeout = "redis: connection pool timeout";
constexpr const char* kIoTimeout = "i/o timeout";

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

timeval toTimeval(std::chrono::milliseconds span) {
  return timeval{static_cast<time_t>(span.count() / 1000), static_cast<suseconds_t>(span.count() % 1000 * 1000)};
}

bool idleTooLong(std::chrono::steady_clock::time_point idleSince, std::chrono::steady_clock::time_point now,
                 std::chrono::milliseconds limit) {
  return limit.count() > 0 && now - idleSince > limit;
}

// An idle connection has nothing to read. If it polls readable, the server
// has closed it (or sent something unasked); either way it is finished.
bool stillOpen(const redisContext& context) {
  pollfd entry{context.fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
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

// Sends one command and reads its reply. A failure that leaves the
// connection unusable sets context.err; an error reply does not.
Result<RedisReply> roundTrip(redisContext& context, const std::vector<std::string>& args) {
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

}  // namespace

struct RedisPool::Conn {
  ContextPtr context;
  Clock::time_point idleSince;
};

RedisPool::RedisPool(RedisOptions options) : options_(std::move(options)) {
  if (options_.idleTimeout.count() > 0 && options_.idleCheckFrequency.count() > 0) {
    sweeper_ = std::thread([this] { sweepLoop(); });
  }
}

RedisPool::~RedisPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

Result<RedisReply> RedisPool::command(const std::vector<std::string>& args) {
  auto conn = take();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto reply = roundTrip(*conn->context, args);
  if (conn->context->err != 0) {
    discard(std::move(*conn));
  } else {
    giveBack(std::move(*conn));
  }
  return reply;
}

RedisPool::Stats RedisPool::stats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, idle_.size(), waits_, timeouts_};
}

// Most recently used first; a connection that has been idle too long or
// that the server has closed is dropped and the next one tried. With none
// idle, a free slot is reserved and a new connection dialled outside the
// lock.
Result<RedisPool::Conn> RedisPool::take() {
  const auto deadline = Clock::now() + options_.poolTimeout;
  bool waited = false;
  for (;;) {
    std::unique_lock lock(mu_);
    const auto canTake = [this] { return !idle_.empty() || open_ < options_.poolSize; };
    if (!canTake() && !waited) {
      waited = true;
      ++waits_;
    }
    if (!available_.wait_until(lock, deadline, canTake)) {
      ++timeouts_;
      return fail(kPoolTimeout);
    }
    if (idle_.empty()) {
      ++open_;
      lock.unlock();
      auto conn = dial();
      if (!conn) releaseSlot();  // dial() has already closed what it opened
      return conn;
    }
    Conn conn = std::move(idle_.back());
    idle_.pop_back();
    const bool expired = idleTooLong(conn.idleSince, Clock::now(), options_.idleTimeout);
    lock.unlock();
    if (!expired && stillOpen(*conn.context)) return conn;
    discard(std::move(conn));
  }
}

Result<RedisPool::Conn> RedisPool::dial() {
  ContextPtr context(redisConnectWithTimeout(options_.host.c_str(), options_.port, toTimeval(options_.dialTimeout)));
  if (!context) return fail("redis: out of memory");
  if (context->err != 0) return fail(context->errstr);
  if (redisSetTimeout(context.get(), toTimeval(options_.readTimeout)) != REDIS_OK) {
    return fail(context->errstr);
  }
  // redisSetTimeout sets both directions; writing has its own limit.
  const timeval writeLimit = toTimeval(options_.writeTimeout);
  if (setsockopt(context->fd, SOL_SOCKET, SO_SNDTIMEO, &writeLimit, sizeof(writeLimit)) != 0) {
    return fail("redis: cannot set the write time-out");
  }
  if (!options_.password.empty()) {
    std::vector<std::string> auth = {"auth"};
    if (!options_.username.empty()) auth.push_back(options_.username);
    auth.push_back(options_.password);
    auto accepted = roundTrip(*context, auth);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    if (accepted->kind != RedisReply::Kind::Status || accepted->text != "OK") {
      return fail("redis: unexpected reply to auth: " + accepted->text);
    }
  }
  auto selected = roundTrip(*context, {"select", std::to_string(options_.database)});
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (selected->kind != RedisReply::Kind::Status || selected->text != "OK") {
    return fail("redis: unexpected reply to select: " + selected->text);
  }
  return Conn{std::move(context), Clock::now()};
}

void RedisPool::giveBack(Conn conn) {
  {
    std::lock_guard lock(mu_);
    conn.idleSince = Clock::now();  // under the lock, so idle_ stays in time order
    idle_.push_back(std::move(conn));
  }
  available_.notify_one();
}

// Closes first, then frees the slot (why: redis_pool.h).
void RedisPool::discard(Conn conn) {
  conn.context.reset();
  releaseSlot();
}

void RedisPool::releaseSlot() {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  available_.notify_one();
}

void RedisPool::sweepLoop() {
  std::unique_lock lock(mu_);
  while (!sweepWake_.wait_for(lock, options_.idleCheckFrequency, [this] { return stopping_; })) {
    const auto now = Clock::now();
    const auto firstKept = std::find_if(idle_.begin(), idle_.end(), [&](const Conn& conn) {
      return !idleTooLong(conn.idleSince, now, options_.idleTimeout);
    });
    std::vector<Conn> expired(std::make_move_iterator(idle_.begin()), std::make_move_iterator(firstKept));
    if (expired.empty()) continue;
    idle_.erase(idle_.begin(), firstKept);
    const size_t closed = expired.size();
    lock.unlock();
    expired.clear();  // closes them, oldest first
    lock.lock();
    open_ -= closed;
    available_.notify_all();
  }
}

}  // namespace collector

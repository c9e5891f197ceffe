/*
 * Finds the current Redis master by asking sentinels and checks that a connection really reached
 * it. master() tries one sentinel after another until one names an address; the caller connects
 * there and passes the connection to checkMaster(). Each question to a sentinel uses a fresh
 * connection that is closed when the answer is in. Calls share only the preferred sentinel, the
 * last address found and the change counter, which master() alone updates.
 */
#include "clients/redis_sentinel.h"

#include <optional>

#include "base/text.h"

namespace collector {
namespace {

// Both shown to the reader and compared: master() recognises this case by the exact text, so ask()
// must return it unaltered.
constexpr const char* kNoSuchMaster = "no such master";

// A port as a sentinel writes it.
std::optional<int> portOf(const std::string& text) {
  const std::optional<int64_t> port = parseInt64(text);
  // Checked before the narrowing to int: "6379" passes, "0" and "70000" do not.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

// The value after `name` in a reply of alternating names and values.
std::string fieldOf(const RedisReply& entry, const std::string& name) {
  // Steps over pairs, so a value that happens to equal `name` is not taken for a name. The bound
  // skips a last name without a value: in "ip", x, "port", looking up "port" gives an empty
  // string.
  for (size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
    if (entry.elements[i].text == name) return entry.elements[i + 1].text;
  }
  return "";
}

bool sameAddr(const HostPort& a, const HostPort& b) { return a.host == b.host && a.port == b.port; }

}  // namespace

RedisSentinel::RedisSentinel(const RedisOptions& options)
    : sentinels_(options.sentinels),
      masterName_(options.masterName),
      password_(options.sentinelPassword),
      limits_(options) {}

Result<RedisContext> RedisSentinel::connectTo(const HostPort& sentinel) const {
  Result<RedisContext> context = openRedisConnection(sentinel, limits_);
  if (!context) return context;
  if (!password_.empty()) {
    // The empty user name selects the form with a password only; the user name in the options is
    // for the Redis server, not for the sentinels.
    if (Status accepted = redisAuth(**context, "", password_); !accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
  }
  return context;
}

Result<HostPort> RedisSentinel::ask(const HostPort& sentinel) const {
  Result<RedisContext> context = connectTo(sentinel);
  if (!context) return std::unexpected(std::move(context.error()));
  Result<RedisReply> reply = redisRoundTrip(**context, {"sentinel", "get-master-addr-by-name", masterName_});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Tested before the shape check below, which would report an unknown name as a malformed reply.
  if (reply->kind == RedisReply::Kind::Nil) return fail(kNoSuchMaster);
  if (reply->kind != RedisReply::Kind::Array || reply->elements.size() != 2 || reply->elements[0].text.empty()) {
    return fail("an unexpected reply to get-master-addr-by-name");
  }
  const std::optional<int> port = portOf(reply->elements[1].text);
  if (!port) return fail("an unexpected port in the reply: " + quoteText(reply->elements[1].text));
  return HostPort{reply->elements[0].text, *port};
}

Result<HostPort> RedisSentinel::master() {
  size_t first = 0;
  {
    MutexLock lock(mutex_);
    first = first_;
  }
  // With three sentinels and `first` at 2 the order is 2, 0, 1. Index 0 is used even for an empty
  // list, hence the need for at least one sentinel.
  std::vector<size_t> order = {first};
  for (size_t i = 0; i < sentinels_.size(); ++i) {
    if (i != first) order.push_back(i);
  }
  std::string said;
  bool known = true;
  for (size_t index : order) {
    Result<HostPort> found = ask(sentinels_[index]);
    if (found) {
      // Simultaneous calls are compared in the order in which they get this lock. Finding A, A, B
      // counts one change; the first address ever found counts none. Relaxed order is enough for
      // the counter, since no other data is published through it.
      MutexLock lock(mutex_);
      first_ = index;
      if (!last_.host.empty() && !sameAddr(last_, *found)) masterChanges_.fetch_add(1, std::memory_order_relaxed);
      last_ = *found;
      return found;
    }
    if (found.error().message == kNoSuchMaster) known = false;
    said += (said.empty() ? "" : "; ") + sentinels_[index].text() + ": " + found.error().message;
  }
  // One sentinel that knows no such name says more than others that
  // could not be reached: most likely the name is wrong.
  if (!known) return fail("redis: no sentinel knows a master named \"" + masterName_ + "\": " + said);
  return fail("redis: no sentinel answered for master \"" + masterName_ + "\": " + said);
}

Status RedisSentinel::checkMaster(redisContext& context, const HostPort& addr) const {
  Result<RedisReply> role = redisRoundTrip(context, {"role"});
  // On a broken connection the network error passes through unchanged; on a live one the server
  // itself refused ROLE, so the text below adds its address.
  if (!role && redisConnectionBroken(context)) return std::unexpected(std::move(role.error()));
  if (!role) return fail("redis: " + addr.text() + " answers ROLE with an error: " + role.error().message);
  // An empty array or another kind of reply gets a text that cannot equal "master", so it fails
  // through the same branch as a replica.
  const std::string said =
      role->kind == RedisReply::Kind::Array && !role->elements.empty() ? role->elements[0].text : "an unexpected reply";
  if (said != "master") {
    return fail("redis: " + addr.text() + " is not the master of \"" + masterName_ + "\" (role " + said + ")");
  }
  return {};
}

// Only the start is compared, because Redis puts the error code first; the word further on in a
// message does not count.
bool RedisSentinel::isReadOnlyReply(const Error& error) { return error.message.starts_with("READONLY"); }

std::vector<SentinelAnswer> RedisSentinel::askEach() const {
  std::vector<SentinelAnswer> answers;
  answers.reserve(sentinels_.size());
  // A failure is stored as that sentinel's answer and does not end the loop. The sentinels are
  // asked one by one, so the waits for silent ones add up.
  for (const HostPort& sentinel : sentinels_) answers.push_back(SentinelAnswer{sentinel, ask(sentinel)});
  return answers;
}

Result<std::vector<SentinelReplica>> RedisSentinel::replicas(const HostPort& sentinel) const {
  Result<RedisContext> context = connectTo(sentinel);
  if (!context) return std::unexpected(std::move(context.error()));
  Result<RedisReply> reply = redisRoundTrip(**context, {"sentinel", "replicas", masterName_});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->kind != RedisReply::Kind::Array) return fail("an unexpected reply to sentinel replicas");
  std::vector<SentinelReplica> replicas;
  replicas.reserve(reply->elements.size());
  for (const RedisReply& entry : reply->elements) {
    // An entry without a usable port stays in the list with port 0, a value portOf never returns;
    // other missing fields are left empty.
    const std::optional<int> port = portOf(fieldOf(entry, "port"));
    replicas.push_back(SentinelReplica{HostPort{fieldOf(entry, "ip"), port.value_or(0)}, fieldOf(entry, "flags"),
                                       fieldOf(entry, "master-link-status")});
  }
  return replicas;
}

}  // namespace collector

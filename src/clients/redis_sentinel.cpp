/*
 * Finds the current master through the sentinels and returns a connection that has passed ROLE.
 * connectToMaster takes the first usable answer; if that address looks outdated, it asks each
 * sentinel again, leaves the refused address out and tries the one named most. first_, the
 * sentinel to ask first, and last_, the last confirmed master, are shared between threads under
 * mutex_, which is not held during network calls.
 */
#include "clients/redis_sentinel.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace collector {
namespace {

constexpr const char* kNoSuchMaster = "no such master";

// A port as a sentinel writes it.
std::optional<int> portOf(const std::string& text) {
  const std::optional<int64_t> port = parseInt64(text);
  // The range is checked before narrowing to int: 4294973675 would otherwise wrap to 6379. Port 0
  // is refused too.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

// The value after `name` in a reply of alternating names and values.
std::string fieldOf(const RedisReply& entry, const std::string& name) {
  // Only even positions are compared, so a value that equals the name does not match: in name,
  // port, port, 6380 the field "port" gives 6380. A name without a value at the end is ignored,
  // and a missing field reads as empty.
  for (size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
    if (entry.elements[i].text == name) return entry.elements[i + 1].text;
  }
  return "";
}

// Compares the host as text, so a name and the address it resolves to count as different masters.
bool sameAddr(const HostPort& a, const HostPort& b) { return a.host == b.host && a.port == b.port; }

}  // namespace

RedisSentinel::RedisSentinel(const RedisOptions& options)
    : sentinels_(options.sentinels),
      masterName_(options.masterName),
      password_(options.sentinelPassword),
      serverUsername_(options.username),
      serverPassword_(options.password),
      limits_(redisLimits(options)) {}

// The password goes out with an empty username, so it authenticates the sentinel's default user;
// the data server's credentials are not used here.
Result<RedisConn> RedisSentinel::connectTo(const HostPort& sentinel) const {
  Result<RedisConn> conn = RedisConn::open(sentinel, limits_);
  if (!conn) return conn;
  if (!password_.empty()) {
    if (Status accepted = conn->auth("", password_); !accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
  }
  return conn;
}

// Opens a connection for this one question and closes it on return.
Result<HostPort> RedisSentinel::ask(const HostPort& sentinel) const {
  Result<RedisConn> conn = connectTo(sentinel);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Result<RedisReply> reply = conn->roundTrip({"sentinel", "get-master-addr-by-name", masterName_});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // askInTurn recognises this case by comparing the message text, so both must use the same
  // constant.
  if (reply->kind == RedisReply::Kind::kNil) return fail(kNoSuchMaster);
  if (reply->kind != RedisReply::Kind::kArray || reply->elements.size() != 2 || reply->elements[0].text.empty()) {
    return fail("an unexpected reply to get-master-addr-by-name");
  }
  const std::optional<int> port = portOf(reply->elements[1].text);
  if (!port) return fail("an unexpected port in the reply: " + quoteText(reply->elements[1].text));
  return HostPort{reply->elements[0].text, *port};
}

// Groups the answers by address in order of first appearance and skips failed ones. For A, a
// failure, B, B the result is A with count 1 and first answer 0, then B with count 2 and first
// answer 2.
std::vector<NamedMaster> countNamed(const std::vector<SentinelAnswer>& answers) {
  std::vector<NamedMaster> named;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i].master) continue;
    const HostPort& addr = *answers[i].master;
    auto seen = std::find_if(named.begin(), named.end(), [&](const NamedMaster& n) { return sameAddr(n.addr, addr); });
    if (seen == named.end()) {
      named.push_back(NamedMaster{addr, 1, i});
    } else {
      ++seen->count;
    }
  }
  return named;
}

// On a tie the address that was named first wins, because max_element returns the first of equal
// maxima. The pointer leads into `named` and is valid only while that vector lives unchanged.
const NamedMaster* mostNamed(const std::vector<NamedMaster>& named) {
  const auto most = std::max_element(named.begin(), named.end(),
                                     [](const NamedMaster& a, const NamedMaster& b) { return a.count < b.count; });
  return most == named.end() ? nullptr : &*most;
}

Result<RedisSentinel::Named> RedisSentinel::askInTurn() const {
  size_t first = 0;
  {
    MutexLock lock(mutex_);
    first = first_;
  }
  // Starts with the preferred sentinel and keeps the rest in configured order: with three
  // sentinels and first 1, the order is 1, 0, 2. The list must not be empty; RedisPool creates
  // this object only when sentinels are configured.
  std::vector<size_t> order = {first};
  for (size_t i = 0; i < sentinels_.size(); ++i) {
    if (i != first) order.push_back(i);
  }
  std::string said;
  bool known = true;
  for (size_t index : order) {
    Result<HostPort> found = ask(sentinels_[index]);
    if (found) return Named{index, std::move(*found)};
    // Not knowing the name does not end the search, as a later sentinel may still know it; it only
    // changes the final message.
    if (found.error().message == kNoSuchMaster) known = false;
    said += (said.empty() ? "" : "; ") + sentinels_[index].text() + ": " + found.error().message;
  }
  // One sentinel that knows no such name says more than others that
  // could not be reached: most likely the name is wrong.
  if (!known) return fail("redis: no sentinel knows a master named \"" + masterName_ + "\": " + said);
  return fail("redis: no sentinel answered for master \"" + masterName_ + "\": " + said);
}

// Opens, authenticates and checks the role. `stale` tells the caller whether asking the sentinels
// again could help: true when the address cannot be opened, the connection breaks or the role is
// not master, false when the server merely answers with an error, such as a refused password.
RedisSentinel::Tried RedisSentinel::tryMaster(const HostPort& addr) const {
  Result<RedisConn> conn = RedisConn::open(addr, limits_);
  if (!conn) return Tried{std::move(conn), true};
  if (!serverPassword_.empty()) {
    if (Status accepted = conn->auth(serverUsername_, serverPassword_); !accepted) {
      const bool broken = conn->broken();
      return Tried{std::unexpected(std::move(accepted.error())), broken};
    }
  }
  Result<std::string> role = roleOf(*conn, addr);
  // An error reply to ROLE (a missing permission) leaves the connection
  // whole and proves nothing about the sentinel.
  if (!role) return Tried{std::unexpected(std::move(role.error())), conn->broken()};
  if (*role != "master") return Tried{notTheMaster(addr, *role), true};
  return Tried{std::move(conn), false};
}

// Tries at most two addresses per call: the first one named and, only if that looks stale, one
// replacement. first_ and last_ are settled only after a connection has passed the role check.
Result<RedisConn> RedisSentinel::connectToMaster() {
  Result<Named> named = askInTurn();
  if (!named) return std::unexpected(std::move(named.error()));
  Tried tried = tryMaster(named->master);
  if (tried.conn) {
    settle(named->index, named->master);
    return std::move(tried.conn);
  }
  if (!tried.stale) return std::move(tried.conn);
  return askAgainWithout(*named, std::move(tried.conn.error()));
}

// Asks the sentinel that gave the stale answer as well, since it may have learned better by now.
// If A was refused and the answers are A, B, B, A is struck out and B is tried with count 2;
// success makes sentinel 1 the first to ask.
Result<RedisConn> RedisSentinel::askAgainWithout(const Named& stale, Error failure) {
  std::vector<SentinelAnswer> answers = askEach();
  for (SentinelAnswer& answer : answers) {
    if (answer.master && sameAddr(*answer.master, stale.master)) answer.master = fail("named the refused master");
  }
  const std::vector<NamedMaster> named = countNamed(answers);
  const NamedMaster* most = mostNamed(named);
  // No other address was named, so the first attempt's failure is what the caller gets.
  if (most == nullptr) {
    moveFirstPast(stale.index);
    return std::unexpected(std::move(failure));
  }
  Tried tried = tryMaster(most->addr);
  // There is no third round: this error goes back whether or not the address looked stale.
  if (!tried.conn) {
    moveFirstPast(stale.index);
    return std::move(tried.conn);
  }
  settle(most->firstAnswer, most->addr);
  return std::move(tried.conn);
}

void RedisSentinel::settle(size_t first, const HostPort& master) {
  MutexLock lock(mutex_);
  first_ = first;
  // An empty host means no master was confirmed yet, so the first one is not a change: A, A, B, A
  // counts 2.
  if (!last_.host.empty() && !sameAddr(last_, master)) masterChanges_.fetch_add(1, std::memory_order_relaxed);
  last_ = master;
}

void RedisSentinel::moveFirstPast(size_t stale) {
  MutexLock lock(mutex_);
  // Moves only if first_ still points at the stale sentinel, so two threads failing on the same
  // one advance it once, not twice. With three sentinels, 2 wraps to 0.
  if (first_ == stale) first_ = (stale + 1) % sentinels_.size();
}

// A broken connection keeps its own error text, while an error reply is worded with the server's
// address; tryMaster tells the two apart by broken().
Result<std::string> RedisSentinel::roleOf(RedisConn& conn, const HostPort& addr) const {
  Result<RedisReply> role = conn.roundTrip({"role"});
  if (!role && conn.broken()) return std::unexpected(std::move(role.error()));
  if (!role) return fail("redis: " + addr.text() + " answers ROLE with an error: " + role.error().message);
  // The first element of a ROLE reply is the role's name. A reply of another shape yields a text
  // that is not "master", so tryMaster refuses the address as stale.
  return role->kind == RedisReply::Kind::kArray && !role->elements.empty() ? role->elements[0].text
                                                                           : "an unexpected reply";
}

std::unexpected<Error> RedisSentinel::notTheMaster(const HostPort& addr, const std::string& role) const {
  return fail("redis: " + addr.text() + " is not the master of \"" + masterName_ + "\" (role " + role + ")");
}

// Redis starts an error reply with its code word, so the prefix is enough. RedisPool::command uses
// this to drop connections to a demoted master.
bool RedisSentinel::isReadOnlyReply(const Error& error) { return error.message.starts_with("READONLY"); }

// Asks one after another, so the waits add up. Failures keep their place, so answer i belongs to
// sentinels_[i]; settle relies on this when it gets an index from countNamed.
std::vector<SentinelAnswer> RedisSentinel::askEach() const {
  std::vector<SentinelAnswer> answers;
  answers.reserve(sentinels_.size());
  for (const HostPort& sentinel : sentinels_) answers.push_back(SentinelAnswer{sentinel, ask(sentinel)});
  return answers;
}

Result<std::vector<SentinelReplica>> RedisSentinel::replicas(const HostPort& sentinel) const {
  Result<RedisConn> conn = connectTo(sentinel);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Result<RedisReply> reply = conn->roundTrip({"sentinel", "replicas", masterName_});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->kind != RedisReply::Kind::kArray) return fail("an unexpected reply to sentinel replicas");
  std::vector<SentinelReplica> replicas;
  replicas.reserve(reply->elements.size());
  for (const RedisReply& entry : reply->elements) {
    // An entry with a missing or invalid port is kept with port 0, and missing texts stay empty,
    // so the list has one item per entry in the reply.
    const std::optional<int> port = portOf(fieldOf(entry, "port"));
    replicas.push_back(SentinelReplica{HostPort{fieldOf(entry, "ip"), port.value_or(0)}, fieldOf(entry, "flags"),
                                       fieldOf(entry, "master-link-status")});
  }
  return replicas;
}

}  // namespace collector

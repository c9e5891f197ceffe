/*
 * Runs a master, a replica and three sentinels as child processes and drives failovers between the
 * two servers. start() brings up the servers, links the second to the first, then starts the
 * sentinels from one shared configuration text and polls until the parts see each other. After
 * that nothing here remembers which server is master: masterPort() asks the sentinels each time,
 * and the waiting methods poll until a time limit. Servers and sentinels keep their places in
 * their vectors across stops and restarts, so an index stays valid; methods that take one need a
 * start() that got as far as creating that entry.
 */
#include "support/redis_sentinel_group.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sigpipe.h"
#include "support/wait.h"

namespace collector::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerBinary = "/usr/bin/redis-server";
constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kWholeLimit = 30s;

// A sentinel has no databases: no SELECT here.
Result<RedisReply> oneCommand(int port, const std::string& password, const std::vector<std::string>& args) {
  // Passing std::nullopt makes redisCommand skip its SELECT step.
  return redisCommand(port, args, password, std::nullopt);
}

// The value after `name` in a reply of alternating names and values.
std::string fieldOf(const RedisReply& entry, const std::string& name) {
  // Steps over name and value pairs; the bound i + 1 keeps a trailing name without a value from
  // reading past the end. A missing field and an empty one both give "".
  for (size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
    if (entry.elements[i].text == name) return entry.elements[i + 1].text;
  }
  return "";
}

// The port a get-master-addr-by-name reply names, or an error.
Result<int> portOf(const Result<RedisReply>& reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->kind != RedisReply::Kind::kArray || reply->elements.size() != 2) {
    return fail("the sentinel knows no such master");
  }
  return std::atoi(reply->elements[1].text.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// One sentinel process

class RedisSentinelGroup::Sentinel {
 public:
  // The password is copied into password_ before the parameter is moved into child_: members are
  // initialized in the order they are declared, so password_ has to stay ahead of child_.
  Sentinel(std::string configText, std::string password)
      : configText_(std::move(configText)),
        password_(password),
        child_("sentinel", std::move(password), "sentinel.log") {}

  int port() const { return child_.port(); }
  bool running() const { return child_.running(); }

  Status start() {
    ignoreSigpipe();
    // Only on the first start is the configuration written: later starts
    // read what the sentinel rewrote.
    return child_.start([this](int port) -> Result<std::vector<std::string>> {
      // RedisChild counts a start only once the child has answered. When a first start fails and
      // is tried on another port, the file is therefore written again with that port; overwriting
      // it later would lose what the sentinel had learned.
      if (!child_.startedOnce()) {
        if (Status written = writeConfig(port); !written) return std::unexpected(written.error());
      }
      return std::vector<std::string>{kServerBinary, configPath(), "--sentinel"};
    });
  }

  void stop() { child_.stop(); }

  Result<RedisReply> command(const std::vector<std::string>& args) const {
    return oneCommand(child_.port(), password_, args);
  }

 private:
  Status writeConfig(int port) {
    std::ofstream out(configPath(), std::ios::trunc);
    // These lines differ for each sentinel, while configText_ is the same for all three. The log
    // name must match the one given to child_, which reads that file to explain a failed start,
    // and "daemonize no" keeps the process under the PID that was forked.
    out << "port " << port << "\nbind " << kLoopback << "\ndaemonize no\ndir " << child_.dir() << "\nlogfile "
        << child_.dir() << "/sentinel.log\n"
        << configText_;
    // Closed before the check because buffered output may reach the disk only now, and a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out) return fail("cannot write " + configPath());
    return {};
  }

  std::string configPath() const { return child_.dir() + "/sentinel.conf"; }

  const std::string configText_;
  const std::string password_;
  RedisChild child_;
};

// ---------------------------------------------------------------------------
// The group

RedisSentinelGroup::RedisSentinelGroup(SentinelGroupOptions options) : options_(std::move(options)) {}

RedisSentinelGroup::~RedisSentinelGroup() {
  // Sentinels first, so that none reconfigures a server on its way down.
  sentinels_.clear();
  servers_.clear();
}

Status RedisSentinelGroup::start() {
  // A start that fails after the first server was created leaves servers_ filled, so it cannot be
  // repeated on the same object; make a new group instead.
  if (!servers_.empty()) return fail("the sentinel group is already started");
  std::vector<std::string> serverArgs;
  if (!options_.serverPassword.empty()) {
    serverArgs = {"--requirepass", options_.serverPassword, "--masterauth", options_.serverPassword};
  }
  servers_.push_back(std::make_unique<RedisServer>(serverArgs, options_.serverPassword));
  if (auto started = servers_[0]->start(); !started) return started;
  // The replica is made one at run time, not on its command line: a
  // server started again comes back as a master, whatever it was, and the
  // sentinels make it the replica of the master they name. Started with
  // --replicaof, a replica promoted and restarted would come back as the
  // replica of its own replica.
  servers_.push_back(std::make_unique<RedisServer>(serverArgs, options_.serverPassword));
  if (auto started = servers_[1]->start(); !started) return started;
  // Sent before any sentinel exists, so that the sentinels can discover this replica from the
  // master they are told to monitor.
  auto following = serverCommand(servers_[1]->port(), {"replicaof", kLoopback, std::to_string(servers_[0]->port())});
  if (!following) return std::unexpected(following.error());

  const std::string& name = options_.masterName;
  std::ostringstream config;
  // The closing 2 is the quorum: two of the three sentinels must agree that the master is down, so
  // the group can still fail over by itself with one sentinel stopped.
  config << "sentinel monitor " << name << " " << kLoopback << " " << servers_[0]->port() << " 2\n"
         << "sentinel down-after-milliseconds " << name << " 1000\n"
         << "sentinel failover-timeout " << name << " 3000\n"
         << "sentinel parallel-syncs " << name << " 1\n";
  if (!options_.serverPassword.empty())
    config << "sentinel auth-pass " << name << " " << options_.serverPassword << "\n";
  // Both lines carry the same password: the first makes a sentinel demand it, the second makes it
  // present it to its peers. Without the second the sentinels could not talk to each other.
  if (!options_.sentinelPassword.empty()) {
    config << "requirepass " << options_.sentinelPassword << "\n"
           << "sentinel sentinel-pass " << options_.sentinelPassword << "\n";
  }
  for (size_t i = 0; i < kSentinels; ++i) {
    sentinels_.push_back(std::make_unique<Sentinel>(config.str(), options_.sentinelPassword));
    if (auto started = sentinels_.back()->start(); !started) return started;
  }
  return awaitWhole(kWholeLimit);
}

// Assumes that server 1 is still the replica, which holds only until the first failover; start()
// is the one caller.
Status RedisSentinelGroup::awaitWhole(std::chrono::milliseconds timeout) {
  // Overwritten on each failed poll, so the error names the condition that held things up last.
  std::string missing;
  const bool whole = waitUntil(
      [&] {
        auto replication = serverCommand(servers_[1]->port(), {"info", "replication"});
        if (!replication || infoField(replication->text, "master_link_status") != "up") {
          missing = "the replica is not in sync";
          return false;
        }
        for (size_t i = 0; i < kSentinels; ++i) {
          auto replicas = sentinels_[i]->command({"sentinel", "replicas", options_.masterName});
          auto peers = sentinels_[i]->command({"sentinel", "sentinels", options_.masterName});
          // The size checks come first so that elements[0] exists when it is read. The flags must
          // be exactly "slave": a replica also marked as down or disconnected has more words in
          // that field and does not pass. Each sentinel lists its peers without itself, hence
          // kSentinels - 1, which is 2.
          if (!replicas || replicas->elements.size() != 1 || !peers || peers->elements.size() != kSentinels - 1 ||
              fieldOf(replicas->elements[0], "flags") != "slave" ||
              fieldOf(replicas->elements[0], "master-link-status") != "ok") {
            missing = "sentinel " + std::to_string(i) + " does not see the replica in sync and its two peers yet";
            return false;
          }
        }
        return true;
      },
      timeout, 100ms);
  if (!whole) return fail("the sentinel group did not come together: " + missing);
  return {};
}

// Looks at the current ports, so it finds a server whether it is now master or replica. The
// pointer stays owned by the group.
RedisServer* RedisSentinelGroup::serverOnPort(int port) {
  for (auto& server : servers_) {
    if (server->port() == port) return server.get();
  }
  return nullptr;
}

int RedisSentinelGroup::sentinelPort(size_t index) const { return sentinels_[index]->port(); }

std::string RedisSentinelGroup::sentinelsSetting() const {
  std::string setting;
  for (const auto& sentinel : sentinels_) {
    if (!setting.empty()) setting += ',';
    setting.append(kLoopback).append(":").append(std::to_string(sentinel->port()));
  }
  return setting;
}

void RedisSentinelGroup::stopSentinel(size_t index) { sentinels_[index]->stop(); }

Status RedisSentinelGroup::startSentinel(size_t index) { return sentinels_[index]->start(); }

void RedisSentinelGroup::stopSentinels() {
  for (auto& sentinel : sentinels_) sentinel->stop();
}

Status RedisSentinelGroup::startSentinels() {
  for (auto& sentinel : sentinels_) {
    // Starting a child that is already running is an error in RedisChild::start(), so running
    // sentinels are passed over. The first failure ends the loop and leaves the later ones as they
    // were.
    if (sentinel->running()) continue;
    if (auto started = sentinel->start(); !started) return started;
  }
  return {};
}

bool RedisSentinelGroup::sentinelRunning(size_t index) const { return sentinels_[index]->running(); }

// The first usable answer wins, so during a failover this can name a master that other sentinels
// do not know yet; awaitMaster() checks for agreement. Errors are gathered and reported only if no
// running sentinel gave a port.
Result<int> RedisSentinelGroup::masterPort() const {
  std::string errors;
  for (const auto& sentinel : sentinels_) {
    if (!sentinel->running()) continue;
    auto port = portOf(sentinel->command({"sentinel", "get-master-addr-by-name", options_.masterName}));
    if (port) return port;
    errors += (errors.empty() ? "" : "; ") + port.error().message;
  }
  return fail("no sentinel names the master: " + (errors.empty() ? "none is running" : errors));
}

Result<int> RedisSentinelGroup::failover(std::chrono::milliseconds timeout) {
  // One deadline covers all three phases: if refusals use up 4 s of a 30 s timeout, 26 s remain
  // for the switch and the agreement together.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Read before the command is sent, because the new master is recognized only by its port being
  // different from this one.
  auto old = masterPort();
  if (!old) return old;
  // A sentinel refuses while it sees no replica fit to promote (NOGOODSLAVE)
  // or while a failover of its own still runs (INPROG); both pass.
  std::string refusal;
  for (;;) {
    size_t asked = kSentinels;
    // kSentinels stands for "none found". The loop ends at the first running sentinel: with 0
    // stopped and 1 running, asked becomes 1. It is chosen anew on each retry.
    for (size_t i = 0; i < kSentinels && asked == kSentinels; ++i) asked = sentinels_[i]->running() ? i : asked;
    if (asked == kSentinels) return fail("no sentinel is running");
    auto reply = sentinels_[asked]->command({"sentinel", "failover", options_.masterName});
    if (reply) break;
    // Any error is retried until the deadline, not just the two refusals named above, and the last
    // one ends up in the message.
    refusal = reply.error().message;
    if (std::chrono::steady_clock::now() >= deadline) return fail("SENTINEL FAILOVER refused: " + refusal);
    std::this_thread::sleep_for(200ms);
  }
  int moved = 0;
  const bool switched = waitUntil(
      [&] {
        auto port = masterPort();
        if (!port || *port == *old) return false;
        // A sentinel may name the new address before this test can rely on it, so the server
        // itself must confirm its role as well.
        auto role = serverCommand(*port, {"role"});
        if (!role || role->elements.empty() || role->elements[0].text != "master") return false;
        moved = *port;
        return true;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), 50ms);
  if (!switched) return fail("the sentinels did not name a new master in time");
  // So far a single sentinel's answer was enough; the others learn of the switch a little later,
  // and a client may ask any of them.
  if (auto agreed = awaitMaster(
          moved, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      !agreed) {
    return std::unexpected(agreed.error());
  }
  return moved;
}

Status RedisSentinelGroup::awaitReplica(int port, std::chrono::milliseconds timeout) {
  const bool demoted = waitUntil(
      [&] {
        auto master = masterPort();
        // While the sentinels still name this very port, the server is the master and cannot be in
        // sync with another.
        if (!master || *master == port) return false;
        auto info = serverCommand(port, {"info", "replication"});
        return info && infoField(info->text, "role") == "slave" &&
               infoField(info->text, "master_port") == std::to_string(*master) &&
               infoField(info->text, "master_link_status") == "up";
      },
      timeout, 50ms);
  if (!demoted) return fail("the server on port " + std::to_string(port) + " is not the master's replica in sync");
  return {};
}

Status RedisSentinelGroup::awaitMaster(int port, std::chrono::milliseconds timeout) {
  const bool agreed = waitUntil(
      [&] {
        for (const auto& sentinel : sentinels_) {
          // Stopped sentinels have no say; one that runs but does not answer, or names another
          // port, keeps the wait going.
          if (!sentinel->running()) continue;
          auto named = portOf(sentinel->command({"sentinel", "get-master-addr-by-name", options_.masterName}));
          if (!named || *named != port) return false;
        }
        return true;
      },
      timeout, 50ms);
  if (!agreed) return fail("the sentinels do not all name the master on port " + std::to_string(port));
  return {};
}

Result<RedisReply> RedisSentinelGroup::sentinelCommand(size_t index, const std::vector<std::string>& args) const {
  return sentinels_[index]->command(args);
}

Result<RedisReply> RedisSentinelGroup::serverCommand(int port, const std::vector<std::string>& args) const {
  return redisCommand(port, args, options_.serverPassword);
}

}  // namespace collector::testing

/*
 * Starts and stops redis-server processes for tests, records the commands a server receives
 * through MONITOR, and offers one-shot commands with helpers to read the replies. RedisChild owns
 * one process: start() asks the caller's launch function for the arguments, forks, and waits until
 * that very child answers INFO; stop() ends and reaps it. RedisServer builds its arguments on top
 * of that. RedisMonitor has a reader thread that turns reply lines into commands_ under mu_ and
 * wakes those waiting on recorded_; its stop() must shut the socket down before it joins the
 * thread.
 */
#include "support/redis_server.h"

#include "base/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/ports.h"
#include "support/sigpipe.h"

namespace collector::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerBinary = "/usr/bin/redis-server";
constexpr auto kReadyLimit = 10s;
constexpr auto kStopLimit = 5s;

Result<RedisConn> connectLoopback(int port, std::chrono::milliseconds timeout) {
  // One timeout fills all three limits, so no single phase gets longer than the caller allowed.
  return RedisConn::open(HostPort{"127.0.0.1", port}, RedisLimits{timeout, timeout, timeout});
}

// The child's side of spawnRedisServer: only async-signal-safe calls
// between fork and exec.
[[noreturn]] void execRedisServer(pid_t parent, int devnull, char* const argv[]) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died between fork and prctl, in which case the death signal would never
  // come. A changed parent PID shows that, and the child leaves at once.
  if (getppid() != parent) _exit(127);
  // dup2 gives copies without the close-on-exec flag, so the three standard streams survive exec
  // although devnull itself does not.
  dup2(devnull, STDIN_FILENO);
  dup2(devnull, STDOUT_FILENO);
  dup2(devnull, STDERR_FILENO);
  // Keep the test process's sockets (listeners of other test servers
  // among them) out of the server.
  if (close_range(3, ~0U, 0) != 0) {
    // Reached when close_range fails, for instance on a kernel that lacks it; closing numbers that
    // are not open does no harm.
    for (int fd = 3; fd < 65536; ++fd) close(fd);
  }
  // An exec call returns only on failure, so each line is the fallback of the one before. Exit
  // code 127 ends the child, and awaitReady() notices that it has gone.
  execv(argv[0], argv);
  execvp("redis-server", argv);
  _exit(127);
}

// Starts `args` (args[0] the redis-server binary; redis-server from PATH
// when it is missing) as a child process that reads and writes /dev/null,
// keeps none of the test process's descriptors and dies with the thread
// that started it. Returns its PID; `what` names it in the error.
Result<pid_t> spawnRedisServer(std::vector<std::string> args, const std::string& what) {
  std::vector<char*> argv;
  // Built before fork because allocating memory in the child of a threaded process can deadlock.
  // The pointers lead into args, which must not change until the child has been forked.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail("cannot open /dev/null");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) execRedisServer(parent, devnull, argv.data());
  close(devnull);
  if (pid < 0) return fail("fork failed for " + what);
  return pid;
}

// Ends the child `pid`: SIGTERM, then SIGKILL once `limit` has passed, and
// reaps it.
void endRedisServer(pid_t pid, std::chrono::milliseconds limit) {
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = waitpid(pid, nullptr, WNOHANG);
    // waitpid gives 0 while the child runs and its PID once it is reaped. Any error but EINTR,
    // such as no such child, means there is nothing left to wait for.
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // This wait may block because SIGKILL cannot be caught or ignored; it also keeps the child
      // from staying behind as a zombie.
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// RedisChild and RedisServer

RedisChild::RedisChild(std::string what, std::string password, std::string logName)
    : what_(std::move(what)), password_(std::move(password)), logName_(std::move(logName)), port_(freeLoopbackPort()) {}

RedisChild::~RedisChild() { stop(); }

Status RedisChild::start(const Launch& launch) {
  if (running()) return fail(what_ + " is already running on port " + std::to_string(port_));
  if (dir().empty()) return fail("cannot make a temporary directory for " + what_);
  // A fresh port can be taken by another process between the probe and
  // the child's bind; only the first start may move to another port.
  const int attempts = startedOnce_ ? 1 : 3;
  Status status;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) port_ = freeLoopbackPort();
    if (port_ == 0) return fail("no free loopback port");
    status = tryStart(launch);
    if (status) {
      startedOnce_ = true;
      return status;
    }
    // Ends a child that started but never answered; otherwise the next attempt would overwrite
    // pid_ and nobody would reap it. If the child has already exited, pid_ is 0 and this does
    // nothing.
    stop();
  }
  return status;
}

Status RedisChild::tryStart(const Launch& launch) {
  // Called afresh on each attempt, so the arguments carry the port that is current now.
  Result<std::vector<std::string>> args = launch(port_);
  if (!args) return std::unexpected(args.error());
  Result<pid_t> pid = spawnRedisServer(std::move(*args), what_);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  return awaitReady();
}

Status RedisChild::awaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  std::string lastError = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      // The child has just been reaped, so the system may give its PID to another process; with 0
      // here, stop() sends no signal to it.
      pid_ = 0;
      return fail(what_ + " exited before answering on port " + std::to_string(port_) + ": " + logTail());
    }
    if (auto conn = connectLoopback(port_, 500ms)) {
      // The reply is not checked: if the password was refused, the INFO below fails as well, and
      // its message becomes lastError.
      if (!password_.empty()) conn->roundTrip({"auth", password_});
      // Someone else may be listening on the port: only our child counts.
      auto info = conn->roundTrip({"info", "server"});
      // exec keeps the PID, so the server reports the number fork returned, as long as it does not
      // daemonize.
      if (info && infoField(info->text, "process_id") == std::to_string(pid_)) return {};
      lastError = info ? "another server answers on port " + std::to_string(port_) : info.error().message;
    } else {
      lastError = conn.error().message;
    }
    std::this_thread::sleep_for(20ms);
  }
  return fail(what_ + " on port " + std::to_string(port_) + " did not answer: " + lastError);
}

void RedisChild::stop() {
  // Makes repeated calls harmless, and matters for more than that: kill() with PID 0 would signal
  // the whole process group of the test.
  if (pid_ <= 0) return;
  endRedisServer(pid_, kStopLimit);
  pid_ = 0;
}

std::string RedisChild::logTail() const {
  std::ifstream log(dir() + "/" + logName_);
  std::string line;
  std::string last;
  // Keeps the last line that is not empty, which is usually where a server that gave up says why.
  while (std::getline(log, line)) {
    if (!line.empty()) last = line;
  }
  return last.empty() ? "no log" : last;
}

RedisServer::RedisServer(std::vector<std::string> extraArgs, std::string password)
    : extraArgs_(std::move(extraArgs)), child_("redis-server", std::move(password), "redis.log") {}

Status RedisServer::start() {
  ignoreSigpipe();  // this server may go away under a live pool
  return child_.start([this](int port) -> Result<std::vector<std::string>> {
    // The server must not daemonize, or it would run under another PID than the one awaited. Its
    // standard output goes to /dev/null, so the log file is the only place logTail() can read
    // from, and its name has to match the one given to child_.
    std::vector<std::string> args = {kServerBinary,  "--port",    std::to_string(port),
                                     "--bind",       "127.0.0.1", "--dir",
                                     child_.dir(),   "--save",    "",
                                     "--appendonly", "no",        "--daemonize",
                                     "no",           "--logfile", child_.dir() + "/redis.log"};
    // Appended last, so that for options where Redis lets the later value win, the caller's
    // arguments override those above.
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    return args;
  });
}

// ---------------------------------------------------------------------------
// RedisMonitor

Status RedisMonitor::start() {
  if (conn_) return fail("monitor already started");
  auto conn = connectLoopback(port_, 5000ms);
  if (!conn) return std::unexpected(conn.error());
  if (!password_.empty()) {
    auto accepted = conn->roundTrip({"auth", password_});
    if (!accepted) return std::unexpected(accepted.error());
  }
  auto reply = conn->roundTrip({"monitor"});
  if (!reply) return std::unexpected(reply.error());
  if (reply->kind != RedisReply::Kind::kStatus || reply->text != "OK") {
    return fail("unexpected reply to monitor: " + reply->text);
  }
  // From here on the reader blocks until stop() shuts the socket down.
  if (auto unlimited = conn->setLimits(0ms, 0ms); !unlimited) return unlimited;
  // Stored only after the whole handshake went well: a failed start leaves conn_ empty, and
  // start() may be called again.
  conn_ = std::move(*conn);
  fd_ = conn_->fd();
  // Started last because readLoop() uses conn_ from its first step.
  reader_ = std::thread([this] { readLoop(); });
  return {};
}

void RedisMonitor::stop() {
  if (!conn_) return;
  // Wakes the reader out of its blocking read. The connection is destroyed only after the join,
  // since the reader uses it until then. Commands recorded so far stay available.
  shutdown(fd_, SHUT_RDWR);
  reader_.join();
  conn_.reset();
  fd_ = -1;
}

void RedisMonitor::readLoop() {
  for (;;) {
    Result<RedisReply> reply = conn_->readReply();
    // Only a broken connection ends the thread. An error reply that leaves the connection usable
    // is skipped, as are replies of another kind and lines that do not parse.
    if (!reply && conn_->broken()) return;
    if (!reply || reply->kind != RedisReply::Kind::kStatus) continue;
    auto command = parseMonitorLine(reply->text);
    if (!command) continue;
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(*command));
    }
    recorded_.notify_all();
  }
}

std::vector<MonitoredCommand> RedisMonitor::commands() const {
  // Returns a copy made under the lock, so the caller can go through it while the reader keeps
  // adding.
  std::lock_guard lock(mu_);
  return commands_;
}

// Checks the commands already recorded first, then again after each wake-up, and returns what
// ready says at the end, even on a timeout. ready runs with mu_ held, so it must not call
// commands() or another wait on this monitor.
bool RedisMonitor::waitFor(const std::function<bool(const std::vector<MonitoredCommand>&)>& ready,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return recorded_.wait_for(lock, timeout, [&] { return ready(commands_); });
}

bool RedisMonitor::waitForCount(size_t count, std::chrono::milliseconds timeout) const {
  // At least, not exactly: several commands can arrive before the waiting thread wakes. The count
  // includes everything since the monitor started.
  return waitFor([count](const auto& commands) { return commands.size() >= count; }, timeout);
}

// ---------------------------------------------------------------------------
// Parsing and the one-shot command

namespace {

// Reads one argument as the server quotes it ("..." with \\ \" \n \r \t
// \a \b and \xHH escapes) starting at line[pos] == '"'; leaves pos after
// the closing quote.
Result<std::string> readQuoted(const std::string& line, size_t& pos) {
  std::string out;
  ++pos;
  while (pos < line.size()) {
    const char c = line[pos++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end has nothing to escape; the argument is then reported as
    // unterminated.
    if (pos >= line.size()) break;
    const char escaped = line[pos++];
    switch (escaped) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'x': {
        // Both digits must be there before either is read. For \x0a, high is 0 and low is 10,
        // giving 0 * 16 + 10 = 10, a newline; a digit that is missing or invalid leaves low at -1.
        const int high = pos + 1 < line.size() ? hexValue(line[pos]) : -1;
        const int low = high >= 0 ? hexValue(line[pos + 1]) : -1;
        if (low < 0) return fail("bad \\x escape in monitor line");
        out += static_cast<char>(high * 16 + low);
        pos += 2;
        break;
      }
      default:
        // Covers the escaped quote and backslash, which stand for themselves.
        out += escaped;
        break;
    }
  }
  return fail("unterminated argument in monitor line");
}

}  // namespace

// Takes the database and client from the brackets and the arguments from the quoted parts after
// them; the time in front is ignored. A line ending in [1 CLIENT] "set" "k" "a b" gives db 1 and
// three arguments, the last with its space kept.
Result<MonitoredCommand> parseMonitorLine(const std::string& line) {
  const size_t open = line.find('[');
  const size_t close = line.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return fail("not a monitor line: " + line);
  MonitoredCommand command;
  const std::string where = line.substr(open + 1, close - open - 1);  // "1 127.0.0.1:5000"
  const size_t space = where.find(' ');
  // At most nine digits pass, so the largest value, 999999999, fits an int. Together with the
  // digit check below this means std::stoi cannot throw.
  if (space == std::string::npos || space == 0 || space > 9) return fail("not a monitor line: " + line);
  for (size_t i = 0; i < space; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(where[i]))) return fail("not a monitor line: " + line);
  }
  command.db = std::stoi(where.substr(0, space));
  command.client = where.substr(space + 1);
  size_t pos = close + 1;
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    if (line[pos] != '"') return fail("not a monitor line: " + line);
    auto arg = readQuoted(line, pos);
    if (!arg) return std::unexpected(arg.error());
    command.args.push_back(std::move(*arg));
  }
  if (command.args.empty()) return fail("not a monitor line: " + line);
  return command;
}

Result<RedisReply> redisCommand(int port, const std::vector<std::string>& args, const std::string& password,
                                std::optional<int> database) {
  // Opens a new connection for each call, so no login or selected database carries over. The first
  // step that fails is returned in place of the command's reply.
  auto conn = connectLoopback(port, 5000ms);
  if (!conn) return std::unexpected(conn.error());
  if (!password.empty()) {
    auto accepted = conn->roundTrip({"auth", password});
    if (!accepted) return accepted;
  }
  if (database) {
    auto selected = conn->roundTrip({"select", std::to_string(*database)});
    if (!selected) return selected;
  }
  return conn->roundTrip(args);
}

std::string describeReply(const RedisReply& reply) {
  switch (reply.kind) {
    case RedisReply::Kind::kStatus:
      return "status " + reply.text;
    case RedisReply::Kind::kString:
      return "string " + quoteText(reply.text);
    case RedisReply::Kind::kInteger:
      return "integer " + std::to_string(reply.integer);
    case RedisReply::Kind::kNil:
      return "nil";
    case RedisReply::Kind::kArray:
      break;
  }
  // Only arrays get here. Elements are described by the same function, so nested arrays work too:
  // an integer 1 and a nil give "array [integer 1, nil]".
  std::string text = "array [";
  for (size_t i = 0; i < reply.elements.size(); ++i) text += (i ? ", " : "") + describeReply(reply.elements[i]);
  return text + "]";
}

std::string describeReply(const Result<RedisReply>& result) {
  return result ? describeReply(*result) : "error " + result.error().message;
}

std::string infoField(const std::string& info, const std::string& name) {
  std::istringstream lines(info);
  std::string line;
  while (std::getline(lines, line)) {
    // INFO lines end in \r\n and getline removes only the \n; with the \r left in, comparing a
    // value with "up" would fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The colon is part of the match, so "role" does not pick up a longer name that starts with
    // it. From "master_link_status:up" this returns "up". An absent field gives the same "" as an
    // empty one.
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return "";
}

}  // namespace collector::testing

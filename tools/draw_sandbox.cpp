// draw-sandbox: plays the collector's companion service and its five public
// result sources on loopback, so that the daemon can run on a machine that
// reaches none of them. Prints a short banner and then nothing; stops on
// SIGINT, SIGTERM or SIGHUP, or when the process that started it ends.
// `draw-sandbox --help` explains every option (kHelp below).
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.h"
#include "sandbox.h"

using namespace collector;
using namespace collector::sandbox;

namespace {

// Goes to stderr alone after a bad option, and to stdout ahead of kHelp for --help. A new option
// needs a line here, a paragraph in kHelp and a branch in apply.
constexpr const char kUsage[] =
    "usage: draw-sandbox [--draw-interval=SECONDS[-SECONDS]] [--publication-delay=SECONDS]\n"
    "                    [--wait-for-notices[=SECONDS]] [--one-port] [--companion-port=PORT]\n"
    "                    [--cqssc-official-port=PORT] [--cqssc-portal-port=PORT] [--tjssc-stats-port=PORT]\n"
    "                    [--xzssc-official-port=PORT] [--pk10-official-port=PORT] [--env-file=PATH] [--seed=N]\n";

// The 120 seconds named for --wait-for-notices repeat kDefaultNoticeWait, so the two must change
// together.
constexpr const char kHelp[] =
    "\n"
    "Plays the collector's companion service and its five public result sources on\n"
    "127.0.0.1, for games 1, 4, 7 and 9, until SIGINT, SIGTERM or SIGHUP, or until the\n"
    "process that started it ends. The banner says where each one listens.\n"
    "\n"
    "  --draw-interval=SECONDS[-SECONDS]\n"
    "      each game draws again after a pause drawn from this range (default 30-60)\n"
    "  --publication-delay=SECONDS\n"
    "      the sources show a draw this long after it (default 4)\n"
    "  --wait-for-notices[=SECONDS]\n"
    "      the companion waits for each notice, as the real one does: draws come on\n"
    "      their own clock, and the companion keeps reporting a game's oldest draw\n"
    "      that has no notice yet as pending until its notice arrives, or SECONDS\n"
    "      after the draw (default 120), when it gives up on it. Without it the\n"
    "      companion always reports the last draw\n"
    "  --one-port\n"
    "      the companion and the five sources on one port instead of six\n"
    "  --companion-port=PORT\n"
    "      the companion's port (with --one-port, the one port); default: a free one\n"
    "  --cqssc-official-port=PORT\n"
    "  --cqssc-portal-port=PORT\n"
    "  --tjssc-stats-port=PORT\n"
    "  --xzssc-official-port=PORT\n"
    "  --pk10-official-port=PORT\n"
    "      each source's port, so that a settings file can name them for good;\n"
    "      default: a free one. Not with --one-port. The ports given must differ\n"
    "  --env-file=PATH\n"
    "      once every server listens, write the collector's settings for this\n"
    "      sandbox to PATH (COLLECTOR_STATUS_URL, COLLECTOR_NOTICE_URL and the five\n"
    "      COLLECTOR_SOURCE_* lines, one VAR=value a line); the file appears whole\n"
    "  --seed=N\n"
    "      the seed of the draw numbers and pauses (default: from the clock)\n"
    "  --help\n"
    "      this text\n"
    "\n"
    "SANDBOX_DRAW_INTERVAL, SANDBOX_PUBLICATION_DELAY and SANDBOX_ONE_PORT=1 set the\n"
    "same as their options; an option wins. Exit status: 0 when stopped, 1 when a\n"
    "server cannot listen (the port is named), 2 on a bad option.\n";

// The default of --wait-for-notices, the bound of the chaos world's
// companion.
constexpr std::chrono::seconds kDefaultNoticeWait{120};

// How often the request logs of the servers are dropped.
constexpr int kForgetEverySeconds = 60;

// What the command line and the environment add up to. An empty envFile means that no settings
// file is written; apply refuses an empty path, so the two cases cannot be confused.
struct Flags {
  SandboxOptions options;
  std::string envFile;
};

// Reads a whole number or a fraction of seconds from 0 up to one day, rounded to the millisecond:
// "0.25" gives 250 ms. Empty text, trailing characters such as the "s" in "5s", and negative
// values give nullopt.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, seconds);
  // from_chars also accepts "inf" and "nan". A nan would pass both range comparisons, so the
  // isfinite check has to stand beside them, before llround sees the value.
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 86400) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// A port to listen on, 1 to 65535.
bool parsePort(std::string_view text, int& port) {
  // from_chars stops at the first character it cannot use, so comparing stop with end is what
  // refuses "80x". A number out of range, such as 70000, is already stored in port when false
  // comes back; the caller must then give up on the options.
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, port);
  return !text.empty() && error == std::errc() && stop == end && port >= 1 && port <= 65535;
}

// "30-60" splits at the first dash into 30 s and 60 s. "45" has no dash, so both bounds become 45
// s and the pause is fixed. Since the first dash always splits, "-5" leaves an empty first half
// and is refused. The options are written only once both halves have parsed.
bool parseInterval(std::string_view text, SandboxOptions& options) {
  const size_t dash = text.find('-');
  auto shortest = parseSeconds(text.substr(0, dash));
  auto longest = dash == std::string_view::npos ? shortest : parseSeconds(text.substr(dash + 1));
  if (!shortest || !longest) return false;
  options.shortestInterval = *shortest;
  options.longestInterval = *longest;
  return true;
}

// Applies one setting, named without its leading dashes, for both the environment and the command
// line. Returns false for an unknown name or a bad value; flags may be partly changed by then, so
// the caller drops them.
bool apply(std::string_view name, std::string_view value, Flags& flags) {
  if (name == "draw-interval") return parseInterval(value, flags.options);
  if (name == "publication-delay") {
    auto delay = parseSeconds(value);
    if (delay) flags.options.publicationDelay = *delay;
    return delay.has_value();
  }
  if (name == "wait-for-notices") {
    // No value means the default bound. The check below works on rounded milliseconds, so "0" is
    // refused, and so is a value like "0.0001", which rounds to 0 ms.
    auto bound = value.empty() ? std::optional<std::chrono::milliseconds>(kDefaultNoticeWait) : parseSeconds(value);
    if (!bound || bound->count() <= 0) return false;
    flags.options.pendingUntilNoticed = *bound;
    return true;
  }
  // This name and "one-port" also end in "-port", so both must be matched before the source ports
  // below, where they would be looked up as source labels.
  if (name == "companion-port") return parsePort(value, flags.options.companionPort);
  if (name == "one-port") {
    flags.options.onePort = value.empty() || value == "1";
    // "0" is accepted so that an option can switch off what SANDBOX_ONE_PORT switched on.
    return value.empty() || value == "1" || value == "0";
  }
  // Turns the option name into a source label: "tjssc-stats-port" loses its 5-character suffix and
  // becomes "tjssc_stats". Looking it up in kSourceLabels first keeps a mistyped name from adding
  // an entry to sourcePorts.
  if (name.ends_with("-port")) {
    std::string label(name.substr(0, name.size() - 5));
    std::replace(label.begin(), label.end(), '-', '_');
    if (std::find(std::begin(kSourceLabels), std::end(kSourceLabels), label) == std::end(kSourceLabels)) return false;
    return parsePort(value, flags.options.sourcePorts[label]);
  }
  if (name == "env-file") {
    flags.envFile = value;
    return !value.empty();
  }
  if (name == "seed") {
    const char* end = value.data() + value.size();
    auto [stop, error] = std::from_chars(value.data(), end, flags.options.seed);
    return !value.empty() && error == std::errc() && stop == end;
  }
  return false;
}

// Returns nullopt on the first setting that fails, and main then prints the usage. With --help it
// does not return at all: it exits here, with 1 if the text could not be written out.
std::optional<Flags> parseFlags(int argc, char** argv) {
  Flags flags;
  const std::pair<const char*, const char*> fromEnv[] = {
      {"SANDBOX_DRAW_INTERVAL", "draw-interval"},
      {"SANDBOX_PUBLICATION_DELAY", "publication-delay"},
      {"SANDBOX_ONE_PORT", "one-port"},
  };
  // The environment goes first, so an option applied later overwrites the same field. Among
  // repeated options the last one wins for the same reason.
  for (const auto& [variable, name] : fromEnv) {
    if (const char* value = std::getenv(variable); value != nullptr && !apply(name, value, flags)) {
      std::fprintf(stderr, "draw-sandbox: %s: bad value \"%s\"\n", variable, value);
      return std::nullopt;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    if (!arg.starts_with("--")) return std::nullopt;
    arg.remove_prefix(2);
    // Without "=", find gives npos, so name is the whole argument and value is empty; apply
    // decides whether that is allowed. Only the first "=" splits, so a path given to --env-file
    // may contain more of them.
    const size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
    if (!apply(name, value, flags)) {
      std::fprintf(stderr, "draw-sandbox: bad option %s\n", argv[i]);
      return std::nullopt;
    }
  }
  return flags;
}

// Writes the settings beside `path` and renames the file into place, so a
// reader never sees half of it.
bool writeEnvFile(const std::string& path, const Sandbox& sandbox) {
  // The partial file sits in the same directory because rename replaces a file in one step only
  // within one file system.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    for (const auto& [name, value] : sandbox.collectorSettings()) out << name << '=' << value << '\n';
    // This one check covers a failed open and failed writes too, since the stream keeps its error
    // state. The block then closes the file before the rename.
    if (!out.flush()) return false;
  }
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Flags> flags = parseFlags(argc, argv);
  if (!flags) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Checked before any server starts, so ports that clash count as a bad option (2) and not as a
  // failed start (1).
  if (Status ports = Sandbox::checkPorts(flags->options); !ports) {
    std::fprintf(stderr, "draw-sandbox: %s\n", ports.error().message.c_str());
    return 2;
  }

  // A sandbox whose starter died must not linger: it goes when its parent
  // does. The stop signals are taken by sigtimedwait below, so they are
  // blocked before any server thread exists (threads inherit the mask);
  // a shell script starts its background jobs with SIGINT ignored, which
  // would discard it, so the default comes back first.
  const pid_t parent = getppid();
  // The kernel sends this SIGTERM when the parent ends. It is one of the blocked stop signals, so
  // it ends the wait loop below just like a SIGTERM sent by hand.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int stops[] = {SIGINT, SIGTERM, SIGHUP};
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int stop : stops) sigaddset(&stopSignals, stop);
  // From here on a stop signal stays pending instead of killing the process, so one that arrives
  // while the servers start is picked up by the first sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  for (int stop : stops) signal(stop, SIG_DFL);
  // A client that hangs up in the middle of a reply then causes a write error and not the end of
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // The parent may have ended before prctl took effect, and then no signal would ever come. A
  // changed parent id reveals that.
  if (getppid() != parent) return 0;

  Sandbox sandbox(flags->options);
  if (Status started = sandbox.start(); !started) {
    std::fprintf(stderr, "draw-sandbox: %s\n", started.error().message.c_str());
    return 1;
  }
  // Written only after start has succeeded, because ports left to the system are not known earlier
  // and a reader may connect as soon as the file appears.
  if (!flags->envFile.empty() && !writeEnvFile(flags->envFile, sandbox)) {
    std::fprintf(stderr, "draw-sandbox: cannot write %s\n", flags->envFile.c_str());
    return 1;
  }
  for (const std::string& line : sandbox.banner()) printLine(LinePriority::kInfo, line);

  const timespec forgetEvery{kForgetEverySeconds, 0};
  for (;;) {
    // Returns the signal's number, or -1 when the 60 seconds pass without one. Each -1 drops the
    // request logs and waits again, so this thread does both jobs without a timer.
    const int caught = sigtimedwait(&stopSignals, nullptr, &forgetEvery);
    if (caught > 0) break;
    sandbox.forgetRequests();
  }
  return 0;
}

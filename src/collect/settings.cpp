#include "collect/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/text.h"
#include "collect/settings_table.h"
#include "sources/source_table.h"

extern char** environ;

namespace collector {
namespace {

// Whether a row is named `name` (no pointers: GCC's UBSan build takes a
// comparison with nullptr for no constant expression).
consteval bool isSetting(std::string_view name) {
  for (const SettingSpec& row : kSettingTable) {
    if (row.name == name) return true;
  }
  return false;
}

// Every row but the source hosts is read in exactly one step, and every
// name a step or a row's winner gives is a row.
consteval bool stepsCoverTheTable() {
  for (const SettingSpec& row : kSettingTable) {
    size_t steps = 0;
    for (const SettingStep& step : kSettingSteps) {
      for (const char* name : step.names) steps += name != nullptr && name == row.name ? 1 : 0;
    }
    if (steps != (row.parse == SettingParse::kSourceHost ? 0u : 1u)) return false;
    if (!row.winner.empty() && !isSetting(row.winner)) return false;
    if (row.parse != SettingParse::kSourceHost && std::holds_alternative<std::monostate>(row.field)) return false;
  }
  for (const SettingStep& step : kSettingSteps) {
    for (const char* name : step.names) {
      if (name != nullptr && !isSetting(name)) return false;
    }
  }
  return true;
}
static_assert(stepsCoverTheTable(), "a setting read in no step or in two, or a step naming no setting");

constexpr auto kSettingNames = [] {
  std::array<std::string_view, std::size(kSettingTable)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kSettingTable[i].name;
  return names;
}();

// Up to `limit` bytes from the start of the file `path`, stopping after the
// first newline. A file that cannot be opened, a folder, or a read error
// fails naming the variable, the file and the reason; what the file holds
// is never part of a message (it may be a secret).
Result<std::string> readHead(const std::string& variable, const std::string& path, size_t limit) {
  const auto failure = [&](int cause) {
    return fail(variable + ": cannot read " + quoteText(path) + ": " + std::strerror(cause));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct stat info {};
  int cause = 0;
  std::string text;
  if (::fstat(fd, &info) != 0) {
    cause = errno;
  } else if (S_ISDIR(info.st_mode)) {
    cause = EISDIR;
  } else {
    char chunk[4096];
    while (text.find('\n') == std::string::npos && text.size() < limit) {
      const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, limit - text.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) cause = errno;
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  if (cause != 0) return failure(cause);
  return text;
}

// The first line of a password file, without its line end.
Result<std::string> firstLineOf(const std::string& variable, const std::string& path) {
  // A password is one short line; 64 KiB is more than any.
  Result<std::string> text = readHead(variable, path, 65536);
  if (!text) return text;
  text->resize(std::min(text->find('\n'), text->size()));
  if (!text->empty() && text->back() == '\r') text->pop_back();
  return text;
}

// A value as a row's parser reads it, before it goes into its field.
using Value = std::variant<std::string, HostPort, std::vector<HostPort>, int64_t>;

// "host:port,host:port,...", each item as parseHostPort reads it.
Result<Value> hostList(const SettingSpec& row, const std::string& value) {
  const std::string name(row.name);
  std::vector<HostPort> hosts;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty())
      return fail(name + ": " + std::string(row.list.emptyItem) + (row.list.quoted ? quoteText(value) : value));
    Result<HostPort> parsed = parseHostPort(item, row.port);
    if (!parsed) return fail(name + ": " + parsed.error().message);
    if (row.list.distinct) {
      for (const HostPort& earlier : hosts) {
        if (earlier.text() == parsed->text()) return fail(name + ": listed twice: " + parsed->text());
      }
    }
    hosts.push_back(std::move(*parsed));
    if (comma == std::string::npos) return hosts;
    start = comma + 1;
  }
}

// "a, b or c"
std::string alternatives(std::span<const std::string_view> words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? " or " : ", ";
    text += words[i];
  }
  return text;
}

// `value` read by the row's parser; the error names the variable.
Result<Value> parseValue(const SettingSpec& row, const std::string& value) {
  const std::string name(row.name);
  switch (row.parse) {
    case SettingParse::kSecret:
      return value;
    case SettingParse::kText:
    case SettingParse::kFolder:
      if (value.empty()) return fail(name + ": must not be empty");
      return value;
    case SettingParse::kUrl:
      if (value.empty()) return fail(name + ": must not be empty");
      if (!value.starts_with("http://") && !value.starts_with("https://"))
        return fail(name + ": not an http:// or https:// URL: " + value);
      return value;
    case SettingParse::kHost:
    case SettingParse::kSourceHost: {
      Result<HostPort> host = parseHostPort(value, row.port);
      if (!host) return fail(name + ": " + host.error().message);
      return *host;
    }
    case SettingParse::kHostList:
      return hostList(row, value);
    case SettingParse::kListen: {
      Result<HostPort> addr = parseListenAddr(value);
      if (!addr) return fail(name + ": " + addr.error().message);
      return *addr;
    }
    case SettingParse::kNumber: {
      const std::optional<int64_t> number = parseInt64(value);
      if (!number || *number < row.range.min || *number > row.range.max)
        return fail(name + ": not a number of " + std::string(row.range.unit) + " from " +
                    std::to_string(row.range.min) + " to " + std::to_string(row.range.max) + ": " + value);
      return *number;
    }
    case SettingParse::kChoice:
      if (std::ranges::find(row.words, value) == row.words.end())
        return fail(name + ": not " + alternatives(row.words) + ": " + value);
      return value;
    case SettingParse::kSecretFile: {
      Result<std::string> secret = firstLineOf(name, value);
      if (!secret) return std::unexpected(secret.error());
      // Taken empty, it would fail every connection later (libpq's "no
      // password supplied"), far from its cause.
      if (secret->empty()) return fail(name + ": " + quoteText(value) + " holds no password");
      return *secret;
    }
    case SettingParse::kReadable: {
      Result<std::string> readable = readHead(name, value, 1);
      if (!readable) return std::unexpected(readable.error());
      return value;
    }
  }
  return fail(name + ": no parser");
}

// Puts a parsed value into the row's field.
void store(const SettingSpec& row, Value value, Settings& s) {
  std::visit(
      [&](auto field) {
        using Field = decltype(field);
        if constexpr (std::is_same_v<Field, std::string Settings::*>) {
          s.*field = std::move(std::get<std::string>(value));
        } else if constexpr (std::is_same_v<Field, HostPort Settings::*> ||
                             std::is_same_v<Field, std::optional<HostPort> Settings::*>) {
          s.*field = std::move(std::get<HostPort>(value));
        } else if constexpr (std::is_same_v<Field, std::vector<HostPort> Settings::*>) {
          s.*field = std::move(std::get<std::vector<HostPort>>(value));
        } else if constexpr (std::is_same_v<Field, bool Settings::*>) {
          s.*field = std::get<std::string>(value) != row.words.front();
        } else if constexpr (!std::is_same_v<Field, std::monostate>) {
          s.*field = typename std::remove_reference_t<decltype(s.*field)>(std::get<int64_t>(value));
        }
      },
      row.field);
}

bool hasDefault(const SettingSpec& row) {
  return row.byDefault != "required" && row.byDefault != "unset" && row.byDefault != "empty";
}

Status refusedBy(const SettingSpec& row, const SettingTie& tie, const EnvLookup& env, const Settings& s) {
  if (tie.broken == nullptr || !tie.broken(env, s)) return {};
  return fail(std::string(tie.variable.empty() ? row.name : tie.variable) + ": " + std::string(tie.text));
}

Status readRow(const SettingSpec& row, const EnvLookup& env, Settings& s) {
  if (!row.winner.empty() && env(std::string(row.winner))) return {};
  if (row.parse == SettingParse::kFolder) {
    // systemd's StateDirectory= hands the folder over in STATE_DIRECTORY
    // (several are separated by colons; the first is ours). An empty first
    // folder names none, like an empty value (taken as it is, it left the
    // collector a state folder without a name, which start-up cannot
    // create).
    if (std::optional<std::string> systemd = env("STATE_DIRECTORY")) {
      std::string first = systemd->substr(0, systemd->find(':'));
      if (!first.empty()) store(row, std::move(first), s);
    }
  }
  const std::optional<std::string> value = env(std::string(row.name));
  if (!value || (row.byDefault == "required" && value->empty())) return refusedBy(row, row.requiredWith, env, s);
  if (Status tied = refusedBy(row, row.needs, env, s); !tied) return tied;
  Result<Value> parsed = parseValue(row, *value);
  if (!parsed) return std::unexpected(parsed.error());
  if (Status tied = refusedBy(row, row.after, env, s); !tied) return tied;
  store(row, std::move(*parsed), s);
  return {};
}

}  // namespace

Settings::Settings() {
  for (const SettingSpec& row : kSettingTable) {
    if (!hasDefault(row)) continue;
    // A default that does not read is the table's fault, which
    // settings_table_test names; the field stays empty meanwhile.
    if (Result<Value> value = parseValue(row, std::string(row.byDefault))) store(row, std::move(*value), *this);
  }
}

std::string Settings::sourceHost(std::string_view label) const {
  const auto host = sourceHosts.find(label);
  return host != sourceHosts.end() ? host->second : std::string();
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

SettingsRead readEverySetting(const EnvLookup& env) {
  SettingsRead read;
  for (const SettingStep& step : kSettingSteps) {
    for (const char* name : step.names) {
      if (name == nullptr) continue;
      if (Status done = readRow(*findSetting(name), env, read.settings); !done) {
        read.refused.push_back({step.peer, done.error()});
        break;
      }
    }
  }
  return read;
}

Result<Settings> loadSettings(const EnvLookup& env) {
  SettingsRead read = readEverySetting(env);
  if (!read.refused.empty()) return std::unexpected(std::move(read.refused.front().error));
  return std::move(read.settings);
}

std::string settingText(const Settings& s, const SettingSpec& row) {
  std::string shown;
  std::visit(
      [&](auto field) {
        using Field = decltype(field);
        if constexpr (std::is_same_v<Field, std::string Settings::*>) {
          shown = s.*field;
        } else if constexpr (std::is_same_v<Field, HostPort Settings::*>) {
          shown = (s.*field).text();
        } else if constexpr (std::is_same_v<Field, std::optional<HostPort> Settings::*>) {
          shown = (s.*field) ? (s.*field)->text() : "";
        } else if constexpr (std::is_same_v<Field, std::vector<HostPort> Settings::*>) {
          for (const HostPort& host : s.*field) {
            if (!shown.empty()) shown += ',';
            shown += host.text();
          }
        } else if constexpr (std::is_same_v<Field, bool Settings::*>) {
          shown = row.words[(s.*field) ? 1 : 0];
        } else if constexpr (!std::is_same_v<Field, std::monostate>) {
          shown = std::to_string((s.*field).count());
        }
      },
      row.field);
  return shown;
}

std::string shownDefault(const SettingSpec& row) {
  if (!hasDefault(row)) return std::string(row.byDefault);
  static const Settings defaults;
  std::string shown = settingText(defaults, row);
  if (row.parse == SettingParse::kFolder) return "`$STATE_DIRECTORY`, else " + shown;
  return shown;
}

namespace {

// A name under ".invalid" resolves nowhere (RFC 6761): the placeholders of
// the shipped settings file.
bool placeholder(std::string_view host) {
  constexpr std::string_view kInvalid = ".invalid";
  if (host.ends_with('.')) host.remove_suffix(1);
  return host.size() >= kInvalid.size() && equalsIgnoringCase(host.substr(host.size() - kInvalid.size()), kInvalid);
}

}  // namespace

Status readSourceHosts(const EnvLookup& env, const std::vector<Source>& table, Settings& settings) {
  std::string missing;  // the variables not set, or set to a placeholder
  for (const Source& source : table) {
    const std::string variable(source.hostSetting);
    const std::optional<std::string> value = env(variable);
    if (!value) {
      missing += (missing.empty() ? "" : ", ") + variable;
      continue;
    }
    if (value->empty()) return fail(variable + ": must not be empty");
    Result<HostPort> host = parseHostPort(*value, kSourceDefaultPort);
    if (!host) return fail(variable + ": not a host[:port]: " + *value);
    if (placeholder(host->host)) {
      missing += (missing.empty() ? "" : ", ") + variable;
      continue;
    }
    settings.sourceHosts[std::string(source.label)] = *value;
  }
  // All of them in one line: an operator fixes the settings file once.
  if (!missing.empty())
    return fail(missing + ": not set, or still a placeholder (*.invalid): set each to its source's host[:port]");
  return {};
}

namespace {

// Optimal string alignment distance: letters added, dropped or changed,
// and two neighbours swapped, each one step.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::span<const std::string_view> settingNames() { return kSettingNames; }

std::string UnknownSetting::text() const { return name + ": no such setting, ignored; the nearest is " + nearest; }

std::vector<UnknownSetting> unknownSettings(const std::vector<std::string>& names) {
  std::vector<UnknownSetting> unknown;
  for (const std::string& name : names) {
    if (!name.starts_with("COLLECTOR_")) continue;
    if (std::find(std::begin(kSettingNames), std::end(kSettingNames), name) != std::end(kSettingNames)) continue;
    // Of equals, the first in the table.
    std::string_view nearest;
    size_t best = std::string_view::npos;
    for (std::string_view known : kSettingNames) {
      const size_t distance = editDistance(name, known);
      if (distance < best) {
        best = distance;
        nearest = known;
      }
    }
    unknown.push_back(UnknownSetting{name, std::string(nearest)});
  }
  return unknown;
}

std::vector<std::string> processEnvNames() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    names.emplace_back(variable.substr(0, variable.find('=')));
  }
  return names;
}

}  // namespace collector

/*
 * Turns the table of settings into text for people and answers the command-line options that print
 * it. The Markdown reference reads kSettingTable directly and keeps its backquotes, while the help
 * text and the man page entries go through settingsTable(), which strips them and keeps the result
 * for later calls. The fixed texts below are literals that the builders put before or after the
 * rows, so their last and first lines have to fit what is joined to them. answerArguments takes
 * the usage text as a function, so that it is built only when --help asks for it.
 */
#include "app/usage.h"

#include <cstdio>
#include <iterator>
#include <string_view>
#include <vector>

#include "collect/settings_table.h"

namespace collector {

namespace {

std::string withoutBackquotes(std::string_view text) {
  std::string plain(text);
  std::erase(plain, '`');
  return plain;
}

// Ends with the "Settings:" heading because usageText appends the rows straight after it. The
// variable names and the count of source hosts in it are literal text, not drawn from the table,
// so a change to the required settings has to be made here as well.
const char kIntroduction[] =
    "Usage: draw-collector [--version | --help]\n"
    "\n"
    "Collects lottery draw results for the companion service: every polling\n"
    "period it asks which draws are pending, fetches them from their public\n"
    "sources, stores each once in PostgreSQL under a Redis lock and announces\n"
    "it. Runs until it is killed.\n"
    "\n"
    "It reads no configuration file: every setting is a COLLECTOR_* environment\n"
    "variable (COLLECTOR_DB_USER and the five COLLECTOR_SOURCE_* hosts are\n"
    "required); see draw-collector(8) and docs/operating.md. A bad setting\n"
    "exits with status 2, a fault that may pass (the state folder in use by\n"
    "another collector, a full disk) with status 1. A COLLECTOR_* variable\n"
    "that names no setting is named on standard error, and ignored.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "\n"
    "Settings:\n";

const char kCheckUsage[] =
    "Usage: draw-collector-check [--version | --help]\n"
    "\n"
    "The pre-flight check of a draw-collector deployment: reads the daemon's\n"
    "settings with the daemon's own code (the same COLLECTOR_* environment\n"
    "variables; see draw-collector --help) and checks, read-only, Redis (with\n"
    "Sentinel, every sentinel), PostgreSQL, the companion, every source and the\n"
    "state folder. Each check prints one line: OK, WARN or FAIL, its name and\n"
    "the reason. A refused setting is a FAIL line too, and the peers whose\n"
    "settings are sound are still checked; see draw-collector-check(8).\n"
    "\n"
    "Exits with status 0 when no check failed, 1 when one did, 2 when a\n"
    "setting is refused.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

// The width includes the indent: with 6 columns of indent, 73 are left for words.
constexpr size_t kWidth = 79;
constexpr std::string_view kIndent = "      ";

// Appends `text` as words filled into lines of at most kWidth columns, each
// starting with kIndent; a word longer than a line gets a line of its own.
void appendFilled(std::string& out, std::string_view text) {
  // Columns used on the current line, where 0 means that nothing, not even the indent, has been
  // written on it.
  size_t column = 0;
  while (!text.empty()) {
    // Skips a run of spaces of any length. When only spaces are left the loop ends here, so
    // trailing blanks add nothing to the output.
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // For the last word find() gives npos and substr() takes all that is left. The word views the
    // caller's characters, so it stays valid when the prefix is removed from `text`.
    const std::string_view word = text.substr(0, text.find(' '));
    text.remove_prefix(word.size());
    // The 1 is the space before the word: at column 70 a word of 8 bytes ends at 79 and stays, one
    // of 9 would end at 80 and moves down. The test for column > 0 keeps an overlong first word
    // from leaving an empty line above it.
    if (column > 0 && column + 1 + word.size() > kWidth) {
      out += '\n';
      column = 0;
    }
    if (column == 0) {
      out += kIndent;
      column = kIndent.size();
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  // Ends the last line, so that the caller can append the next row at once. An empty text gives
  // just this line break.
  out += '\n';
}

// What a value of the row must be.
std::string acceptedValues(const SettingSpec& row) {
  const std::string port = std::to_string(row.port);
  switch (row.parse) {
    case SettingParse::kSecret:
      return "any text, an empty one too";
    case SettingParse::kText:
      return "any text but an empty one";
    case SettingParse::kFolder:
      return "a folder's path, not empty";
    case SettingParse::kUrl:
      return "an `http://` or `https://` URL";
    case SettingParse::kHost:
      return "`host[:port]`, port " + port + " when left out; an IPv6 address in brackets";
    case SettingParse::kSourceHost:
      return "`host[:port]`, port " + port +
             " when left out; an IPv6 address in brackets; not a host under "
             "`.invalid`";
    case SettingParse::kHostList:
      return "`host[:port]` items separated by commas, no spaces and no empty item" +
             std::string(row.list.distinct ? ", no server twice" : "") + "; port " + port +
             " when left out; an IPv6 address in brackets";
    case SettingParse::kListen:
      return "`host:port` or `[IPv6]:port`, the port from 1 to 65535";
    case SettingParse::kNumber:
      return "a whole number of " + std::string(row.range.unit) + " from " + std::to_string(row.range.min) + " to " +
             std::to_string(row.range.max);
    // The separators close one backquoted word and open the next. For the words a, b and c, i = 1
    // adds "`, `" and i = 2, the last, adds "` or `", which gives "`a`, `b` or `c`". A single word
    // gets no separator.
    case SettingParse::kChoice: {
      std::string text = "`";
      for (size_t i = 0; i < row.words.size(); ++i) {
        if (i > 0) text += i + 1 == row.words.size() ? "` or `" : "`, `";
        text += row.words[i];
      }
      return text + "`";
    }
    case SettingParse::kSecretFile:
      return "the path of a file the daemon's user can read, whose first line (without its line end) is the "
             "password; an empty first line is refused";
    case SettingParse::kReadable:
      return "the path of a file the daemon's user can read";
  }
  // Reached only when the value matches no case above. The switch has no default label, so a
  // compiler that checks switches over enumerations can point out a kind added without a text
  // here.
  return "";
}

// The lines that refuse the row for what it asks of the other settings,
// each after when it applies.
std::vector<std::string> tieLines(const SettingSpec& row) {
  std::vector<std::string> lines;
  // A null `broken` means that the row has no such tie, and no line is made. A tie that names no
  // variable is reported under the row's own name.
  const auto add = [&](const SettingTie& tie, std::string_view when) {
    if (tie.broken == nullptr) return;
    lines.push_back(std::string(when) + ": `" + std::string(tie.variable.empty() ? row.name : tie.variable) + ": " +
                    std::string(tie.text) + "`");
  };
  add(row.needs, "set");
  // The comparison only picks the wording: a row whose check is setting_ties::always is described
  // as refused when unset or empty, one with another check as refused when unset.
  add(row.requiredWith, row.requiredWith.broken == setting_ties::always ? "unset or empty" : "unset");
  add(row.after, "set");
  return lines;
}

// Ends with the table's header and separator lines. The first row must follow directly, since a
// blank line would end the Markdown table.
const char kReferenceIntroduction[] =
    "# Settings reference\n"
    "\n"
    "<!-- Made from the table of settings (src/collect/settings_table.h) by\n"
    "     `settings-reference markdown` (a program of the build); settings_table_test\n"
    "     fails while this file differs. Edit the table, not this file. -->\n"
    "\n"
    "draw-collector reads no configuration file: every setting is a COLLECTOR_*\n"
    "environment variable, read once at start-up (the unit reads them from\n"
    "/etc/draw-collector/draw-collector.env). `draw-collector --help` and the\n"
    "SETTINGS section of draw-collector(8) show the same table. A value that\n"
    "does not parse stops start-up with one line naming the variable and what is\n"
    "wrong, and exit status 2; `draw-collector-check` shows the same line as a\n"
    "FAIL line and checks on the peers whose settings are sound.\n"
    "\n"
    "| variable | default | meaning |\n"
    "|---|---|---|\n";

const char kReferenceEnd[] =
    "## Settings in general\n"
    "\n"
    "No password is ever printed, nor what a password file holds.\n"
    "\n"
    "A COLLECTOR_* variable that names no setting (a misspelling, most likely:\n"
    "the setting meant keeps its default) is named at start-up in one line on\n"
    "standard error, with the setting whose name is nearest, e.g.\n"
    "`draw-collector: COLLECTOR_REDIS_ADR: no such setting, ignored; the nearest\n"
    "is COLLECTOR_REDIS_ADDR`; start-up goes on. `draw-collector-check` shows\n"
    "the same as a WARN line.\n"
    "\n"
    "Exit status: the daemon runs until it is killed. It exits with status 2 at\n"
    "start-up, after one line on standard error naming the variable(s), when\n"
    "COLLECTOR_DB_USER is missing, a source host is unset or a placeholder (all\n"
    "such sources in the one line), a setting does not parse, a password or\n"
    "certificate file cannot be read (the line names the file and the reason:\n"
    "missing, a folder, no permission) or a password file holds no password\n"
    "(an empty first line), the state folder cannot be created or written,\n"
    "`notices.log` cannot be read (no permission, a folder), or\n"
    "COLLECTOR_METRICS_ADDR cannot be listened on (no such address, port in\n"
    "use). It exits with status 1, after one line, for a fault that may pass:\n"
    "another collector uses the same state folder, or the state folder's device\n"
    "is failing; a service manager restarts on status 1. `--version` and\n"
    "`--help` exit with 0, any other argument with 2.\n";

}  // namespace

// The rows are built on the first call, which C++ makes safe among threads, and never change
// afterwards. The returned span, and views into its strings, therefore stay valid until static
// objects are destroyed at exit.
std::span<const SettingRow> settingsTable() {
  static const std::vector<SettingRow> rows = [] {
    std::vector<SettingRow> shown;
    for (const SettingSpec& row : kSettingTable)
      shown.push_back({std::string(row.name), withoutBackquotes(shownDefault(row)), withoutBackquotes(row.meaning)});
    return shown;
  }();
  return rows;
}

std::string settingsReference() {
  // Defaults and meanings go into the table cells unescaped, so a vertical bar or a line break in
  // one of them would break up its row.
  std::string out = kReferenceIntroduction;
  for (const SettingSpec& row : kSettingTable)
    out += "| " + std::string(row.name) + " | " + shownDefault(row) + " | " + std::string(row.meaning) + " |\n";
  out += "\n## Each setting\n";
  for (const SettingSpec& row : kSettingTable) {
    out += "\n### " + std::string(row.name) + "\n\n";
    const std::string shown = shownDefault(row);
    // A default is left as it stands when it is one of the three state words or already holds
    // backquotes, as a second pair would break the code span. Otherwise it is wrapped: 5 becomes
    // `5`, while unset stays unset.
    const bool plain =
        shown == "required" || shown == "unset" || shown == "empty" || shown.find('`') != std::string::npos;
    out += "Default: " + (plain ? shown : "`" + shown + "`");
    out += ". Accepted: " + acceptedValues(row) + ".\n\n";
    // The full stop is added here, so a meaning in the table must not end with one.
    out += std::string(row.meaning) + ".\n";
    if (!row.winner.empty()) out += "\nNot read while " + std::string(row.winner) + " is set.\n";
    // Collected before anything is written, so that a row without ties gets no heading above an
    // empty list.
    const std::vector<std::string> ties = tieLines(row);
    if (!ties.empty()) {
      out += "\nRefused, by what it asks of the other settings:\n\n";
      for (const std::string& line : ties) {
        out += "- ";
        out += line;
        out += '\n';
      }
    }
    if (!row.more.empty()) {
      out += '\n';
      out += row.more;
      out += '\n';
    }
  }
  // The blank line that sets the closing heading apart from the last setting's text.
  out += '\n';
  return out + kReferenceEnd;
}

// Each entry is the name in scdoc's bold, its default, and the meaning on a line indented by a
// tab. Only the default and the meaning are escaped; the name goes in as it is.
std::string settingsManEntries() {
  // scdoc takes a backslash for an escape.
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  std::string out;
  for (const SettingRow& row : settingsTable()) {
    // A state word stands alone in the parentheses, a real value gets a label: "(unset)" but
    // "(default: 5)".
    const bool word = row.defaultValue == "required" || row.defaultValue == "unset" || row.defaultValue == "empty";
    const std::string shown = word ? "(" + row.defaultValue + ")" : "(default: " + row.defaultValue + ")";
    out += "*" + row.name + "* " + escaped(shown) + "\n\t" + escaped(row.meaning) + "\n\n";
  }
  return out;
}

std::string usageText() {
  std::string out = kIntroduction;
  for (const SettingRow& row : settingsTable()) {
    const std::string_view shown = row.defaultValue;
    out += "  ";
    out += row.name;
    if (shown == "required" || shown == "unset" || shown == "empty") {
      out += " (" + std::string(shown) + ")\n";
    } else {
      out += " (default: " + std::string(shown) + ")\n";
    }
    // Ends with its own line break, so the next row's name starts on a fresh line.
    appendFilled(out, row.meaning);
  }
  return out;
}

std::string checkUsageText() { return kCheckUsage; }

// An empty result tells the caller to go on with its work, a number is the status to exit with.
// Output is only handed to stdout here; the caller flushes it and so learns of a failed write.
std::optional<int> answerArguments(int argc, char** argv, std::string_view program, std::string_view version,
                                   std::string (*usage)()) {
  if (argc < 2) return std::nullopt;
  const std::string_view option = argv[1];
  if (argc == 2 && option == "--version") {
    const std::string line = std::string(program) + " " + std::string(version) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  if (argc == 2 && option == "--help") {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  // A known option gets this far only with argc above 2, so argv[2] exists and is the argument to
  // blame: "--help now" names "now". With any other first argument, that one is named.
  const std::string_view stray = option == "--version" || option == "--help" ? argv[2] : option;
  // A string_view need not end in a null byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "%.*s: unexpected argument \"%.*s\" (try --help)\n", static_cast<int>(program.size()),
               program.data(), static_cast<int>(stray.size()), stray.data());
  return 2;
}

}  // namespace collector

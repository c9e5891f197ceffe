// The PostgreSQL part of the pre-flight check (check.h): login, the results
// table's columns, its unique key on (type, issue), and the rights of the
// daemon's user. With several servers listed, first what each of them is
// (primary, standby or unreachable), which one is the primary, and the
// standbys the primary streams to with their sync state. Last, the
// settings that ALTER ROLE or ALTER DATABASE give the login and change what
// the daemon reads. Every statement is a SELECT (or SHOW) in a read-only
// session.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "app/check.h"
#include "app/init.h"
#include "clients/pg_conn.h"

namespace collector {
namespace {

// The session cannot write, whatever a statement below would try.
constexpr std::string_view kReadOnly = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";

// The table that the daemon's unqualified statements reach through the
// search path, with the login it was reached by.
constexpr std::string_view kTable = "SELECT to_regclass('data')::text, quote_ident(current_user)";

constexpr std::string_view kColumns =
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, pg_get_expr(d.adbin, d.adrelid), "
    "a.attidentity <> '' "
    "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE a.attrelid = to_regclass('data') AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";

// A unique index (a unique constraint or primary key has one) whose keys
// are exactly type and issue, valid and not partial.
constexpr std::string_view kUniqueKey =
    "SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
    "WHERE i.indrelid = to_regclass('data') AND i.indisunique AND i.indisvalid AND i.indpred IS NULL "
    "AND i.indexprs IS NULL AND i.indnkeyatts = 2 "
    "AND ARRAY(SELECT a.attname::text FROM pg_attribute a "
    "WHERE a.attrelid = i.indrelid AND a.attnum IN (i.indkey[0], i.indkey[1]) ORDER BY 1) = ARRAY['issue', 'type'] "
    "ORDER BY 1 LIMIT 1";

// What an operator runs when the key is missing: first the duplicates,
// which would make adding the key fail, then the key of deploy/schema.sql.
constexpr std::string_view kFindDuplicates =
    "SELECT type, issue, count(*) FROM data GROUP BY type, issue HAVING count(*) > 1";
constexpr std::string_view kAddUniqueKey = "ALTER TABLE data ADD CONSTRAINT data_type_issue_key UNIQUE (type, issue)";
constexpr std::string_view kCountDuplicates =
    "SELECT count(*) FROM (SELECT 1 FROM data GROUP BY type, issue HAVING count(*) > 1) AS duplicates";

// USAGE lets nextval run; so does UPDATE.
constexpr std::string_view kRights =
    "SELECT has_table_privilege(t, 'SELECT'), has_table_privilege(t, 'INSERT'), s, "
    "has_sequence_privilege(s, 'USAGE, UPDATE') "
    "FROM (SELECT t, pg_get_serial_sequence(t::text, 'id') AS s FROM (SELECT to_regclass('data') AS t) AS r) AS q";

// The settings ALTER ROLE and ALTER DATABASE give the daemon's sessions
// (the role's own, the database's, and those for every role), each as
// where it was set and "name=value".
constexpr std::string_view kRoleSettings =
    "SELECT CASE WHEN s.setrole = 0 THEN 'every role' ELSE 'role ' || quote_ident(r.rolname) END "
    "|| CASE WHEN s.setdatabase = 0 THEN '' ELSE ' in database ' || quote_ident(d.datname) END, c.setting "
    "FROM pg_db_role_setting s LEFT JOIN pg_roles r ON r.oid = s.setrole "
    "LEFT JOIN pg_database d ON d.oid = s.setdatabase, unnest(s.setconfig) AS c(setting) "
    "WHERE s.setrole IN (0, (SELECT oid FROM pg_roles WHERE rolname = current_user)) "
    "AND s.setdatabase IN (0, (SELECT oid FROM pg_database WHERE datname = current_database())) "
    "ORDER BY s.setdatabase, s.setrole, c.setting";

// What a server is: in recovery (a standby), and whether new sessions
// may write (the server's default, not this read-only session's).
constexpr std::string_view kRole =
    "SELECT pg_is_in_recovery(), "
    "(SELECT reset_val FROM pg_settings WHERE name = 'default_transaction_read_only'), "
    "current_setting('synchronous_commit')";

// The standbys the primary streams to. Without pg_read_all_stats (a
// member of pg_monitor has it) a role sees each row but nothing in it
// beyond the sender's pid: state stays NULL.
constexpr std::string_view kStandbys =
    "SELECT application_name, coalesce(host(client_addr), 'local'), state, sync_state "
    "FROM pg_stat_replication ORDER BY application_name";

struct Column {
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> defaultValue;
  bool identity = false;
};

using Rows = std::vector<std::vector<std::optional<std::string>>>;

Result<Rows> select(PgConn& conn, std::string_view sql) {
  auto result = conn.execute(sql);
  if (!result) return std::unexpected(std::move(result.error().error.error));
  return std::move(result->rows);
}

std::string text(const std::optional<std::string>& value) { return value.value_or(""); }

// The problems of the table for the daemon's select and insert; none when
// it serves.
std::vector<std::string> tableProblems(const std::vector<Column>& columns) {
  std::vector<std::string> problems;
  const auto find = [&columns](std::string_view name) -> const Column* {
    auto column = std::find_if(columns.begin(), columns.end(), [name](const Column& c) { return c.name == name; });
    return column == columns.end() ? nullptr : &*column;
  };
  const auto need = [&](std::string_view name, auto fits, std::string_view wanted) {
    const Column* column = find(name);
    if (column == nullptr) {
      problems.push_back("no column " + std::string(name));
    } else if (!fits(column->type)) {
      problems.push_back(std::string(name) + " is " + column->type + ", not " + std::string(wanted));
    }
  };
  const auto integer = [](const std::string& type) { return type == "bigint" || type == "integer"; };
  need(
      "id", [&](const std::string& type) { return integer(type) || type == "smallint"; }, "an integer type");
  need("type", integer, "bigint or integer");
  need(
      "time", [](const std::string& type) { return type.starts_with("timestamp"); }, "a timestamp");
  need(
      "data", [](const std::string& type) { return type == "text"; }, "text");
  need("issue", integer, "bigint or integer");
  if (const Column* id = find("id"); id != nullptr && !id->defaultValue && !id->identity)
    problems.emplace_back("id has no default, and the insert sends DEFAULT for it");
  for (const Column& column : columns) {
    const bool known = column.name == "id" || column.name == "type" || column.name == "time" || column.name == "data" ||
                       column.name == "issue";
    if (!known && column.notNull && !column.defaultValue && !column.identity)
      problems.push_back("column " + column.name + " is NOT NULL without a default, so every insert fails");
  }
  return problems;
}

std::string describe(const std::vector<Column>& columns) {
  std::string out;
  for (const Column& column : columns) {
    if (!out.empty()) out += ", ";
    out += column.name + " " + column.type;
    if (column.identity)
      out += " identity";
    else if (column.defaultValue && column.name == "id")
      out += " default " + *column.defaultValue;
  }
  return out;
}

void checkUniqueKey(PgConn& conn, CheckReport& report) {
  const char* const check = "postgresql unique key";
  Result<Rows> key = select(conn, kUniqueKey);
  if (!key) {
    report.add(Verdict::kFail, check, key.error().message);
    return;
  }
  if (!key->empty()) {
    report.add(Verdict::kOk, check, text(key->front()[0]) + " on data (type, issue)");
    return;
  }
  Result<Rows> duplicates = select(conn, kCountDuplicates);
  const std::string found = duplicates && !duplicates->empty()
                                ? "draws stored more than once now: " + text(duplicates->front()[0])
                                : "duplicates not counted: " + (duplicates ? "no reply" : duplicates.error().message);
  report.add(Verdict::kWarn, check,
             "none on data (type, issue): two collectors can store one draw twice when the 1 s ingest lock lapses; " +
                 found + "; find duplicates first: " + std::string(kFindDuplicates) +
                 "; then add the key: " + std::string(kAddUniqueKey) + " (deploy/migrate-unique.sql does both)");
}

void checkRights(PgConn& conn, const std::string& user, const Column* id, CheckReport& report) {
  const char* const check = "postgresql rights";
  Result<Rows> rights = select(conn, kRights);
  if (!rights || rights->empty() || rights->front().size() < 4) {
    report.add(Verdict::kFail, check, rights ? "no reply" : rights.error().message);
    return;
  }
  const auto& row = rights->front();
  std::string missing, grants;
  const auto lacks = [&](const std::string& right, const std::string& on) {
    missing += (missing.empty() ? "" : ", ") + right + " on " + on;
    grants += (grants.empty() ? "" : "; ") + ("GRANT " + right + " ON " + on + " TO " + user);
  };
  if (text(row[0]) != "t") lacks("SELECT", "data");
  if (text(row[1]) != "t") lacks("INSERT", "data");
  // An identity column draws from its sequence without any right on it.
  const bool identity = id != nullptr && id->identity;
  const std::string sequence = text(row[2]);
  if (!identity && !sequence.empty() && text(row[3]) != "t") lacks("USAGE", "SEQUENCE " + sequence);
  if (!missing.empty()) {
    report.add(Verdict::kFail, check, user + " lacks " + missing + ": " + grants);
  } else if (!identity && sequence.empty()) {
    report.add(Verdict::kWarn, check,
               user + " may SELECT and INSERT on data; id's default (" + text(id ? id->defaultValue : std::nullopt) +
                   ") uses no sequence of its own, so its rights are not checked");
  } else {
    report.add(Verdict::kOk, check,
               user + " may SELECT and INSERT on data" + (identity ? "" : " and use its sequence " + sequence));
  }
}

// A session setting that changes what the daemon reads or sends, when it
// has a value other than the harmless ones.
struct SessionSetting {
  std::string_view name;                   // lower case, as pg_db_role_setting keeps it
  std::vector<std::string_view> harmless;  // values, lower case; a DateStyle is harmless from "iso" on
  Verdict verdict;
  std::string_view effect;
};

const SessionSetting kSessionSettings[] = {
    {"datestyle",
     {"iso"},
     Verdict::kWarn,
     "stored times come back in another form than ISO; the daemon's sessions set DateStyle ISO in their startup "
     "message and read them all the same, but an older daemon or another client of this login does not"},
    {"standard_conforming_strings",
     {"on", "true", "1"},
     Verdict::kWarn,
     "backslashes in literals are escapes: the daemon doubles them, so its INSERT texts differ from the usual ones"},
    {"client_encoding", {"utf8", "utf-8", "unicode"}, Verdict::kWarn, "texts come back in another encoding than UTF-8"},
    {"default_transaction_read_only",
     {"off", "false", "0"},
     Verdict::kFail,
     "every INSERT fails with 25006 (read-only transaction)"},
};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The setting of `name=value` that matters, or null.
const SessionSetting* mattering(std::string_view assignment) {
  const size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) return nullptr;
  const std::string name = lowered(assignment.substr(0, equals));
  const std::string value = lowered(assignment.substr(equals + 1));
  for (const SessionSetting& setting : kSessionSettings) {
    if (setting.name != name) continue;
    const bool harmless = std::any_of(setting.harmless.begin(), setting.harmless.end(), [&](std::string_view ok) {
      return setting.name == "datestyle" ? value.starts_with(ok) : value == ok;
    });
    return harmless ? nullptr : &setting;
  }
  return nullptr;
}

// ALTER ROLE and ALTER DATABASE settings for this login that change what
// the daemon reads.
void checkSessionSettings(PgConn& conn, const Settings& settings, CheckReport& report) {
  const char* const check = "postgresql session settings";
  Result<Rows> rows = select(conn, kRoleSettings);
  if (!rows) {
    report.add(Verdict::kWarn, check, "not read: " + rows.error().message);
    return;
  }
  Verdict verdict = Verdict::kOk;
  std::string found;
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    const SessionSetting* setting = mattering(text(row[1]));
    if (setting == nullptr) continue;
    if (setting->verdict == Verdict::kFail || verdict == Verdict::kOk) verdict = setting->verdict;
    if (!found.empty()) found += "; ";
    found += text(row[0]) + " sets " + text(row[1]) + ": " + std::string(setting->effect);
  }
  if (found.empty()) {
    report.add(Verdict::kOk, check,
               "none set for " + settings.dbUser + " or " + settings.dbName + " that changes what the daemon reads");
    return;
  }
  report.add(verdict, check, found + " (ALTER ROLE or ALTER DATABASE ... RESET removes a setting)");
}

// One listed server as it answers a session of its own.
struct ServerRole {
  HostPort addr;
  std::unique_ptr<PgConn> conn;  // null: unreachable
  bool primary = false;          // out of recovery
  bool writable = false;         // and new sessions may write
  std::string synchronousCommit;
};

// Connects to `addr` alone (no target_session_attrs) and asks what it is;
// prints its line.
ServerRole probeServer(const Settings& settings, const HostPort& addr, CheckReport& report) {
  const std::string check = "postgresql server " + addr.text();
  ServerRole role;
  role.addr = addr;
  PgOptions options = pgOptions(settings);
  options.host = addr.host;
  options.port = addr.port;
  options.moreHosts.clear();
  Result<std::unique_ptr<PgConn>> conn = PgConn::dial(options);
  if (!conn) {
    report.add(Verdict::kWarn, check, "unreachable: " + conn.error().message);
    return role;
  }
  Result<Rows> readOnly = select(**conn, kReadOnly);
  Result<Rows> rows = readOnly ? select(**conn, kRole) : readOnly;
  if (!rows || rows->empty() || rows->front().size() < 3) {
    report.add(Verdict::kWarn, check, "no answer to what it is: " + (rows ? "no reply" : rows.error().message));
    return role;
  }
  const auto& row = rows->front();
  role.conn = std::move(*conn);
  role.primary = text(row[0]) == "f";
  role.writable = role.primary && text(row[1]) == "off";
  role.synchronousCommit = text(row[2]);
  if (!role.primary) {
    report.add(Verdict::kOk, check, "standby (in recovery)");
  } else if (role.writable) {
    report.add(Verdict::kOk, check, "primary (accepts writes)");
  } else {
    report.add(Verdict::kWarn, check, "primary that refuses writes (default_transaction_read_only is on)");
  }
  return role;
}

// "<name> at <address> <state> <sync state>", from a row of kStandbys.
std::string standbyText(const std::vector<std::optional<std::string>>& row) {
  std::string out = text(row[0]);
  out.append(" at ").append(text(row[1])).append(" ").append(text(row[2])).append(" ").append(text(row[3]));
  return out;
}

// The standbys that `primary` streams to, and whether one is synchronous.
void checkStandbys(ServerRole& primary, const std::string& user, CheckReport& report) {
  const char* const check = "postgresql standbys";
  Result<Rows> rows = select(*primary.conn, kStandbys);
  if (!rows) {
    report.add(Verdict::kWarn, check, rows.error().message);
    return;
  }
  if (rows->empty()) {
    report.add(Verdict::kWarn, check,
               "none streams from " + primary.addr.text() + ": a failover would find no standby with its rows");
    return;
  }
  std::string seen;
  bool hidden = false;
  bool synchronous = false;
  for (const auto& row : *rows) {
    if (row.size() < 4) continue;
    if (!row[2]) {
      hidden = true;
      continue;
    }
    if (!seen.empty()) seen += ", ";
    seen += standbyText(row);
    if (text(row[3]) == "sync" || text(row[3]) == "quorum") synchronous = true;
  }
  if (hidden) {
    report.add(Verdict::kWarn, check,
               std::to_string(rows->size()) + " stream from " + primary.addr.text() + ", their state hidden from " +
                   user + ", who lacks pg_read_all_stats (GRANT pg_monitor TO " + user +
                   " shows it, and the daemon needs it to settle a COMMIT in doubt)");
    return;
  }
  const std::string listed = "on " + primary.addr.text() + ": " + seen;
  if (!synchronous) {
    report.add(Verdict::kWarn, check,
               listed +
                   "; none is synchronous, so a COMMIT the primary acknowledged can be lost with it at a "
                   "failover (synchronous_standby_names on the primary names the standby)");
  } else if (primary.synchronousCommit == "off" || primary.synchronousCommit == "local") {
    report.add(Verdict::kWarn, check,
               listed + "; but synchronous_commit is " + primary.synchronousCommit +
                   " for the daemon's user, so commits do not wait for the standby");
  } else {
    report.add(Verdict::kOk, check, listed + "; synchronous_commit " + primary.synchronousCommit);
  }
}

// Each listed server, the primary among them, and its standbys.
void checkServers(const Settings& settings, CheckReport& report) {
  std::vector<ServerRole> roles;
  roles.reserve(settings.dbAddrs.size());
  for (const HostPort& addr : settings.dbAddrs) roles.push_back(probeServer(settings, addr, report));
  const char* const check = "postgresql primary";
  std::vector<ServerRole*> primaries;
  for (ServerRole& role : roles) {
    if (role.writable) primaries.push_back(&role);
  }
  if (primaries.empty()) {
    report.add(Verdict::kFail, check, "none of the listed servers accepts writes");
    return;
  }
  if (primaries.size() > 1) {
    std::string both;
    for (const ServerRole* role : primaries) both += (both.empty() ? "" : ", ") + role->addr.text();
    report.add(Verdict::kFail, check,
               "several accept writes: " + both +
                   "; an old primary still runs beside a promoted standby, and draws could be stored on either");
    return;
  }
  report.add(Verdict::kOk, check, primaries.front()->addr.text());
  checkStandbys(*primaries.front(), settings.dbUser, report);
}

}  // namespace

// Whether each stored draw's evidence can be kept: off, or the table there
// and the role allowed to add rows to it.
constexpr std::string_view kEvidenceRights =
    "SELECT to_regclass('draw_evidence') IS NOT NULL, CASE WHEN to_regclass('draw_evidence') IS NULL THEN false "
    "ELSE has_table_privilege(current_user, 'draw_evidence', 'INSERT') AND "
    "has_sequence_privilege(current_user, 'draw_evidence_id_seq', 'USAGE') END";

void checkEvidence(const Settings& settings, PgConn& conn, CheckReport& report) {
  const char* const check = "evidence";
  if (!settings.evidence) {
    report.add(Verdict::kOk, check, "not kept (COLLECTOR_EVIDENCE=0)");
    return;
  }
  Result<Rows> rows = select(conn, kEvidenceRights);
  if (!rows || rows->empty() || rows->front().size() < 2) {
    report.add(Verdict::kFail, check, rows ? "no reply" : rows.error().message);
    return;
  }
  if (text(rows->front()[0]) != "t")
    report.add(Verdict::kWarn, check,
               "COLLECTOR_EVIDENCE=1 but there is no table draw_evidence: run migrate-evidence.sql; every stored "
               "draw prints \"evidence not kept:\" until then");
  else if (text(rows->front()[1]) != "t")
    report.add(Verdict::kWarn, check,
               settings.dbUser + " may not add rows to draw_evidence: run roles.sql (or migrate-evidence.sql) again");
  else
    report.add(Verdict::kOk, check, "kept in draw_evidence for each stored draw");
}

void checkDatabase(const Settings& settings, CheckReport& report) {
  if (settings.dbAddrs.size() > 1) checkServers(settings, report);
  const char* const login = "postgresql login";
  Result<std::unique_ptr<PgConn>> conn = PgConn::dial(pgOptions(settings));
  if (!conn) {
    report.add(Verdict::kFail, login, conn.error().message);
    return;
  }
  Result<Rows> readOnly = select(**conn, kReadOnly);
  Result<Rows> table = readOnly ? select(**conn, kTable) : readOnly;
  if (!table || table->empty() || table->front().size() < 2) {
    report.add(Verdict::kFail, login, table ? "no reply" : table.error().message);
    return;
  }
  const std::string user = text(table->front()[1]);
  report.add(Verdict::kOk, login,
             "logged in to " + settings.dbName + " at " + (*conn)->address() + " as " + settings.dbUser);

  const char* const tableCheck = "postgresql table";
  const std::optional<std::string>& tableName = table->front()[0];
  if (!tableName) {
    report.add(Verdict::kFail, tableCheck, "no table data in the search path (deploy/schema.sql creates it)");
    return;
  }
  Result<Rows> rows = select(**conn, kColumns);
  if (!rows) {
    report.add(Verdict::kFail, tableCheck, rows.error().message);
    return;
  }
  std::vector<Column> columns;
  for (const auto& row : *rows) {
    if (row.size() < 5) continue;
    columns.push_back(Column{text(row[0]), text(row[1]), text(row[2]) == "t", row[3], text(row[4]) == "t"});
  }
  const std::vector<std::string> problems = tableProblems(columns);
  std::string reason = *tableName + " (" + describe(columns) + ")";
  for (const std::string& problem : problems) reason += "; " + problem;
  report.add(problems.empty() ? Verdict::kOk : Verdict::kFail, tableCheck, reason);

  checkUniqueKey(**conn, report);
  const auto id = std::find_if(columns.begin(), columns.end(), [](const Column& c) { return c.name == "id"; });
  checkRights(**conn, user, id == columns.end() ? nullptr : &*id, report);
  checkSessionSettings(**conn, settings, report);
  checkEvidence(settings, **conn, report);
}

}  // namespace collector

/*
 * Reads a server's replication settings and WAL position into a CommitWatch, then counts the
 * standbys that have got that far. watchCommit takes the snapshot through the two text parsers,
 * and standbysHave compares against it, so one snapshot can serve repeated looks at the same
 * server. A failed query or an unusable reply comes back as an error, not as a "no".
 */
#include "collect/commit_proof.h"

#include <cctype>

#include "base/text.h"

namespace collector {
namespace {

// What the server sees: its WAL position, the settings that say what a
// commit waits for, and whether this role may read the standbys' positions.
constexpr std::string_view kWatch =
    "SELECT pg_current_wal_lsn(), current_setting('synchronous_standby_names'), "
    "current_setting('synchronous_commit'), pg_has_role('pg_read_all_stats', 'USAGE')";
// Leaves out async and potential standbys, whose positions release no commit. The trailing AND is
// completed by standbysHave.
constexpr std::string_view kStandbysHead =
    "SELECT count(*) FROM pg_stat_replication WHERE sync_state IN ('sync', 'quorum') AND ";

const char kNoAnswer[] = "pg: no answer to the commit's watch";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool startsWithWord(std::string_view text, std::string_view word) {
  // Demands a character after the word, which keeps the last index in range. `word` must be upper
  // case, as only `text` is folded.
  if (text.size() <= word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return std::isspace(static_cast<unsigned char>(text[word.size()])) != 0;
}

}  // namespace

int synchronousStandbysNeeded(std::string_view names) {
  std::string_view rest = trimmed(names);
  if (rest.empty()) return 0;
  for (std::string_view word : {std::string_view("FIRST"), std::string_view("ANY")}) {
    if (startsWithWord(rest, word)) {
      rest = trimmed(rest.substr(word.size()));
      break;
    }
  }
  size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  // "ANY 2 (a, b)" arrives here as "2 (a, b)" and gives 2; "a, b" has no leading digits and gives
  // 1.
  if (digits == 0 || !trimmed(rest.substr(digits)).starts_with('(')) return 1;
  const std::optional<int64_t> count = parseInt64(rest.substr(0, digits));
  if (!count || *count > 1000) return 1;
  return static_cast<int>(*count);
}

std::string_view standbyPositionColumn(std::string_view level) {
  if (level == "on") return "flush_lsn";
  if (level == "remote_write") return "write_lsn";
  if (level == "remote_apply") return "replay_lsn";
  return "";
}

Result<CommitWatch> watchCommit(PgTx& tx) {
  std::expected<PgResult, PgError> read = tx.query(kWatch);
  if (!read) return std::unexpected(read.error().error);
  if (read->rows.size() != 1 || read->rows[0].size() != 4) return fail(kNoAnswer);
  const auto& row = read->rows[0];
  const std::optional<std::string>& position = row[0];
  if (!position.has_value()) return fail(kNoAnswer);
  CommitWatch watch;
  watch.address = tx.address();
  watch.walPosition = *position;
  watch.standbysNeeded = synchronousStandbysNeeded(row[1].value_or(""));
  watch.standbyColumn = standbyPositionColumn(row[2].value_or(""));
  // A null compares unequal to "t", so it counts as no permission.
  watch.seesStandbys = row[3] == "t";
  return watch;
}

Result<bool> standbysHave(PgTx& tx, const CommitWatch& watch) {
  // The column is spliced in unquoted and must not be empty: callers check synchronous() first.
  // The cast compares positions by value; as text, 0/9 would sort after 0/10.
  const std::string sql =
      std::string(kStandbysHead) + watch.standbyColumn + " >= " + tx.literal(watch.walPosition) + "::pg_lsn";
  std::expected<PgResult, PgError> read = tx.query(sql);
  if (!read) return std::unexpected(read.error().error);
  if (read->rows.size() != 1 || read->rows[0].empty()) return fail(kNoAnswer);
  const std::optional<std::string>& count = read->rows[0][0];
  if (!count.has_value()) return fail(kNoAnswer);
  const std::optional<int64_t> reached = parseInt64(*count);
  return reached && *reached >= watch.standbysNeeded;
}

}  // namespace collector

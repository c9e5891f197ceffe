#include "collect/store.h"

#include <chrono>
#include <random>
#include <thread>

#include "base/text.h"

namespace collector {
namespace {

// The statement texts, piece by piece.
const char kSelectHead[] =
    "SELECT \"data\".\"id\", \"data\".\"type\", \"data\".\"time\", \"data\".\"data\", \"data\".\"issue\" "
    "FROM \"data\" AS \"data\" WHERE (";
// The column list fixes the order of the values in insertStatement; both must change together.
const char kInsertHead[] = "INSERT INTO \"data\" (\"id\", \"type\", \"time\", \"data\", \"issue\") VALUES (";
const char kReturning[] = " RETURNING ";
const char kDefault[] = "DEFAULT";

const char kMultipleRows[] = "pg: multiple rows in result set";
const char kExhausted[] = "pg: SelectOrInsert: select returns no rows (insert fails with err=";

// The first two attempts follow each other at once. The later three wait less than 250, 500 and
// 1000 ms, so one call sleeps for under 1.75 s in total.
constexpr int kAttempts = 5;
// Insert failures after which the next attempt may find the row: integrity
// violations and object-in-use.
const char* const kRetryableStates[] = {"23000", "23001", "23502", "23503", "23505", "23514", "23P01", "55000"};

bool retryable(const std::string& sqlstate) {
  for (const char* code : kRetryableStates) {
    if (sqlstate == code) return true;
  }
  return false;
}

// Uniform in [0, bound); many tasks draw at once, so each thread has its
// own generator.
std::chrono::nanoseconds randomWait(std::chrono::nanoseconds bound) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both ends of the distribution are inclusive, hence the minus 1. The bound must be at least 1
  // ns, or the range would be invalid.
  std::uniform_int_distribution<int64_t> pick(0, bound.count() - 1);
  return std::chrono::nanoseconds(pick(engine));
}

// Before the third, fourth and fifth attempt: 250 ms, doubled each time.
std::chrono::nanoseconds waitBound(int attempt) { return std::chrono::milliseconds(250) * (1 << (attempt - 3)); }

// A NULL integer column reads as 0.
std::optional<int64_t> readInt(const std::optional<std::string>& value) {
  if (!value) return 0;
  // Text that is not an integer gives no value, which readColumn reports as an error; only NULL
  // becomes 0.
  return parseInt64(*value);
}

// Stores one column of a returned row into the record.
Status readColumn(const std::string& column, const std::optional<std::string>& value, DrawRecord& record) {
  // Matching by name lets one function read both the full row of the select and the few columns
  // after RETURNING. A column of another name is ignored.
  if (column == "id" || column == "type" || column == "issue") {
    const std::optional<int64_t> number = readInt(value);
    if (!number) return fail("pg: cannot read column " + column + " from " + quoteText(value.value_or("")));
    (column == "id" ? record.id : column == "type" ? record.game : record.issue) = *number;
  } else if (column == "data") {
    record.numbers = value.value_or("");
  } else if (column == "time") {
    if (!value) {
      record.time = Timestamp{};
    } else {
      Result<Timestamp> time = parseStoredTime(*value);
      if (!time) return std::unexpected(time.error());
      record.time = *time;
    }
  }
  return {};
}

// On an error the columns before the bad one have already been written, so the record is then a
// mix of old and new values.
Status readRow(const PgResult& result, size_t row, DrawRecord& record) {
  for (size_t c = 0; c < result.columns.size() && c < result.rows[row].size(); ++c) {
    Status read = readColumn(result.columns[c], result.rows[row][c], record);
    if (!read) return read;
  }
  return {};
}

}  // namespace

std::string selectStatement(const DrawRecord& record) {
  // Closes the parenthesis opened in kSelectHead. Game 1 with issue 170807001 ends in "WHERE
  // (type=1 and issue=170807001)". Both values are integers, so no quoting is needed.
  return kSelectHead + std::string("type=") + decimalText(record.game) + " and issue=" + decimalText(record.issue) +
         ")";
}

std::string insertStatement(const DrawRecord& record, const TextLiteral& textLiteral) {
  struct Value {
    const char* column;
    bool zero;
    std::string text;
  };
  // The zero flag decides between DEFAULT and the text, so the text of a zero time or of empty
  // numbers is left empty and no literal is made for it.
  const Value values[] = {
      {"id", record.id == 0, decimalText(record.id)},
      {"type", record.game == 0, decimalText(record.game)},
      {"time", record.time.isZero(), record.time.isZero() ? "" : timeLiteral(record.time)},
      {"data", record.numbers.empty(), record.numbers.empty() ? "" : textLiteral(record.numbers)},
      {"issue", record.issue == 0, decimalText(record.issue)},
  };
  std::string sql = kInsertHead;
  std::string returning;
  for (const Value& value : values) {
    // The loop variable is a reference into the array, so its address equals `values` for the
    // first element alone, which gets no comma.
    if (&value != values) sql += ", ";
    if (value.zero) {
      // A record whose id alone is zero gives "VALUES (DEFAULT, ..." and ends in RETURNING "id",
      // which is how the caller learns the assigned id.
      sql += kDefault;
      returning += (returning.empty() ? "" : ", ") + std::string("\"") + value.column + "\"";
    } else {
      sql += value.text;
    }
  }
  sql += ")";
  if (!returning.empty()) sql += kReturning + returning;
  return sql;
}

std::string insertStatement(const PgTx& tx, const DrawRecord& record) {
  return insertStatement(record, [&tx](std::string_view text) { return tx.literal(text); });
}

Result<std::optional<DrawRecord>> findStored(PgTx& tx, int64_t game, int64_t issue) {
  // Only the two members that selectStatement reads are set; the rest come from the row.
  DrawRecord record;
  record.game = game;
  record.issue = issue;
  std::expected<PgResult, PgError> found = tx.query(selectStatement(record));
  if (!found) return std::unexpected(found.error().error);
  if (found->rows.size() > 1) return fail(kMultipleRows);
  if (found->rows.empty()) return std::optional<DrawRecord>();
  if (Status read = readRow(*found, 0, record); !read) return std::unexpected(read.error());
  return std::optional<DrawRecord>(std::move(record));
}

Result<StoreOutcome> selectOrInsert(PgTx& tx, DrawRecord& record) {
  const std::string select = selectStatement(record);
  const std::string insert = insertStatement(tx, record);
  std::optional<Error> lastInsertError;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt >= 3) std::this_thread::sleep_for(randomWait(waitBound(attempt)));

    std::expected<PgResult, PgError> found = tx.query(select);
    if (!found) return std::unexpected(found.error().error);
    if (found->rows.size() > 1) return fail(kMultipleRows);
    if (found->rows.size() == 1) {
      Status read = readRow(*found, 0, record);
      if (!read) return std::unexpected(read.error());
      return StoreOutcome::kFound;
    }

    std::expected<PgResult, PgError> inserted = tx.query(insert);
    if (!inserted) {
      if (!retryable(inserted.error().sqlstate)) return std::unexpected(inserted.error().error);
      lastInsertError = inserted.error().error;
      continue;
    }
    if (inserted->rowsAffected != 1) continue;
    if (!inserted->rows.empty()) {
      Status read = readRow(*inserted, 0, record);
      if (!read) return std::unexpected(read.error());
    }
    return StoreOutcome::kInserted;
  }
  return fail(kExhausted + quoteText(lastInsertError ? lastInsertError->message : "<nil>") + ")");
}

}  // namespace collector

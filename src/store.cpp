/*
 * Builds the SQL text for a draw record and runs it so that an existing row is read back and a
 * missing one is inserted. selectOrInsert renders both statements once, then alternates select and
 * insert until one of them settles the matter or the attempts run out. Returned rows go through
 * readRow and readColumn into the caller's record, matched by column name, with parseStoredTime
 * turning time text back into a Timestamp.
 */
#include "store.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "console.h"

namespace collector {
namespace {

// The statement texts, piece by piece.
const char kSelectHead[] =
    "SELECT \"data\".\"id\", \"data\".\"type\", \"data\".\"time\", \"data\".\"data\", \"data\".\"issue\" "
    "FROM \"data\" AS \"data\" WHERE (";
// The column order here must match the order of values[] in insertStatement, since values are
// placed by position.
const char kInsertHead[] = "INSERT INTO \"data\" (\"id\", \"type\", \"time\", \"data\", \"issue\") VALUES (";
const char kReturning[] = " RETURNING ";
const char kDefault[] = "DEFAULT";

const char kMultipleRows[] = "pg: multiple rows in result set";
const char kExhausted[] = "pg: SelectOrInsert: select returns no rows (insert fails with err=";

constexpr int kAttempts = 5;
// Insert failures after which the next attempt may find the row: integrity
// violations and object-in-use.
const char* const kRetryableStates[] = {"23000", "23001", "23502", "23503", "23505", "23514", "23P01", "55000"};

// Compares the whole code: 23505, a unique violation, can mean that another writer stored the row
// after our select, so selecting again may find it.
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
  std::uniform_int_distribution<int64_t> pick(0, bound.count() - 1);
  return std::chrono::nanoseconds(pick(engine));
}

// Before the third, fourth and fifth attempt: 250 ms, doubled each time.
std::chrono::nanoseconds waitBound(int attempt) { return std::chrono::milliseconds(250) * (1 << (attempt - 3)); }

// A NULL column reads as 0 and succeeds, so a failure means that a text was there and did not
// parse; readColumn relies on this when it quotes the text in its error.
bool readInt(const std::optional<std::string>& value, int64_t& out) {
  if (!value) {
    out = 0;
    return true;
  }
  return parseInt64(*value, out);
}

// Stores one column of a returned row into the record.
Status readColumn(const std::string& column, const std::optional<std::string>& value, data& record) {
  if (column == "id" || column == "type" || column == "issue") {
    int64_t number = 0;
    if (!readInt(value, number)) return fail("pg: cannot read column " + column + " from " + quoteText(*value));
    (column == "id" ? record.Id : column == "type" ? record.Type : record.Issue) = number;
  } else if (column == "data") {
    record.Data = value.value_or("");
  } else if (column == "time") {
    if (!value) {
      record.Time = Timestamp{};
    } else {
      Result<Timestamp> time = parseStoredTime(*value);
      if (!time) return std::unexpected(time.error());
      record.Time = *time;
    }
  }
  return {};
}

// Stops at the first unreadable column, leaving the columns before it already stored in record.
// Names other than the five known ones are passed over by readColumn.
Status readRow(const PgResult& result, size_t row, data& record) {
  for (size_t c = 0; c < result.columns.size() && c < result.rows[row].size(); ++c) {
    Status read = readColumn(result.columns[c], result.rows[row][c], record);
    if (!read) return read;
  }
  return {};
}

// Reads exactly `count` digits at `at`.
bool digits(std::string_view text, size_t& at, size_t count, int& value) {
  // The position moves only after all digits have matched; on failure value may already hold part
  // of the number.
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

// The position stays put when c is not there, which lets callers probe for optional parts such as
// the fraction.
bool expect(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::string selectStatement(const data& record) {
  return kSelectHead + std::string("type=") + decimalText(record.Type) + " and issue=" + decimalText(record.Issue) +
         ")";
}

std::string timeLiteral(const Timestamp& time) {
  // Adding the offset first lets gmtime_r produce the clock time of that zone: unixSeconds 0 with
  // offset 28800 gives 1970-01-01 08:00:00 and the zone +08:00:00.
  time_t shifted = static_cast<time_t>(time.unixSeconds + time.offsetSeconds);
  struct tm parts {};
  gmtime_r(&shifted, &parts);
  int32_t offset = time.offsetSeconds;
  char sign = offset < 0 ? '-' : '+';
  // The sign is kept apart so that division and remainder work on a positive number: -12600
  // becomes -03:30:00.
  if (offset < 0) offset = -offset;
  char head[48];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d:%02d", sign, offset / 3600, offset % 3600 / 60, offset % 60);
  std::string text = "'";
  text += head;
  text += formatFraction(time.nanos);
  text += zone;
  text += '\'';
  return text;
}

// Puts one entry per column in the VALUES list and collects the DEFAULT columns for RETURNING.
// With only Id at 0, the list starts with DEFAULT and the statement ends in RETURNING "id"; with
// no zero value there is no RETURNING clause.
std::string insertStatement(const data& record, const TextLiteral& textLiteral) {
  struct Value {
    const char* column;
    bool zero;
    std::string text;
  };
  const Value values[] = {
      {"id", record.Id == 0, decimalText(record.Id)},
      {"type", record.Type == 0, decimalText(record.Type)},
      {"time", record.Time.isZero(), record.Time.isZero() ? "" : timeLiteral(record.Time)},
      {"data", record.Data.empty(), record.Data.empty() ? "" : textLiteral(record.Data)},
      {"issue", record.Issue == 0, decimalText(record.Issue)},
  };
  std::string sql = kInsertHead;
  std::string returning;
  for (const Value& value : values) {
    if (&value != values) sql += ", ";
    if (value.zero) {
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

std::string insertStatement(const PgTx& tx, const data& record) {
  return insertStatement(record, [&tx](std::string_view text) { return tx.literal(text); });
}

Result<Timestamp> parseStoredTime(std::string_view text) {
  auto bad = [&] { return fail("pg: cannot read time " + quoteText(text)); };
  size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, at, 4, year) || !expect(text, at, '-') || !digits(text, at, 2, month) || !expect(text, at, '-') ||
      !digits(text, at, 2, day)) {
    return bad();
  }
  if (!expect(text, at, ' ') && !expect(text, at, 'T')) return bad();
  if (!digits(text, at, 2, hour) || !expect(text, at, ':') || !digits(text, at, 2, minute) || !expect(text, at, ':') ||
      !digits(text, at, 2, second)) {
    return bad();
  }
  int32_t nanos = 0;
  if (expect(text, at, '.')) {
    int scale = 100000000;
    size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // The first digit counts 100000000 ns and each later one a tenth of the one before: .25
      // gives 200000000 + 50000000 = 250000000.
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first || at - first > 9) return bad();
  }
  std::optional<int32_t> offset;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int hours = 0, minutes = 0, seconds = 0;
    if (!digits(text, at, 2, hours)) return bad();
    // Minutes and seconds are optional, but a colon must be followed by two digits: +08 and +05:30
    // both pass, the latter as 19800 seconds.
    if (expect(text, at, ':') && !digits(text, at, 2, minutes)) return bad();
    if (expect(text, at, ':') && !digits(text, at, 2, seconds)) return bad();
    if (minutes > 59 || seconds > 59) return bad();
    offset = sign * (hours * 3600 + minutes * 60 + seconds);
  }
  if (at != text.size() || hour > 23 || minute > 59 || second > 59) return bad();
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days such as February 30 before the date is turned into a day count.
  if (!date.ok()) return bad();

  if (!offset) return localTimeFromCivil(year, month, day, hour, minute, second, nanos);
  // Reads the clock time as if it were UTC, then takes the offset away: 1970-01-02 08:00:00+08 is
  // 115200 - 28800 = 86400.
  int64_t civil = std::chrono::sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
  int64_t unixSeconds = civil - *offset;
  // The local zone when it has this offset at that instant, which gives
  // the zone its name; otherwise a zone with the offset and no name.
  Timestamp local = localTimeAt(unixSeconds, nanos);
  if (local.offsetSeconds == *offset) return local;
  Timestamp fixed;
  fixed.zero = false;
  fixed.unixSeconds = unixSeconds;
  fixed.nanos = nanos;
  fixed.offsetSeconds = *offset;
  return fixed;
}

Result<StoreOutcome> selectOrInsert(PgTx& tx, data& record) {
  // Both texts are fixed before the loop; record changes only when a row is read, and that ends
  // the loop.
  const std::string select = selectStatement(record);
  const std::string insert = insertStatement(tx, record);
  std::optional<Error> lastInsertError;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The first two attempts run without a wait; waitBound shifts by attempt - 3, so it must not
    // be called for them.
    if (attempt >= 3) std::this_thread::sleep_for(randomWait(waitBound(attempt)));

    std::expected<PgResult, PgError> found = tx.query(select);
    if (!found) return std::unexpected(found.error().error);
    if (found->rows.size() > 1) return fail(kMultipleRows);
    if (found->rows.size() == 1) {
      Status read = readRow(*found, 0, record);
      if (!read) return std::unexpected(read.error());
      return StoreOutcome::Found;
    }

    std::expected<PgResult, PgError> inserted = tx.query(insert);
    if (!inserted) {
      if (!retryable(inserted.error().sqlstate)) return std::unexpected(inserted.error().error);
      lastInsertError = inserted.error().error;
      continue;
    }
    // No single row was written and no error given; the next select decides again, and
    // lastInsertError keeps its earlier value.
    if (inserted->rowsAffected != 1) continue;
    if (!inserted->rows.empty()) {
      Status read = readRow(*inserted, 0, record);
      if (!read) return std::unexpected(read.error());
    }
    return StoreOutcome::Inserted;
  }
  // The message shows <nil> when no insert failed with an error, that is, when each one reported a
  // row count other than 1.
  return fail(kExhausted + quoteText(lastInsertError ? lastInsertError->message : "<nil>") + ")");
}

}  // namespace collector

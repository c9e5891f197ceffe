// The results table: the exact statements that carry a draw record, and the
// select-or-insert that stores it at most once within a transaction.
//
// Thread safety: the functions keep no state; a PgTx belongs to the thread
// that uses it.
// REQUIRES: the draw's ingest lock (ingest_lock.h) is held while any of
// these statements reaches the database.
//
// Table mapping of `data`, in this order: Id to id, Type to type, Time to
// time, Data to data, Issue to issue. Values go inline; a zero value (0,
// empty text, zero time) goes as DEFAULT and its column is returned.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "clients/pg_pool.h"
#include "collect/models.h"

namespace collector {

enum class StoreOutcome { kInserted, kFound };

// Turns a text into a SQL literal (PgTx::literal or standardTextLiteral).
using TextLiteral = std::function<std::string(std::string_view)>;

// The select of the row of record.game and record.issue.
std::string selectStatement(const DrawRecord& record);

// The insert of `record`; zero values go as DEFAULT and are returned.
std::string insertStatement(const PgTx& tx, const DrawRecord& record);
// The same with texts quoted by `textLiteral`.
std::string insertStatement(const DrawRecord& record, const TextLiteral& textLiteral);

// The stored row of `game`'s draw `issue`, by the select above; nothing
// when there is none.
Result<std::optional<DrawRecord>> findStored(PgTx& tx, int64_t game, int64_t issue);

// Selects the row of the record's game and draw and inserts the record when
// there is none, with up to five attempts. Found: the stored row has been
// read into `record`. Inserted: record.id (and every other returned column)
// holds what the server assigned.
Result<StoreOutcome> selectOrInsert(PgTx& tx, DrawRecord& record);

}  // namespace collector

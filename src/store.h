// The results table: the exact statements that carry a draw record, and the
// select-or-insert that stores it at most once within a transaction.
//
// Table mapping of `data`, in this order: Id to id, Type to type, Time to
// time, Data to data, Issue to issue. Values go inline; a zero value (0,
// empty text, zero time) goes as DEFAULT and its column is returned.
//
// Thread safety: the functions keep no state and may be called from any
// thread; a PgTx belongs to the thread that uses it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "models.h"
#include "pg_pool.h"

namespace collector {

enum class StoreOutcome { Inserted, Found };

// Turns a text into a SQL literal (PgTx::literal or standardTextLiteral).
using TextLiteral = std::function<std::string(std::string_view)>;

// The select of the row of record.Type and record.Issue.
std::string selectStatement(const data& record);

// The insert of `record`; zero values go as DEFAULT and are returned.
std::string insertStatement(const PgTx& tx, const data& record);
// The same with texts quoted by `textLiteral`.
std::string insertStatement(const data& record, const TextLiteral& textLiteral);

// Selects the row of the record's game and draw and inserts the record when
// there is none, with up to five attempts. Found: the stored row has been
// read into `record`. Inserted: record.Id (and every other returned column)
// holds what the server assigned.
Result<StoreOutcome> selectOrInsert(PgTx& tx, data& record);

}  // namespace collector

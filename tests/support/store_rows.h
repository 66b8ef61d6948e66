#pragma once
// Rows of the scope file written with plain SQL, for tests that need stored
// scans, tickets and guest captures in a given state.

#include "core/json.h"
#include "data/sqlite_connection.h"

#include <string>
#include <vector>

namespace kr::test {

// A complete scan_events row (an accepted, host-committed admission of event
// "e1" in session "s1" by device "dev-a"), with `changes` laid over it. A
// changed status is also the decision and the local verdict unless those are
// given too.
Json scanRowWith(const Json &changes);
// Inserts `row` (a column map) into `table`.
void insertRow(const SqlExecutor &db, const std::string &table, const Json &row);
// Inserts all rows in one transaction.
void insertRows(const SqlExecutor &db, const std::string &table, const std::vector<Json> &rows);
inline void insertScanWith(const SqlExecutor &db, const Json &changes) { insertRow(db, "scan_events", scanRowWith(changes)); }
// A manifest_tickets row of event "e1", with `changes` laid over it.
Json ticketRowWith(const Json &changes);
// The values of one column of a query's rows, joined by ",".
std::string columnText(const SqlExecutor &db, const std::string &sql, const std::string &name = "id");

} // namespace kr::test

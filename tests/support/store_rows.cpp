/*
 * Builds table rows as JSON objects keyed by column name and writes them with parameterised INSERT
 * statements. A default row is made first, the test's changes are laid over it, and the finished
 * row becomes one statement whose values are bound, not spliced into the SQL. The insert and read
 * functions wait for the database through await, so a test can look at the result right after the
 * call.
 */
#include "support/store_rows.h"

#include "support/await.h"

namespace kr::test {

namespace {

// Works on the top level only: a key in `changes` replaces the default or adds a column the
// default lacks. A null value is kept as null and does not drop the column.
Json overlaid(Json base, const Json &changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it)
        base[it.key()] = it.value();
    return base;
}

} // namespace

Json scanRowWith(const Json &changes)
{
    Json row = {
        {"client_scan_id", "scan"},
        {"session_uuid", "s1"},
        {"event_uuid", "e1"},
        {"device_id", "dev-a"},
        {"device_name", "Door A"},
        {"source", "camera"},
        {"payload_hash", "hash"},
        {"captured_at", "2026-03-14T18:00:00.000"},
        {"resolved_at", "2026-03-14T18:00:00.000"},
        {"status", "accepted"},
        {"decision_status", "accepted"},
        {"local_verdict", "accepted"},
        {"record_kind", "admissionCommand"},
        {"authority", "hostCommit"},
        {"origin_sequence", 1},
        {"message", ""},
        {"sync_status", "pendingBackend"},
    };
    // Looks in `changes`, not in `row`, because `row` already holds defaults for all three keys.
    // {"status": "rejected"} sets all three to "rejected"; with "local_verdict": "accepted" added,
    // that one stays "accepted".
    if (changes.contains("status")) {
        for (const char *key : {"decision_status", "local_verdict"})
            if (!changes.contains(key))
                row[key] = changes.at("status");
    }
    return overlaid(std::move(row), changes);
}

Json ticketRowWith(const Json &changes)
{
    Json row = {
        {"event_uuid", "e1"},
        {"guest_ticket_uuid", ""},
        {"qr_payload_hash", "hash"},
        {"ticket_name", "General"},
        {"ticket_holder_name", "Guest"},
        {"quantity", 1},
        {"initial_check_in_time", nullptr},
        {"issued_ticket_uuid", nullptr},
        {"admission_uuid", nullptr},
        {"assigned", 1},
    };
    return overlaid(std::move(row), changes);
}

namespace {

SqlStatement insertStatement(const std::string &table, const Json &row)
{
    std::string columns;
    SqlParams values;
    // Columns and values are gathered in the same pass, so the nth placeholder belongs to the nth
    // column.
    for (auto it = row.begin(); it != row.end(); ++it) {
        columns += (columns.empty() ? "" : ", ") + sqlIdentifier(it.key());
        values.push_back(sqlValueFromJson(it.value()));
    }
    return {"INSERT INTO " + table + " (" + columns + ") VALUES (" + sqlPlaceholders(values.size()) + ")",
            std::move(values)};
}

} // namespace

void insertRow(const SqlExecutor &db, const std::string &table, const Json &row)
{
    auto statement = insertStatement(table, row);
    await(db.execute(std::move(statement.sql), std::move(statement.params)));
}

void insertRows(const SqlExecutor &db, const std::string &table, const std::vector<Json> &rows)
{
    std::vector<SqlStatement> statements;
    // Every row gets a statement of its own, so the rows may differ in their columns.
    for (const auto &row : rows)
        statements.push_back(insertStatement(table, row));
    await(db.batch(std::move(statements)));
}

std::string columnText(const SqlExecutor &db, const std::string &sql, const std::string &name)
{
    std::string joined;
    for (const auto &row : await(db.query(sql))) {
        const auto &value = row.at(name);
        // Strings go in without JSON quotes, other values as JSON text: 1, "x" and null give
        // "1,x,null".
        joined += (joined.empty() ? "" : ",") + (value.is_string() ? value.get<std::string>() : value.dump());
    }
    return joined;
}

} // namespace kr::test

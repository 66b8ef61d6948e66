// What a damaged file still holds, copied into the fresh file that takes its
// place: the rows of the scans and of what their delivery and the duplicate
// checks need (guest captures and operations, sessions, rosters, trust, the
// commit log), read from the file's pages whatever SQLite makes of them.
// Ticket lists are not copied: they come again from the backend, and a list
// missing a page would admit no one whose ticket was on it.

#include "data/local_database.h"

#include "core/json_elements.h"

#include "data/sqlite_pages.h"

#include <QCoroFuture>
#include <QtConcurrent>

#include <set>

namespace kr {

namespace {

// In the order they are written: a scan before its capture (whose triggers
// read it), a certificate before the commits that name it.
const std::vector<std::string> &scopeTables()
{
    static const std::vector<std::string> tables = {
        "event_raruda",     "scanner_sessions", "session_roster",     "trusted_session_devices",
        "trusted_session_commit_certificates", "commit_certificates", "scan_events",
        "guest_captures",   "capture_operations", "session_commit_log", "replication_ack"};
    return tables;
}

const std::vector<std::string> &mainTables()
{
    static const std::vector<std::string> tables = {"local_devices", "auth_sessions", "anonymous_peer_resumes"};
    return tables;
}

// Stored JSON a row keeps without when it does not parse: the row's other
// columns suffice.
const std::set<std::string> &nullableJson()
{
    static const std::set<std::string> columns = {
        "scan_events.server_receipt_json",     "scan_events.capture_policy_json",
        "scan_events.guest_confirmation_json", "guest_captures.resolution_json",
        "guest_captures.display_json",         "capture_operations.result_json",
        "sync_batches.response_json"};
    return columns;
}

bool isText(const SqlValue &value)
{
    return std::holds_alternative<std::string>(value);
}

// Mends a copied row's values in place; false when the row cannot be kept.
bool mendRow(const std::string &table, const std::vector<std::string> &columns, std::vector<SqlValue> &values)
{
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string &column = columns[i];
        if (!column.ends_with("_json") || !isText(values[i]) || json::readable(std::get<std::string>(values[i])))
            continue;
        const std::string label = table + "." + column;
        if (nullableJson().contains(label))
            values[i] = nullptr;
        else if (label == "auth_sessions.roles_json")
            values[i] = std::string("[]"); // read again from the backend
        else
            return false;
    }
    if (table == "event_raruda") {
        // Its ticket list is not copied: the event is downloaded again.
        for (size_t i = 0; i < values.size(); ++i) {
            if (columns[i] == "offline_ready")
                values[i] = int64_t(0);
            else if (columns[i] == "cached_manifest_hash" || columns[i] == "last_manifest_download_at")
                values[i] = nullptr;
        }
    }
    return true;
}

// The tables of a fresh file of the kind, as its schema gives them.
QCoro::Task<sqlite_pages::Schema> schemaOf(SqliteConnectionPtr db)
{
    const auto rows = co_await db->query("SELECT name, sql FROM sqlite_schema WHERE type = 'table'");
    sqlite_pages::Schema schema;
    for (const auto &row : rows) {
        if (!row.at("sql").is_string())
            continue;
        if (auto columns = sqlite_pages::columnsOf(row.at("sql").get<std::string>()))
            schema[row.at("name").get<std::string>()] = std::move(*columns);
    }
    co_return schema;
}

struct Written {
    // Whether every row of the scans' table was read and kept.
    bool scansWhole = true;
};

Written writeRows(const SqlSteps &steps, sqlite_pages::Content &content, const sqlite_pages::Schema &fresh,
                  const std::vector<std::string> &order)
{
    Written written;
    written.scansWhole = content.ownSchema && content.tables.contains("scan_events");
    for (const auto &name : order) {
        const auto table = content.tables.find(name);
        const auto target = fresh.find(name);
        if (table == content.tables.end() || target == fresh.end())
            continue;
        std::set<std::string> known;
        for (const auto &column : target->second)
            known.insert(column.name);
        const bool scans = name == "scan_events";
        if (scans && (table->second.unreadableCells > 0 || table->second.unreadablePages > 0))
            written.scansWhole = false;
        for (auto &row : table->second.rows) {
            if (!mendRow(name, table->second.columns, row.values)) {
                written.scansWhole = written.scansWhole && !scans;
                continue;
            }
            std::string columns;
            std::string marks;
            SqlParams values;
            for (size_t i = 0; i < row.values.size(); ++i) {
                const std::string &column = table->second.columns[i];
                if (!known.contains(column))
                    continue;
                columns += (columns.empty() ? "" : ", ") + sqlIdentifier(column);
                marks += marks.empty() ? "?" : ", ?";
                values.push_back(std::move(row.values[i]));
            }
            if (values.empty())
                continue;
            const auto result = steps.execute("INSERT OR IGNORE INTO " + sqlIdentifier(name) + " (" + columns +
                                                  ") VALUES (" + marks + ")",
                                              values);
            if (result.changes == 0 && scans)
                written.scansWhole = false;
        }
    }
    return written;
}

} // namespace

QCoro::Task<LocalDatabase::Salvaged> LocalDatabase::_salvage(std::string aside, SqliteConnectionPtr fresh,
                                                             bool scopeFile, std::optional<int64_t> owedBefore,
                                                             bool owedByIndex)
{
    const auto &order = scopeFile ? scopeTables() : mainTables();
    const auto schema = co_await schemaOf(fresh);
    auto content = std::make_shared<sqlite_pages::Content>(
        co_await QtConcurrent::run([aside, schema, order] { return sqlite_pages::read(aside, schema, order); }));
    const auto written = co_await fresh->onWorker(
        [content, schema, order](const SqlSteps &steps) { return writeRows(steps, *content, schema, order); });
    Salvaged salvaged;
    if (!scopeFile) {
        salvaged.lost = 0;
        co_return salvaged;
    }
    salvaged.recovered = co_await _countUndeliveredIn(fresh);
    // Counted the same way on both sides.
    salvaged.owedBefore = owedBefore;
    if (owedBefore) {
        salvaged.lost = std::max<int64_t>(
            0, *owedBefore - (owedByIndex ? co_await _countOwedCandidatesIn(fresh) : salvaged.recovered));
    } else if (written.scansWhole) {
        // A file SQLite did not read, its scans read whole from its pages:
        // it owed what came back.
        salvaged.owedBefore = salvaged.recovered;
        salvaged.lost = 0;
    }
    co_return salvaged;
}

} // namespace kr

// What the station still owes the backend: owed scans and sessions, the
// delivery counters, upload batches and attempts, and clearing an event once
// nothing is owed.

#include "data/local_database.h"

#include "data/local_database_rows.h"
#include "data/local_database_sql.h"

#include <QUuid>

#include <map>

namespace kr {

namespace {

// Sealed guest details still to be delivered with a committed local scan.
constexpr const char *kCaptureOwed =
    "(s.sync_status = 'localOnly' AND s.capture_envelope_hash IS NOT NULL AND s.server_receipt_json IS NULL AND "
    "EXISTS (SELECT 1 FROM guest_captures g WHERE g.client_scan_id = s.client_scan_id AND "
    "g.state IN ('pending', 'key_unavailable')))";

// A legacy row whose receipt is still unknown. The "+" keeps the planner off
// the delivery index, whose synced rows are nearly all of a shift.
constexpr const char *kLegacyAwaitingReceipt =
    "(+s.sync_status = 'synced' AND s.authority = 'serverReceipt' AND s.commit_device_id = 'legacy' AND "
    "s.server_receipt_json IS NULL)";

constexpr const char *kNotScheduled =
    "NOT EXISTS (SELECT 1 FROM sync_batch_scans bs JOIN sync_batches b ON b.batch_uuid = bs.batch_uuid "
    "WHERE bs.client_scan_id = s.client_scan_id AND b.status = 'scheduled')";

// After the backend refused the admission-time contract, the batch's scans
// wait 5 minutes; attempted_at is then written in UTC to compare with 'now'.
constexpr const char *kNotHeldBack =
    "NOT EXISTS (SELECT 1 FROM sync_batch_scans bs JOIN sync_batches b ON b.batch_uuid = bs.batch_uuid "
    "WHERE bs.client_scan_id = s.client_scan_id AND b.last_error_class = 'admission_time_contract_unsupported' "
    "AND julianday(b.attempted_at) > julianday('now', '-5 minutes'))";

constexpr const char *kContractUnsupported = "admission_time_contract_unsupported";

// Each condition on owed rows starts with the candidate condition of the owed
// index: the rows it visits are the few still owed, not the whole shift.
std::string owedCandidate()
{
    return std::string(store_sql::kOwedCandidate) + " AND ";
}

// A committed scan row (alias s) that still owes the backend something.
std::string owedCondition()
{
    return owedCandidate() + "s.master_seq IS NOT NULL AND (s.sync_status IN ('pendingBackend', 'failed') OR " +
           kCaptureOwed + " OR " + kLegacyAwaitingReceipt + ") AND " + kNotScheduled + " AND " + kNotHeldBack;
}

// Scans not yet delivered, committed or not (alias s).
std::string undeliveredCondition()
{
    return owedCandidate() +
           "(s.sync_status IN ('pendingMaster', 'pendingBackend', 'failed') OR (s.master_seq IS NOT NULL AND " +
           kCaptureOwed + "))";
}

int64_t countOf(const std::optional<SqlRow> &row)
{
    if (!row)
        return 0;
    const auto &value = row->at("n");
    return value.is_number_integer() ? value.get<int64_t>() : 0;
}

std::vector<std::string> withoutEmpty(std::vector<std::string> ids)
{
    std::erase_if(ids, [](const std::string &id) { return id.empty(); });
    return ids;
}

} // namespace

QCoro::Task<std::vector<ScannerSession>> LocalDatabase::loadSessionsWithPendingSync()
{
    const auto watch = _liveness.watch();
    const auto db = co_await _scopeDatabase();
    auto rows = co_await db->query(
        "SELECT ss.* FROM scanner_sessions ss WHERE ss.session_uuid IN (SELECT s.session_uuid FROM scan_events s "
        "WHERE " +
        owedCondition() +
        ") OR EXISTS (SELECT 1 FROM capture_operations o WHERE o.session_uuid = ss.session_uuid AND "
        "o.state = 'pending') ORDER BY ss.started_at");
    watch.ensureAlive();
    co_return co_await _scannerSessionsFromSql(std::move(rows));
}

QCoro::Task<SqlRows> LocalDatabase::loadPendingUploadScans(std::string eventUuid, std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    auto rows = co_await db->query(
        "SELECT s.* FROM scan_events s WHERE s.event_uuid = ? AND s.session_uuid = ? AND " + owedCondition() +
            " ORDER BY s.sync_status = 'synced', s.admission_time_contract_version IS NOT 0, "
            "CASE WHEN s.sync_status = 'synced' THEN COALESCE(s.last_upload_attempt_at, '') ELSE '' END, "
            "s.captured_at, s.client_scan_id LIMIT 200",
        {std::move(eventUuid), std::move(sessionUuid)});

    SqlParams sealed;
    for (const auto &row : rows) {
        if (row.contains("capture_envelope_hash") && !row.at("capture_envelope_hash").is_null())
            sealed.emplace_back(json::asString(row.at("client_scan_id"), "client_scan_id"));
    }
    if (sealed.empty())
        co_return rows;
    // At most 200 ids: one statement.
    const auto captures = co_await db->queryChunked(std::move(sealed), 200, [](const SqlParams &chunk) {
        return SqlStatement{"SELECT client_scan_id, envelope_json FROM guest_captures WHERE client_scan_id IN (" +
                                sqlPlaceholders(chunk.size()) + ")",
                            chunk};
    });
    std::map<std::string, Json> envelopes;
    for (const auto &capture : captures)
        envelopes.emplace(json::asString(capture.at("client_scan_id")), capture.at("envelope_json"));
    // A sealed row whose guest details are gone comes without them: its own
    // upload record fails, and the other rows of the load still go.
    for (auto &row : rows) {
        const auto found = envelopes.find(json::asString(row.at("client_scan_id")));
        if (found != envelopes.end())
            row["capture_envelope_json"] = found->second;
    }
    co_return rows;
}

QCoro::Task<int64_t> LocalDatabase::countUndeliveredScans(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    co_return countOf(co_await db->queryFirst(
        "SELECT COUNT(*) AS n FROM scan_events s WHERE s.event_uuid = ? AND " + undeliveredCondition(),
        {std::move(eventUuid)}));
}

QCoro::Task<int64_t> LocalDatabase::countUndeliveredScopeScans()
{
    co_return co_await _countUndeliveredIn(co_await _scopeDatabase());
}

QCoro::Task<int64_t> LocalDatabase::_countUndeliveredIn(SqliteConnectionPtr db)
{
    co_return countOf(
        co_await db->queryFirst("SELECT COUNT(*) AS n FROM scan_events s WHERE " + undeliveredCondition(), {}));
}

QCoro::Task<int64_t> LocalDatabase::_countOwedCandidatesIn(SqliteConnectionPtr db)
{
    co_return countOf(co_await db->queryFirst(
        std::string("SELECT COUNT(*) AS n FROM scan_events INDEXED BY scan_events_owed_idx WHERE ") +
            store_sql::kOwedCandidate,
        {}));
}

QCoro::Task<int64_t> LocalDatabase::countUndeliveredSessionScans(std::string eventUuid, std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    co_return countOf(co_await db->queryFirst("SELECT COUNT(*) AS n FROM scan_events s WHERE s.event_uuid = ? AND "
                                              "s.session_uuid = ? AND " +
                                                  undeliveredCondition(),
                                              {std::move(eventUuid), std::move(sessionUuid)}));
}

QCoro::Task<int64_t> LocalDatabase::countLegacyScansAwaitingReceipt(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    co_return countOf(co_await db->queryFirst("SELECT COUNT(*) AS n FROM scan_events s WHERE s.event_uuid = ? AND " +
                                                  owedCandidate() + "s.master_seq IS NOT NULL AND " +
                                                  kLegacyAwaitingReceipt + " AND " + kNotScheduled,
                                              {std::move(eventUuid)}));
}

QCoro::Task<int64_t> LocalDatabase::countPendingBackendWork(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    co_return countOf(co_await db->queryFirst(
        "SELECT (SELECT COUNT(*) FROM scan_events s WHERE s.event_uuid = ? AND " + owedCandidate() +
            "s.master_seq IS NOT NULL AND (s.sync_status IN ('pendingBackend', 'failed') OR " + kCaptureOwed +
            ")) + (SELECT COUNT(*) FROM capture_operations WHERE event_uuid = ? AND state = 'pending') AS n",
        {eventUuid, eventUuid}));
}

QCoro::Task<int64_t> LocalDatabase::countScansAwaitingHost(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    co_return countOf(co_await db->queryFirst(
        "SELECT COUNT(*) AS n FROM scan_events WHERE event_uuid = ? AND sync_status = 'pendingMaster'",
        {std::move(eventUuid)}));
}

QCoro::Task<void> LocalDatabase::markUploadAttempt(std::vector<std::string> clientScanIds)
{
    const auto ids = withoutEmpty(std::move(clientScanIds));
    if (ids.empty())
        co_return;
    const auto now = _clock.now().toLocal().toIso8601();
    std::vector<SqlStatement> updates;
    updates.reserve(ids.size());
    for (const auto &id : ids)
        updates.push_back({"UPDATE scan_events SET last_upload_attempt_at = ?, upload_attempt_count = "
                           "upload_attempt_count + 1 WHERE client_scan_id = ?",
                           {now, id}});
    const auto db = co_await _scopeDatabase();
    co_await db->batch(std::move(updates)); // one transaction
}

QCoro::Task<std::string> LocalDatabase::createSyncBatch(std::vector<std::string> clientScanIds,
                                                        std::string createdByDeviceId, std::string eventUuid,
                                                        std::string sessionUuid,
                                                        std::optional<std::string> payloadFilePath)
{
    const auto batchUuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const auto now = _clock.now().toLocal().toIso8601();
    std::vector<SqlStatement> statements;
    statements.reserve(clientScanIds.size() + 1);
    statements.push_back({"INSERT INTO sync_batches (batch_uuid, event_uuid, session_uuid, created_by_device_id, "
                          "status, payload_file_path, created_at, attempted_at) VALUES (?, ?, ?, ?, 'prepared', ?, ?, ?)",
                          {batchUuid, std::move(eventUuid), std::move(sessionUuid), std::move(createdByDeviceId),
                           store_rows::optionalText(payloadFilePath), now, now}});
    for (auto &id : clientScanIds)
        statements.push_back(
            {"INSERT INTO sync_batch_scans (batch_uuid, client_scan_id) VALUES (?, ?)", {batchUuid, std::move(id)}});
    const auto db = co_await _scopeDatabase();
    co_await db->batch(std::move(statements)); // one transaction
    co_return batchUuid;
}

QCoro::Task<void> LocalDatabase::updateSyncBatch(std::string batchUuid, std::string status,
                                                 std::optional<std::string> responseJson,
                                                 std::optional<std::string> lastErrorClass)
{
    const auto now = _clock.now();
    std::string sql = "UPDATE sync_batches SET status = ?, response_json = ?, last_error_class = ?";
    SqlParams params = {status, store_rows::optionalText(responseJson), store_rows::optionalText(lastErrorClass)};
    if (status == "uploading" || status == "failed") {
        sql += ", attempted_at = ?";
        params.emplace_back(lastErrorClass == kContractUnsupported ? now.toUtc().toIso8601()
                                                                   : now.toLocal().toIso8601());
    } else if (status == "acknowledged") {
        sql += ", acknowledged_at = ?";
        params.emplace_back(now.toLocal().toIso8601());
    }
    sql += " WHERE batch_uuid = ?";
    params.emplace_back(std::move(batchUuid));
    const auto db = co_await _scopeDatabase();
    co_await db->execute(std::move(sql), std::move(params));
}

QCoro::Task<std::optional<Timestamp>> LocalDatabase::loadLastAcknowledgedSyncAt(std::string eventUuid,
                                                                                std::string sessionUuid)
{
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->queryFirst("SELECT MAX(acknowledged_at) AS at FROM sync_batches WHERE "
                                             "event_uuid = ? AND session_uuid = ? AND status = 'acknowledged'",
                                             {std::move(eventUuid), std::move(sessionUuid)});
    if (!row || !row->at("at").is_string())
        co_return std::nullopt;
    co_return Timestamp::tryParse(row->at("at").get<std::string>());
}

QCoro::Task<void> LocalDatabase::_ensureEventClearable(SqlExecutor db, std::string eventUuid)
{
    if (co_await db.queryFirst("SELECT 1 FROM scan_events WHERE event_uuid = ? AND sync_status IN "
                               "('pendingMaster', 'pendingBackend', 'failed') LIMIT 1",
                               {eventUuid}))
        throw StateError("This event still has undelivered scans. Synchronize every session before clearing it.");
    if (co_await db.queryFirst("SELECT 1 FROM guest_captures WHERE event_uuid = ? AND state IS NOT 'acknowledged' LIMIT 1",
                               {eventUuid}))
        throw StateError("Resolve this event\u2019s pending guest captures before clearing it.");
}

QCoro::Task<void> LocalDatabase::ensureEventClearable(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    co_await _ensureEventClearable(*db, std::move(eventUuid));
}

QCoro::Task<void> LocalDatabase::clearEvent(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    co_await db->transaction([eventUuid](SqlTransaction tx) -> QCoro::Task<void> {
        co_await _ensureEventClearable(tx, eventUuid);

        const std::string sessions = " WHERE session_uuid IN (SELECT session_uuid FROM scanner_sessions WHERE "
                                     "event_uuid = ?)";
        std::vector<SqlStatement> deletes;
        for (const char *table : {"guest_captures", "capture_operations"})
            deletes.push_back({std::string("DELETE FROM ") + table + " WHERE event_uuid = ?", {eventUuid}});
        for (const char *table : {"session_commit_log", "trusted_session_devices", "trusted_session_commit_certificates",
                                  "session_roster", "replication_ack"})
            deletes.push_back({std::string("DELETE FROM ") + table + sessions, {eventUuid}});
        deletes.push_back({"DELETE FROM sync_batch_scans WHERE batch_uuid IN (SELECT batch_uuid FROM sync_batches "
                           "WHERE event_uuid = ?)",
                           {eventUuid}});
        for (const char *table : {"sync_batches", "manifest_meta", "manifest_tickets", "manifest_guests",
                                  "scan_events", "scanner_sessions"})
            deletes.push_back({std::string("DELETE FROM ") + table + " WHERE event_uuid = ?", {eventUuid}});
        deletes.push_back({"DELETE FROM attendance_changes WHERE event_uuid = ?", {eventUuid}});
        deletes.push_back({"DELETE FROM commit_certificates WHERE id NOT IN (SELECT certificate_id FROM "
                           "session_commit_log WHERE certificate_id IS NOT NULL)",
                           {}});
        deletes.push_back(_noteTicketListChanged(eventUuid));
        co_await tx.batch(std::move(deletes));
    });
}

} // namespace kr

/*
 * Answers the host's questions about stored scans, commits and receipts with SQL on the scope's
 * database. Each query asks `_scopeDatabase()` for the database first and keeps none between
 * calls. Results come back as scan cards, as raw rows or as parsed `payload_json` objects. The
 * orderings are part of the contract, because callers walk commits and receipt changes in
 * sequence.
 */
#include "features/networking/master_host_store.h"

#include "core/errors.h"
#include "core/text.h"

#include <set>

namespace kr {
namespace {

// Binds a missing text as SQL NULL, not as an empty string, which could match a stored empty
// value.
SqlValue textOrNull(const std::optional<std::string> &text)
{
    if (!text)
        return nullptr;
    return *text;
}

std::vector<Json> payloadsOf(const SqlRows &rows)
{
    std::vector<Json> payloads;
    for (const auto &row : rows)
        payloads.push_back(json::parseObject(row.value("payload_json", std::string())));
    return payloads;
}

} // namespace

QCoro::Task<std::optional<ScanResultCardModel>> HostStore::loadScan(std::string clientScanId)
{
    auto db = co_await _database._scopeDatabase();
    const auto row = co_await db->queryFirst("SELECT * FROM scan_events WHERE client_scan_id = ? LIMIT 1", {clientScanId});
    if (!row)
        co_return std::nullopt;
    co_return ScanResultCardModel::fromSql(*row);
}

// Looks for a scan that already admitted this guest to the event. An admission can be known by
// several ids, so each id given is tried against all three id columns, with the payload hash as a
// further match.
QCoro::Task<std::optional<ScanResultCardModel>> HostStore::findExistingAdmission(HostAdmissionLookup lookup)
{
    std::vector<std::string> aliases;
    for (const auto &alias : {lookup.admissionUuid, lookup.guestTicketUuid, lookup.issuedTicketUuid}) {
        if (!alias)
            continue;
        const std::string trimmed(text::trimmed(*alias));
        // Blank ids are dropped, as they would match unrelated rows that hold an empty id.
        // Duplicates are dropped to keep the parameter list short.
        if (!trimmed.empty() && std::find(aliases.begin(), aliases.end(), trimmed) == aliases.end())
            aliases.push_back(trimmed);
    }
    std::string conditions;
    // Parameters are bound by position, so they must be added in the order the placeholders
    // appear: the event, then the aliases once per column, then the hash. Two aliases give 1 + 3 ×
    // 2 + 1 = 8 parameters.
    SqlParams params{lookup.eventUuid};
    if (!aliases.empty()) {
        for (const char *column : {"admission_uuid", "guest_ticket_uuid", "issued_ticket_uuid"}) {
            conditions += std::string(column) + " IN (" + sqlPlaceholders(aliases.size()) + ") OR ";
            for (const auto &alias : aliases)
                params.push_back(alias);
        }
    }
    // Added last and without a trailing OR. With no aliases it is the whole condition, so the
    // parentheses in the query are never empty.
    conditions += "payload_hash = ?";
    params.push_back(lookup.payloadHash);
    auto db = co_await _database._scopeDatabase();
    // A row counts if it was accepted or provisional, or if the backend's receipt says the guest
    // was already checked in. Among several, a server receipt wins over a host commit and that
    // over anything else. The commit position and the scan id break ties, so the same rows give
    // the same answer each time.
    const auto row = co_await db->queryFirst(
        "SELECT * FROM scan_events WHERE event_uuid = ? AND (" + conditions +
            ") AND (status IN ('accepted', 'provisional') OR (authority = 'serverReceipt' AND "
            "decision_status = 'alreadyCheckedIn')) ORDER BY CASE authority WHEN 'serverReceipt' THEN 0 WHEN "
            "'hostCommit' THEN 1 ELSE 2 END, commit_leader_term, commit_device_id, commit_sequence, client_scan_id "
            "LIMIT 1",
        params);
    if (!row)
        co_return std::nullopt;
    co_return ScanResultCardModel::fromSql(*row);
}

QCoro::Task<std::vector<Json>> HostStore::loadUncommittedScans(std::string sessionUuid)
{
    auto db = co_await _database._scopeDatabase();
    // A NULL `master_seq` marks a scan without a place in the host's sequence. They come in
    // capture order, with the scan id last so that equal times still sort the same way.
    co_return co_await db->query("SELECT * FROM scan_events WHERE session_uuid = ? AND master_seq IS NULL "
                                 "ORDER BY captured_at, resolved_at, client_scan_id",
                                 {sessionUuid});
}

QCoro::Task<int64_t> HostStore::loadMaxMasterSeq(std::string sessionUuid)
{
    auto db = co_await _database._scopeDatabase();
    const auto row = co_await db->queryFirst("SELECT MAX(master_seq) AS seq FROM scan_events WHERE session_uuid = ?",
                                             {sessionUuid});
    // MAX over no rows still yields one row, holding NULL. The integer test turns that into 0, so
    // an empty session and one without numbered scans both report 0.
    if (!row || !(*row)["seq"].is_number_integer())
        co_return 0;
    co_return (*row)["seq"].get<int64_t>();
}

QCoro::Task<std::vector<Json>> HostStore::loadCommitLog(std::string sessionUuid)
{
    auto db = co_await _database._scopeDatabase();
    // Sorted by term, then device, then sequence, so the commits of one device within a term stay
    // together and in order.
    const auto rows = co_await db->query("SELECT payload_json FROM session_commit_log WHERE session_uuid = ? "
                                         "ORDER BY commit_leader_term, commit_device_id, commit_sequence",
                                         {sessionUuid});
    co_return payloadsOf(rows);
}

QCoro::Task<std::optional<Json>> HostStore::loadCommitPayload(ScanResultCardModel scan)
{
    auto db = co_await _database._scopeDatabase();
    // A commit is identified by session, device, term and sequence together. A scan that lacks one
    // of them binds NULL, and `= NULL` is not true in SQL for any row, so a scan not yet committed
    // finds nothing.
    const auto row = co_await db->queryFirst(
        "SELECT payload_json FROM session_commit_log WHERE session_uuid = ? AND commit_device_id = ? AND "
        "commit_leader_term = ? AND commit_sequence = ? LIMIT 1",
        {textOrNull(scan.sessionUuid()), textOrNull(scan.commitDeviceId()),
         scan.commitLeaderTerm() ? SqlValue(*scan.commitLeaderTerm()) : SqlValue(nullptr),
         scan.commitSequence() ? SqlValue(*scan.commitSequence()) : SqlValue(nullptr)});
    if (!row)
        co_return std::nullopt;
    co_return json::parseObject(row->value("payload_json", std::string()));
}

QCoro::Task<void> HostStore::recordReplicationAck(std::string clientScanId, std::string deviceId, int64_t logIndex,
                                                  std::string sessionUuid)
{
    auto db = co_await _database._scopeDatabase();
    // One time is used for both statements, so the acknowledgement and the roster's last contact
    // agree.
    const std::string now = Clock::system().now().toIso8601();
    co_await db->execute("INSERT OR REPLACE INTO replication_ack (session_uuid, client_scan_id, device_id, "
                         "acknowledged_at) VALUES (?, ?, ?, ?)",
                         {sessionUuid, clientScanId, deviceId, now});
    // MAX keeps the index from moving back when acknowledgements arrive out of order: with 12
    // stored, an ack for 9 leaves 12 but still updates the time. A device that is not on the
    // roster matches no row.
    co_await db->execute("UPDATE session_roster SET last_log_index = MAX(last_log_index, ?), last_seen_at = ? "
                         "WHERE session_uuid = ? AND device_id = ?",
                         {logIndex, now, sessionUuid, deviceId});
}

QCoro::Task<std::vector<Json>> HostStore::loadReceiptChanges(std::string sessionUuid, int64_t afterChangeId)
{
    auto db = co_await _database._scopeDatabase();
    // Returns at most 200 changes, oldest first. A caller pages by passing the last
    // `receipt_rowid` back as `afterChangeId`; the strict comparison keeps that row from coming
    // twice. Changes whose scan holds no receipt are left out.
    co_return co_await db->query(
        "SELECT c.change_id AS receipt_rowid, s.server_receipt_json FROM receipt_changes c JOIN scan_events s ON "
        "s.client_scan_id = c.client_scan_id WHERE c.session_uuid = ? AND c.change_id > ? AND "
        "s.server_receipt_json IS NOT NULL ORDER BY c.change_id LIMIT 200",
        {sessionUuid, afterChangeId});
}

QCoro::Task<OfflineManifest> HostStore::saveManifest(OfflineManifest manifest)
{
    co_return manifest;
}

} // namespace kr

// The attendance counters of an event. Counting every ticket and scan of a
// large event at each read costs hundreds of milliseconds of the store's one
// worker, so each connection keeps the count per admission key in temporary
// tables and, at each read, recounts only the keys of the scans that changed
// since (the attendance change feed that triggers write). A changed ticket
// list counts everything afresh. The kept counts go to the file when the
// store closes (writing them at each read would cost a sync per read), and the
// first read of the next connection starts from them; without them (a first
// open, a crash) it counts everything. The feed keeps only what is not
// counted yet.

#include "data/local_database.h"

#include "data/local_database_rows.h"

#include <array>

namespace kr {

namespace {

// A scan (alias s, with its guest capture g) that needs someone's attention:
// refused by the backend, or its guest details wait for a decision or a key.
#define KR_NEEDS_ATTENTION                                                                                      \
    "(s.status = 'syncConflict' OR g.state IN ('needs_confirmation', 'key_unavailable') OR "                      \
    "(s.authority = 'serverReceipt' AND "                                                                         \
    "s.status IN ('wrongEvent', 'unknownTicket', 'invalidTicket', 'unsupportedVersion')))"

// One row per scan: its admission key and what it adds to the counters.
// Both parameters are the event id (the hash match and the issued-ticket
// match); the caller adds the condition on the scans.
constexpr const char *kScanEntries = R"SQL(
SELECT s.client_scan_id AS client_scan_id,
       CASE WHEN NULLIF(COALESCE(s.admission_uuid, h.admission_uuid, i.admission_uuid), '') IS NOT NULL
            THEN 'admission:' || COALESCE(s.admission_uuid, h.admission_uuid, i.admission_uuid)
            WHEN NULLIF(COALESCE(s.guest_ticket_uuid, h.guest_ticket_uuid, i.guest_ticket_uuid), '') IS NOT NULL
            THEN 'admission:' || COALESCE(s.guest_ticket_uuid, h.guest_ticket_uuid, i.guest_ticket_uuid)
            WHEN NULLIF(COALESCE(s.issued_ticket_uuid, h.issued_ticket_uuid, i.issued_ticket_uuid), '') IS NOT NULL
            THEN 'admission:' || COALESCE(s.issued_ticket_uuid, h.issued_ticket_uuid, i.issued_ticket_uuid)
            ELSE 'payload:' || s.payload_hash END AS k,
       COALESCE(s.status IN ('accepted', 'provisional') OR
                    (s.authority = 'serverReceipt' AND s.decision_status = 'alreadyCheckedIn'), 0) AS admitted,
       COALESCE(s.status = 'provisional', 0) AS provisional,
       COALESCE(s.sync_status IN ('pendingMaster', 'pendingBackend', 'failed') OR
                    (s.sync_status = 'localOnly' AND s.master_seq IS NOT NULL AND
                     s.capture_envelope_hash IS NOT NULL AND s.server_receipt_json IS NULL AND
                     g.state IN ('pending', 'key_unavailable')), 0) AS awaiting,
       COALESCE()SQL" KR_NEEDS_ATTENTION R"SQL(, 0) AS attention
FROM scan_events s
LEFT JOIN manifest_tickets h ON h.event_uuid = ? AND h.qr_payload_hash =
    CASE WHEN NULLIF(s.admission_uuid, '') IS NULL THEN s.payload_hash END
LEFT JOIN manifest_tickets i ON i.rowid =
    CASE WHEN NULLIF(s.admission_uuid, '') IS NULL AND h.rowid IS NULL THEN (
        SELECT MIN(rowid) FROM manifest_tickets WHERE event_uuid = ? AND issued_ticket_uuid = s.issued_ticket_uuid)
    END
LEFT JOIN guest_captures g ON g.client_scan_id = s.client_scan_id
)SQL";

// The ticket's key: the first identifier that is not empty, else its payload hash.
constexpr const char *kTicketKey =
    "CASE WHEN COALESCE(NULLIF(admission_uuid, ''), NULLIF(guest_ticket_uuid, ''), NULLIF(issued_ticket_uuid, '')) "
    "IS NOT NULL THEN 'admission:' || COALESCE(NULLIF(admission_uuid, ''), NULLIF(guest_ticket_uuid, ''), "
    "NULLIF(issued_ticket_uuid, '')) ELSE 'payload:' || qr_payload_hash END";

// The scans whose counts a catch-up takes again, gathered first.
constexpr const char *kChangedScans = "(SELECT client_scan_id FROM attendance_cache_changed)";

// The feed's subjects of a changed ticket: its key, and its payload hash and
// issued ticket id, by which scans without an admission id take its key.
constexpr const char *kTicketKeySubject = "ticket-key:";
constexpr const char *kTicketHashSubject = "ticket-hash:";
constexpr const char *kTicketIssuedSubject = "ticket-issued:";

constexpr const char *kEntryColumns = "event_uuid, client_scan_id, k, admitted, provisional, awaiting, attention";

// What one key adds to the four key counters.
constexpr const char *kKeyAdmitted = "(initial > 0 OR admitted_scans > 0)";

// The connection's counters, each table kept in its key's order alone (no
// rowid beside it): a long list's are copied in whole at every start.
std::vector<SqlStatement> cacheTables()
{
    const std::string entry = std::string("(") +
                              "event_uuid TEXT NOT NULL, client_scan_id TEXT NOT NULL, k TEXT NOT NULL, "
                              "admitted INTEGER NOT NULL, provisional INTEGER NOT NULL, awaiting INTEGER NOT NULL, "
                              "attention INTEGER NOT NULL, PRIMARY KEY (event_uuid, client_scan_id)) WITHOUT ROWID";
    return {
        {"CREATE TEMP TABLE IF NOT EXISTS attendance_cache (event_uuid TEXT PRIMARY KEY, watermark INTEGER NOT NULL, "
         "total INTEGER NOT NULL, checked INTEGER NOT NULL, remaining INTEGER NOT NULL, provisional INTEGER NOT NULL, "
         "awaiting INTEGER NOT NULL, attention INTEGER NOT NULL)",
         {}},
        {"CREATE TEMP TABLE IF NOT EXISTS attendance_cache_keys (event_uuid TEXT NOT NULL, k TEXT NOT NULL, "
         "ticket INTEGER NOT NULL, initial INTEGER NOT NULL, admitted_scans INTEGER NOT NULL, "
         "provisional_scans INTEGER NOT NULL, PRIMARY KEY (event_uuid, k)) WITHOUT ROWID",
         {}},
        {"CREATE TEMP TABLE IF NOT EXISTS attendance_cache_scans " + entry, {}},
        {"CREATE INDEX IF NOT EXISTS temp.attendance_cache_scans_key_idx ON attendance_cache_scans (event_uuid, k)", {}},
        {"CREATE TEMP TABLE IF NOT EXISTS attendance_cache_staged " + entry, {}},
        {"CREATE TEMP TABLE IF NOT EXISTS attendance_cache_touched (k TEXT PRIMARY KEY) WITHOUT ROWID", {}},
        {"CREATE TEMP TABLE IF NOT EXISTS attendance_cache_changed (client_scan_id TEXT PRIMARY KEY) WITHOUT ROWID", {}},
    };
}

// The feed's subject of an event's ticket list.
std::string manifestSubject(const std::string &eventUuid)
{
    return "manifest:" + eventUuid;
}

// What precedes a ticket's value in its subject.
std::string ticketSubjectPrefix(const char *kind, const std::string &eventUuid)
{
    return kind + eventUuid + ":";
}

// The values of the event's ticket subjects of one kind noted after a change
// id: the subject's prefix goes (the event id, then the change id).
std::string ticketSubjectValues(const char *kind, const std::string &eventUuid)
{
    const std::string prefix = ticketSubjectPrefix(kind, eventUuid);
    const std::string start = std::to_string(prefix.size() + 1);
    // The prefix is bound, not spliced: event ids are outside input.
    return "SELECT substr(subject, " + start + ") AS v FROM attendance_changes WHERE event_uuid = ? AND change_id > ? "
           "AND client_scan_id IS NULL AND substr(subject, 1, " + std::to_string(prefix.size()) + ") = ?";
}

SqlParams repeated(const std::string &value, size_t count)
{
    return SqlParams(count, SqlValue(value));
}

SqlParams concat(std::initializer_list<SqlParams> parts)
{
    SqlParams all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The four key counters of the touched keys, added (+) or taken away (-).
std::string keyCounterUpdate(const char *sign)
{
    const std::string touched = " FROM attendance_cache_keys WHERE event_uuid = ? AND k IN (SELECT k FROM "
                                "attendance_cache_touched)";
    const auto term = [&](const char *column, const std::string &condition) {
        return std::string(column) + " = " + column + " " + sign + " (SELECT COUNT(*)" + touched + " AND " +
               condition + ")";
    };
    return term("total", "ticket > 0") + ", " + term("checked", kKeyAdmitted) + ", " +
           term("remaining", std::string("ticket > 0 AND NOT ") + kKeyAdmitted) + ", " +
           term("provisional", "provisional_scans > 0");
}

std::vector<SqlStatement> recount(const std::string &eventUuid, int64_t latest)
{
    const auto &e = eventUuid;
    return {
        {"DELETE FROM attendance_cache_scans WHERE event_uuid = ?", {e}},
        {"DELETE FROM attendance_cache_keys WHERE event_uuid = ?", {e}},
        {std::string("INSERT INTO attendance_cache_scans (") + kEntryColumns + ") SELECT ?, * FROM (" + kScanEntries +
             " WHERE s.event_uuid = ?)",
         repeated(e, 4)},
        {std::string("INSERT INTO attendance_cache_keys (event_uuid, k, ticket, initial, admitted_scans, "
                     "provisional_scans) SELECT ?, k, MAX(ticket), MAX(initial), SUM(admitted), SUM(provisional) "
                     "FROM (SELECT ") +
             kTicketKey +
             " AS k, 1 AS ticket, initial_check_in_time IS NOT NULL AS initial, 0 AS admitted, 0 AS provisional "
             "FROM manifest_tickets WHERE event_uuid = ? UNION ALL SELECT k, 0, 0, admitted, provisional FROM "
             "attendance_cache_scans WHERE event_uuid = ?) GROUP BY k",
         repeated(e, 3)},
        {std::string("INSERT OR REPLACE INTO attendance_cache (event_uuid, watermark, total, checked, remaining, "
                     "provisional, awaiting, attention) SELECT ?, ?, COALESCE(SUM(ticket > 0), 0), COALESCE(SUM(") +
             kKeyAdmitted + "), 0), COALESCE(SUM(ticket > 0 AND NOT " + kKeyAdmitted +
             "), 0), COALESCE(SUM(provisional_scans > 0), 0), (SELECT COALESCE(SUM(awaiting), 0) FROM "
             "attendance_cache_scans WHERE event_uuid = ?), (SELECT COALESCE(SUM(attention), 0) FROM "
             "attendance_cache_scans WHERE event_uuid = ?) FROM attendance_cache_keys WHERE event_uuid = ?",
         concat({{e, latest}, repeated(e, 3)})},
    };
}

// Takes away what the touched keys counted, puts the changed scans' new
// entries in place of the old ones, takes the touched keys' tickets and scans
// again and adds the keys back. The changed scans are those on the feed and
// those that may take their key from a changed ticket; the touched keys are
// theirs, old and new, and the changed tickets' own, old and new.
std::vector<SqlStatement> catchUp(const std::string &eventUuid, int64_t watermark, int64_t latest)
{
    const auto &e = eventUuid;
    const auto subjects = [&](const char *kind) {
        return SqlParams{e, watermark, ticketSubjectPrefix(kind, e)};
    };
    const std::string scanSums =
        std::string("(SELECT COALESCE(SUM(awaiting), 0) FROM attendance_cache_scans WHERE event_uuid = ? AND "
                    "client_scan_id IN ") +
        kChangedScans + ")";
    const std::string attentionSums =
        std::string("(SELECT COALESCE(SUM(attention), 0) FROM attendance_cache_scans WHERE event_uuid = ? AND "
                    "client_scan_id IN ") +
        kChangedScans + ")";
    // A key's tickets, found by each identity it may come from, then held to
    // the key itself.
    const std::string keyTickets =
        std::string("FROM manifest_tickets m WHERE m.rowid IN (SELECT rowid FROM manifest_tickets WHERE event_uuid = "
                    "?1 AND admission_uuid = substr(attendance_cache_keys.k, 11) UNION ALL SELECT rowid FROM "
                    "manifest_tickets WHERE +event_uuid = ?1 AND guest_ticket_uuid = substr(attendance_cache_keys.k, "
                    "11) UNION ALL SELECT rowid FROM manifest_tickets WHERE event_uuid = ?1 AND issued_ticket_uuid = "
                    "substr(attendance_cache_keys.k, 11) UNION ALL SELECT rowid FROM manifest_tickets WHERE "
                    "event_uuid = ?1 AND qr_payload_hash = substr(attendance_cache_keys.k, 9)) AND (") +
        kTicketKey + ") = attendance_cache_keys.k";
    return {
        {"DELETE FROM attendance_cache_changed", {}},
        {"INSERT OR IGNORE INTO attendance_cache_changed (client_scan_id) SELECT client_scan_id FROM "
         "attendance_changes WHERE event_uuid = ? AND change_id > ? AND client_scan_id IS NOT NULL",
         {e, watermark}},
        {"INSERT OR IGNORE INTO attendance_cache_changed (client_scan_id) SELECT s.client_scan_id FROM (" +
             ticketSubjectValues(kTicketHashSubject, e) +
             ") c JOIN scan_events s ON s.payload_hash = c.v WHERE s.event_uuid = ?",
         concat({subjects(kTicketHashSubject), {e}})},
        {"INSERT OR IGNORE INTO attendance_cache_changed (client_scan_id) SELECT s.client_scan_id FROM (" +
             ticketSubjectValues(kTicketIssuedSubject, e) +
             ") c JOIN scan_events s ON s.event_uuid = ? AND s.issued_ticket_uuid = c.v",
         concat({subjects(kTicketIssuedSubject), {e}})},
        {"DELETE FROM attendance_cache_staged", {}},
        // Looked up by id: "+" keeps the planner off the event's index.
        {std::string("INSERT INTO attendance_cache_staged (") + kEntryColumns + ") SELECT ?, * FROM (" +
             kScanEntries + " WHERE +s.event_uuid = ? AND s.client_scan_id IN " + kChangedScans + ")",
         repeated(e, 4)},
        {"DELETE FROM attendance_cache_touched", {}},
        {std::string("INSERT OR IGNORE INTO attendance_cache_touched (k) SELECT k FROM attendance_cache_scans WHERE "
                     "event_uuid = ? AND client_scan_id IN ") +
             kChangedScans,
         {e}},
        {"INSERT OR IGNORE INTO attendance_cache_touched (k) SELECT k FROM attendance_cache_staged", {}},
        {"INSERT OR IGNORE INTO attendance_cache_touched (k) " + ticketSubjectValues(kTicketKeySubject, e),
         subjects(kTicketKeySubject)},
        {"INSERT OR IGNORE INTO attendance_cache_keys (event_uuid, k, ticket, initial, admitted_scans, "
         "provisional_scans) SELECT ?, k, 0, 0, 0, 0 FROM attendance_cache_touched",
         {e}},
        {"UPDATE attendance_cache SET " + keyCounterUpdate("-") + ", awaiting = awaiting - " + scanSums +
             ", attention = attention - " + attentionSums + " WHERE event_uuid = ?",
         concat({repeated(e, 4), {e}, {e}, {e}})},
        {std::string("DELETE FROM attendance_cache_scans WHERE event_uuid = ? AND client_scan_id IN ") + kChangedScans,
         {e}},
        {std::string("INSERT INTO attendance_cache_scans (") + kEntryColumns + ") SELECT " + kEntryColumns +
             " FROM attendance_cache_staged",
         {}},
        // By key: without it the planner walks all the event's scans by id.
        {"UPDATE attendance_cache_keys SET admitted_scans = (SELECT COALESCE(SUM(s.admitted), 0) FROM "
         "attendance_cache_scans s INDEXED BY attendance_cache_scans_key_idx WHERE s.event_uuid = "
         "attendance_cache_keys.event_uuid AND s.k = attendance_cache_keys.k), provisional_scans = (SELECT "
         "COALESCE(SUM(s.provisional), 0) FROM attendance_cache_scans s INDEXED BY attendance_cache_scans_key_idx "
         "WHERE s.event_uuid = attendance_cache_keys.event_uuid AND s.k = "
         "attendance_cache_keys.k), ticket = (SELECT COUNT(*) > 0 " +
             keyTickets + "), initial = (SELECT COALESCE(MAX(m.initial_check_in_time IS NOT NULL), 0) " + keyTickets +
             ") WHERE event_uuid = ?1 AND k IN (SELECT k FROM attendance_cache_touched)",
         {e}},
        {"UPDATE attendance_cache SET " + keyCounterUpdate("+") +
             ", awaiting = awaiting + (SELECT COALESCE(SUM(awaiting), 0) FROM attendance_cache_staged), attention = "
             "attention + (SELECT COALESCE(SUM(attention), 0) FROM attendance_cache_staged), watermark = ? WHERE "
             "event_uuid = ?",
         concat({repeated(e, 4), {latest, e}})},
    };
}

// The temporary counters and their stored copies, by the same columns.
struct KeptTable {
    const char *temporary;
    const char *stored;
    const char *columns;
};

constexpr std::array kKeptTables = {
    KeptTable{"attendance_cache", "attendance_snapshot",
              "event_uuid, watermark, total, checked, remaining, provisional, awaiting, attention"},
    KeptTable{"attendance_cache_keys", "attendance_snapshot_keys",
              "event_uuid, k, ticket, initial, admitted_scans, provisional_scans"},
    KeptTable{"attendance_cache_scans", "attendance_snapshot_scans", kEntryColumns},
};

// Copies the stored counters of an event into this connection's.
std::vector<SqlStatement> restoreKept(const std::string &eventUuid)
{
    std::vector<SqlStatement> statements;
    for (const auto &table : kKeptTables) {
        statements.push_back({std::string("DELETE FROM temp.") + table.temporary + " WHERE event_uuid = ?", {eventUuid}});
        statements.push_back({std::string("INSERT INTO temp.") + table.temporary + " (" + table.columns + ") SELECT " +
                                  table.columns + " FROM main." + table.stored + " WHERE event_uuid = ?",
                              {eventUuid}});
    }
    return statements;
}

// Stores the counters of the events whose kept counts moved since they were
// last stored. The stored summary rows go last: they tell which events moved.
std::vector<SqlStatement> storeKept()
{
    const std::string moved = "(SELECT c.event_uuid FROM temp.attendance_cache c LEFT JOIN main.attendance_snapshot p "
                              "ON p.event_uuid = c.event_uuid WHERE p.watermark IS NOT c.watermark)";
    std::vector<SqlStatement> statements;
    for (auto table = kKeptTables.rbegin(); table != kKeptTables.rend(); ++table) {
        statements.push_back({std::string("DELETE FROM main.") + table->stored + " WHERE event_uuid IN " + moved, {}});
        statements.push_back({std::string("INSERT INTO main.") + table->stored + " (" + table->columns + ") SELECT " +
                                  table->columns + " FROM temp." + table->temporary + " WHERE event_uuid IN " + moved,
                              {}});
    }
    return statements;
}

} // namespace

// The feed's rows of an event that a count up to a change has counted.
constexpr const char *kCountedChanges = " FROM attendance_changes WHERE event_uuid = ? AND change_id < ?";

QCoro::Task<AttendanceSummary> LocalDatabase::loadAttendanceSummary(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->transaction([eventUuid](SqlTransaction tx) -> QCoro::Task<std::optional<SqlRow>> {
        co_await tx.defer(cacheTables());
        const auto state = co_await tx.queryFirst(
            "SELECT (SELECT watermark FROM temp.attendance_cache WHERE event_uuid = ?) AS watermark, "
            "(SELECT watermark FROM main.attendance_snapshot WHERE event_uuid = ?) AS stored, "
            "(SELECT COALESCE(MAX(change_id), 0) FROM attendance_changes) AS latest",
            {eventUuid, eventUuid});
        const int64_t latest = state->at("latest").get<int64_t>();
        std::optional<int64_t> watermark;
        if (state->at("watermark").is_number_integer()) {
            watermark = state->at("watermark").get<int64_t>();
        } else if (state->at("stored").is_number_integer()) {
            watermark = state->at("stored").get<int64_t>();
            co_await tx.defer(restoreKept(eventUuid));
        }
        // A feed that went back (its table was emptied) is no base to count on.
        if (!watermark || *watermark > latest) {
            co_await tx.defer(recount(eventUuid, latest));
        } else if (*watermark < latest) {
            const int64_t since = *watermark;
            const auto listChanged = co_await tx.queryFirst(
                "SELECT 1 FROM attendance_changes WHERE subject = ? AND change_id > ?",
                {manifestSubject(eventUuid), since});
            co_await tx.defer(listChanged ? recount(eventUuid, latest) : catchUp(eventUuid, since, latest));
        }
        auto counts = co_await tx.queryFirst(
            "SELECT c.total, c.checked, c.remaining, c.provisional, c.awaiting, c.attention, "
            "(SELECT server_checked_in_count FROM manifest_meta WHERE event_uuid = ?) AS confirmed, "
            "(SELECT server_updated_at FROM manifest_meta WHERE event_uuid = ?) AS updated, "
            "EXISTS (SELECT 1" + std::string(kCountedChanges) + ") AS prunable, ? AS latest "
            "FROM attendance_cache c WHERE c.event_uuid = ?",
            {eventUuid, eventUuid, eventUuid, latest, latest, eventUuid});
        co_return counts;
    });
    // What is counted now leaves the feed, but for its newest row, which marks
    // how far the feed has gone. The counters the file kept from before would
    // then miss it: they go too, so that a count after a crash counts
    // everything. A count only reads the file: on a full or failing disk it
    // still counts, and the feed waits for the next one.
    if (row && row->at("prunable").is_number_integer() && row->at("prunable").get<int64_t>() != 0) {
        const int64_t latest = row->at("latest").get<int64_t>();
        try {
            co_await db->batch({{"DELETE FROM main.attendance_snapshot WHERE event_uuid = ?", {eventUuid}},
                                {"DELETE" + std::string(kCountedChanges), {eventUuid, latest}}});
        } catch (const DatabaseError &) {
        }
    }
    const auto integer = [&](const char *column) {
        return row && row->at(column).is_number_integer() ? row->at(column).get<int64_t>() : int64_t(0);
    };
    AttendanceSummary::Fields f;
    f.total = integer("total");
    f.checked = integer("checked");
    f.remaining = integer("remaining");
    f.provisional = integer("provisional");
    f.awaiting = integer("awaiting");
    f.attention = integer("attention");
    if (row && row->at("confirmed").is_number_integer())
        f.confirmed = row->at("confirmed").get<int64_t>();
    if (row && row->at("updated").is_string())
        f.updated = Timestamp::tryParse(row->at("updated").get<std::string>());
    co_return AttendanceSummary(std::move(f));
}

QCoro::Task<SqlRows> LocalDatabase::loadScansNeedingAttention(std::string eventUuid, int64_t limit)
{
    const auto db = co_await _scopeDatabase();
    co_return co_await db->query(
        "SELECT s.*, g.state AS capture_state FROM scan_events s LEFT JOIN guest_captures g ON "
        "g.client_scan_id = s.client_scan_id WHERE s.event_uuid = ? AND " KR_NEEDS_ATTENTION
        " ORDER BY s.captured_at DESC, s.client_scan_id LIMIT ?",
        {std::move(eventUuid), limit});
}

QCoro::Task<void> LocalDatabase::_saveAttendanceSnapshot(SqliteConnectionPtr db)
{
    co_await db->transaction([](SqlTransaction tx) -> QCoro::Task<void> {
        co_await tx.batch(cacheTables());
        co_await tx.batch(storeKept());
    });
}

SqlStatement LocalDatabase::_noteTicketListChanged(const std::string &eventUuid)
{
    return {"INSERT OR REPLACE INTO attendance_changes (subject, event_uuid, client_scan_id) VALUES (?, ?, NULL)",
            {manifestSubject(eventUuid), eventUuid}};
}

SqlStatement LocalDatabase::_noteTicketsChanged(const std::string &eventUuid, const std::string &where,
                                                SqlParams values)
{
    // Each selection binds the event id, then the condition's values.
    SqlParams params;
    const auto selection = [&](const char *kind, const std::string &value, const std::string &extra) {
        params.emplace_back(ticketSubjectPrefix(kind, eventUuid));
        params.emplace_back(eventUuid);
        params.insert(params.end(), values.begin(), values.end());
        return "SELECT ? || " + value + " AS subject FROM manifest_tickets WHERE event_uuid = ? AND (" + where + ")" +
               extra;
    };
    std::string sql = "INSERT OR REPLACE INTO attendance_changes (subject, event_uuid, client_scan_id) SELECT subject, "
                      "?, NULL FROM (";
    params.emplace_back(eventUuid);
    sql += selection(kTicketKeySubject, std::string("(") + kTicketKey + ")", "");
    sql += " UNION ALL " + selection(kTicketHashSubject, "qr_payload_hash", "");
    sql += " UNION ALL " + selection(kTicketIssuedSubject, "issued_ticket_uuid",
                                     " AND NULLIF(issued_ticket_uuid, '') IS NOT NULL");
    sql += ")";
    return {std::move(sql), std::move(params)};
}

} // namespace kr

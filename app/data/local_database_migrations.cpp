// Upgrades of files written by earlier versions. Every step checks what the
// file already has (tables, columns) so it can run on a partly upgraded file;
// all of it runs inside the file-open transaction, so a file is upgraded
// completely or not at all.

#include "data/local_database.h"
#include "data/local_database_sql.h"

#include <QString>

#include <map>
#include <utility>

namespace kr {

namespace {

// Both strings are pasted into ALTER TABLE as they stand, so they must be valid SQL. SQLite
// refuses to add a NOT NULL column to a table with rows unless it has a non-null default, which is
// why the NOT NULL definitions in these steps carry one.
struct ColumnDefinition {
    const char *name;
    const char *definition;
};

// Goes through _addColumnIfMissing for each column, so a table the file doesn't have is skipped
// silently, unlike in addMissingColumnsUnchecked. The arguments are taken by value because the
// coroutine still needs them after it suspends.
QCoro::Task<void> addColumns(SqlTransaction db, std::string table, std::vector<ColumnDefinition> columns)
{
    for (const auto &column : columns)
        co_await LocalDatabase::_addColumnIfMissing(db, table, column.name, column.definition);
}

// Adds the missing columns after one look at the table, without checking that
// the table exists (a missing table fails the upgrade).
QCoro::Task<void> addMissingColumnsUnchecked(SqlTransaction db, std::string table,
                                             std::vector<ColumnDefinition> columns)
{
    // Read once and not refreshed in the loop, so a list must not name the same column twice: the
    // second ALTER TABLE would fail on a duplicate column.
    const auto existing = co_await LocalDatabase::_columnNames(db, table);
    for (const auto &column : columns) {
        if (!existing.contains(column.name))
            co_await db.execute("ALTER TABLE " + table + " ADD COLUMN " + column.name + " " + column.definition);
    }
}

// Puts the separator between items only: {"a", "b"} with ", " gives "a, b", one item comes back
// unchanged and an empty list gives "".
std::string joined(const std::vector<std::string> &items, const std::string &separator)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : separator) + items[i];
    return text;
}

// COALESCE needs two arguments; a single candidate stands on its own.
std::string coalesceOf(const std::vector<std::string> &items)
{
    // The list must not be empty, or the result is "COALESCE()", which SQLite rejects. The callers
    // make sure of that: they either return early on an empty list or start from one with a fixed
    // first entry.
    return items.size() == 1 ? items.front() : "COALESCE(" + joined(items, ", ") + ")";
}

// A column the row doesn't have counts as null, so the back-fill treats both cases alike.
bool isNull(const Json &row, const char *column)
{
    const auto found = row.find(column);
    return found == row.end() || found->is_null();
}

// The fallback also stands in for null and for values that aren't text, such as a number; nothing
// is converted.
std::string textOr(const Json &row, const char *column, std::string fallback)
{
    const auto found = row.find(column);
    return found != row.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// What a backend verdict of the old form {"client_scan_id", "status"} settles:
// whether it is final, and the scan status it names (when it names one).
struct LegacyVerdict {
    // False also covers a status that isn't recognised. The back-fill then sends the scan to be
    // uploaded again.
    bool durable = false;
    // Empty for a final verdict that names no scan status, such as "observed"; the scan then keeps
    // the status it has.
    std::optional<std::string> scanStatus;
};

// Compares statuses without regard to case, underscores or outer blanks, so " ALREADY_CHECKED_IN"
// becomes the key "alreadycheckedin" and yields "alreadyCheckedIn". An empty scan id still yields
// the status, but the verdict isn't final.
LegacyVerdict readLegacyVerdict(const std::string &clientScanId, const std::string &status)
{
    std::string key;
    for (QChar c : QString::fromStdString(status).trimmed()) {
        // A character outside Latin-1 turns into a zero byte here, so such a text matches no key
        // and ends up as unknown.
        if (c != QLatin1Char('_'))
            key += c.toLower().toLatin1();
    }
    // Keys must be written in the reduced form, lower case without underscores, or they can never
    // match. The values are the spellings written to the status column; "rejected" has none of its
    // own and becomes "syncConflict".
    static const std::map<std::string, std::optional<std::string>> known = {
        {"accepted", "accepted"},
        {"alreadycheckedin", "alreadyCheckedIn"},
        {"duplicateofflinescan", "duplicateOfflineScan"},
        {"wrongevent", "wrongEvent"},
        {"invalidticket", "invalidTicket"},
        {"unknownticket", "unknownTicket"},
        {"unsupportedversion", "unsupportedVersion"},
        {"syncconflict", "syncConflict"},
        {"rejected", "syncConflict"},
        {"observed", std::nullopt},
        {"awaitingguestconfirmation", std::nullopt},
    };
    const auto found = known.find(key);
    // An unknown or empty status gives the default verdict: not final, no status named.
    if (found == known.end())
        return {};
    // An old-form verdict awaiting guest confirmation reads as "rejected",
    // which contradicts its status: never final.
    const bool durable = !clientScanId.empty() && key != "awaitingguestconfirmation";
    return {durable, found->second};
}

} // namespace

// ---- Helpers -------------------------------------------------------------

QCoro::Task<bool> LocalDatabase::_hasTable(SqlTransaction db, std::string table)
{
    // Only real tables count; an index or view of that name doesn't.
    const auto row =
        co_await db.queryFirst("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1", {table});
    co_return row.has_value();
}

QCoro::Task<std::set<std::string>> LocalDatabase::_columnNames(SqlTransaction db, std::string table)
{
    std::set<std::string> names;
    for (const auto &row : co_await db.query("SELECT name FROM pragma_table_info(?)", {table}))
        names.insert(row.at("name").get<std::string>());
    co_return names;
}

// Does nothing when the table is missing or already has the column, which makes it repeatable on a
// partly upgraded file. Table, column and definition go into the statement as text, since SQLite
// can't bind identifiers, so callers must pass fixed names and never stored data.
QCoro::Task<void> LocalDatabase::_addColumnIfMissing(SqlTransaction db, std::string table, std::string column,
                                                     std::string definition)
{
    if (!co_await _hasTable(db, table))
        co_return;
    if ((co_await _columnNames(db, table)).contains(column))
        co_return;
    co_await db.execute("ALTER TABLE " + table + " ADD COLUMN " + column + " " + definition);
}

// Builds the SQL that derives an admission id from a row's own columns, the guest ticket id before
// the issued one. NULLIF turns '' into NULL so that COALESCE moves on: guest '' and issued 'T9'
// give 'T9'. The column names are unqualified, so the text only fits a statement on the table
// whose columns were passed in.
std::optional<std::string> LocalDatabase::_admissionFallbackExpression(const std::set<std::string> &columns)
{
    std::vector<std::string> entries;
    if (columns.contains("guest_ticket_uuid"))
        entries.push_back("NULLIF(guest_ticket_uuid, '')");
    if (columns.contains("issued_ticket_uuid"))
        entries.push_back("NULLIF(issued_ticket_uuid, '')");
    // Neither column exists, so there is nothing to derive from; the callers skip their UPDATE.
    if (entries.empty())
        return std::nullopt;
    return coalesceOf(entries);
}

// ---- Routines ------------------------------------------------------------

QCoro::Task<void> LocalDatabase::_upgradeSchema(SqlTransaction db, int oldVersion, int /*newVersion*/)
{
    // Each step is tested against the version the file started with, so a file at 8 runs the steps
    // for 9 to 14 in this order. The order matters, because later steps read columns that earlier
    // ones add. A new step belongs at the end with the next number.
    const int v = oldVersion;
    if (v < 2) {
        // Files this old must already have both tables; if either is missing, the upgrade fails
        // and the file stays as it was.
        co_await addMissingColumnsUnchecked(db, "scan_events",
                                            {{"device_name", "TEXT"},
                                             {"scanner_user_id", "TEXT"},
                                             {"scanner_name", "TEXT"},
                                             {"message", "TEXT"},
                                             {"master_seq", "INTEGER"}});
        co_await addMissingColumnsUnchecked(db, "scanner_sessions", {{"session_secret", "TEXT"}});
        co_await db.execute(store_sql::createIndex("scan_events_session_seq_idx", true));
    }
    if (v < 3) {
        co_await _rebuildManifestTickets(db);
        co_await addMissingColumnsUnchecked(db, "manifest_meta", {{"ticket_protocol", "TEXT NOT NULL DEFAULT 'LEGACY'"}});
        co_await db.execute(store_sql::createIndex("scan_events_payload_status_idx", true));
    }
    if (v < 4)
        co_await addMissingColumnsUnchecked(db, "event_raruda", {{"visibility", "TEXT NOT NULL DEFAULT 'PUBLIC'"}});
    if (v < 5) {
        // From here on the steps look for their tables first, so a file without them passes
        // through.
        if (co_await _hasTable(db, "auth_sessions"))
            co_await addMissingColumnsUnchecked(
                db, "auth_sessions",
                {{"roles_json", "TEXT NOT NULL DEFAULT '[]'"}, {"is_admin", "INTEGER NOT NULL DEFAULT 0"}});
        if (co_await _hasTable(db, "event_raruda"))
            co_await addMissingColumnsUnchecked(db, "event_raruda",
                                                {{"ends_at", "TEXT"},
                                                 {"lifecycle", "TEXT NOT NULL DEFAULT 'upcoming'"},
                                                 {"effective_role", "TEXT NOT NULL DEFAULT 'admin'"}});
    }
    if (v < 6) {
        if (co_await _hasTable(db, "event_raruda")) {
            co_await addMissingColumnsUnchecked(db, "event_raruda",
                                                {{"cached_manifest_hash", "TEXT"}, {"last_server_refresh_at", "TEXT"}});
            // Copies each event's manifest hash from manifest_meta. The EXISTS condition leaves
            // events without a manifest row alone; without it the subquery would set their hash to
            // NULL.
            if (co_await _hasTable(db, "manifest_meta"))
                co_await db.execute(
                    "UPDATE event_raruda SET cached_manifest_hash = (SELECT manifest_meta.manifest_hash FROM "
                    "manifest_meta WHERE manifest_meta.event_uuid = event_raruda.event_uuid) WHERE EXISTS (SELECT 1 "
                    "FROM manifest_meta WHERE manifest_meta.event_uuid = event_raruda.event_uuid)");
        }
        if (co_await _hasTable(db, "scanner_sessions"))
            co_await addMissingColumnsUnchecked(
                db, "scanner_sessions",
                {{"pairing_protocol_version", "INTEGER NOT NULL DEFAULT 1"}, {"master_device_id", "TEXT"}});
    }
    // Files older than 7 lose their event data here rather than having it converted. The steps
    // below then find no scan_events or session_roster and mostly pass over the file, while tables
    // not in the drop list, such as local_devices and auth_sessions, keep their rows.
    if (v < 7)
        co_await _dropLegacyEventTables(db);
    if (v < 8) {
        co_await _addColumnIfMissing(db, "local_devices", "last_participant_label", "TEXT");
        co_await _addColumnIfMissing(db, "local_devices", "participant_label_updated_at", "TEXT");
        // The check is needed here because _migrateUploadBookkeeping creates the sync tables
        // whether or not scan_events exists.
        if (co_await _hasTable(db, "scan_events"))
            co_await _migrateUploadBookkeeping(db);
    }
    // _migrateCommitModel reads and indexes scan_events without checking for it, so the check has
    // to be made here.
    if (v < 9 && co_await _hasTable(db, "scan_events"))
        co_await _migrateCommitModel(db);
    if (v < 10 && co_await _hasTable(db, "session_roster"))
        co_await _migrateTrustedCertificates(db);
    if (v < 11)
        co_await _migrateAdmissionIds(db);
    if (v < 12)
        co_await _migrateReceiptChanges(db);
    if (v < 13)
        co_await _migrateGuestCapture(db);
    if (v < 14) {
        co_await _migrateAdmissionTimeContract(db);
        co_await db.execute(store_sql::createTable("anonymous_peer_resumes", true));
    }
}

QCoro::Task<void> LocalDatabase::_upgradeScopedSchema(SqlTransaction db, int oldVersion, int /*newVersion*/)
{
    // This kind of file counts its versions separately from _upgradeSchema, though both share
    // steps: _migrateCommitModel leads to version 4 here and to 9 there. A change to a shared step
    // therefore affects both kinds of file.
    const int v = oldVersion;
    if (v < 2)
        co_await _migrateUploadBookkeeping(db);
    if (v < 3)
        co_await _addColumnIfMissing(db, "scan_events", "feedback_dismissed_at", "TEXT");
    // Unlike in _upgradeSchema there is no check for scan_events: a file without it fails the
    // upgrade.
    if (v < 4)
        co_await _migrateCommitModel(db);
    if (v < 5 && co_await _hasTable(db, "session_roster"))
        co_await _migrateTrustedCertificates(db);
    if (v < 6)
        co_await _migrateAdmissionIds(db);
    if (v < 7)
        co_await _migrateReceiptChanges(db);
    if (v < 8)
        co_await _migrateGuestCapture(db);
    if (v < 9)
        co_await _migrateAdmissionTimeContract(db);
    if (v < 10)
        co_await _migrateAttendanceFeed(db);
    if (v < 11)
        co_await _migrateShiftIndexes(db);
    // A file older than 4 has already been through this step inside _migrateCommitModel, so it
    // runs twice in one upgrade and must stay repeatable.
    if (v < 12 && co_await _hasTable(db, "session_commit_log"))
        co_await _migrateCompactCommits(db);
    if (v < 13)
        co_await _migrateReadOrder(db);
    // Has to follow _migrateCompactCommits, which adds the certificate_id column to the log that
    // the runs are counted from.
    if (v < 14 && co_await _hasTable(db, "session_commit_log"))
        co_await _migrateCommitRuns(db);
    if (v < 15)
        co_await _migrateAttendanceSnapshot(db);
}

// ---- Main-file steps -----------------------------------------------------

QCoro::Task<void> LocalDatabase::_rebuildManifestTickets(SqlTransaction db)
{
    // Builds the new table beside the old one, copies the rows, then swaps the names. Only the
    // seven listed columns are carried over, and OR IGNORE drops a row that breaks a constraint of
    // the new table, such as a duplicate key, instead of failing the upgrade.
    co_await db.execute(store_sql::createTable("manifest_tickets_v3", false));
    co_await db.execute(
        "INSERT OR IGNORE INTO manifest_tickets_v3 (event_uuid, guest_ticket_uuid, qr_payload_hash, ticket_name, "
        "ticket_holder_name, quantity, initial_check_in_time) SELECT event_uuid, guest_ticket_uuid, qr_payload_hash, "
        "ticket_name, ticket_holder_name, quantity, initial_check_in_time FROM manifest_tickets");
    co_await db.execute("DROP TABLE manifest_tickets");
    co_await db.execute("ALTER TABLE manifest_tickets_v3 RENAME TO manifest_tickets");
    // Indexes disappear with the dropped table, so this one is made again, after the rename has
    // given the table its final name.
    co_await db.execute(store_sql::createIndex("manifest_tickets_guest_ticket_uuid_idx", true));
}

QCoro::Task<void> LocalDatabase::_dropLegacyEventTables(SqlTransaction db)
{
    // IF EXISTS matters because older files may hold only some of these tables.
    for (const char *table :
         {"receipt_changes", "replication_ack", "sync_batch_scans", "sync_batches", "session_roster", "scan_events",
          "scanner_sessions", "manifest_tickets", "manifest_guests", "manifest_meta", "event_raruda"})
        co_await db.execute(std::string("DROP TABLE IF EXISTS ") + table);
}

// ---- Shared steps --------------------------------------------------------

QCoro::Task<void> LocalDatabase::_migrateUploadBookkeeping(SqlTransaction db)
{
    co_await _addColumnIfMissing(db, "scanner_sessions", "local_participant_label", "TEXT");
    co_await _addColumnIfMissing(db, "session_roster", "participant_label", "TEXT");
    co_await _addColumnIfMissing(db, "session_roster", "authenticated_scanner_user_id", "TEXT");
    co_await addColumns(db, "scan_events",
                        {{"participant_label", "TEXT"},
                         {"uploaded_at", "TEXT"},
                         {"server_status", "TEXT"},
                         {"last_upload_attempt_at", "TEXT"},
                         {"upload_attempt_count", "INTEGER NOT NULL DEFAULT 0"}});
    // An existing table is extended, and its old batches get '' for the device and creation time,
    // since those columns may not be null. Without the table, it is created in full and needs no
    // additions.
    if (co_await _hasTable(db, "sync_batches")) {
        co_await addColumns(db, "sync_batches",
                            {{"created_by_device_id", "TEXT NOT NULL DEFAULT ''"},
                             {"payload_file_path", "TEXT"},
                             {"created_at", "TEXT NOT NULL DEFAULT ''"},
                             {"acknowledged_at", "TEXT"},
                             {"last_error_class", "TEXT"}});
    } else {
        co_await db.execute(store_sql::createTable("sync_batches", false));
    }
    co_await db.execute(store_sql::createTable("sync_batch_scans", true));
    co_await db.execute(store_sql::createIndex("sync_batch_scans_scan_idx", true));
    co_await db.execute(store_sql::createIndex("sync_batches_session_status_idx", true));
}

QCoro::Task<void> LocalDatabase::_migrateCommitModel(SqlTransaction db)
{
    // Works in three stages that can't be swapped: add the columns, create the commit tables and
    // indexes, then rewrite each stored scan. The rewrite fills the columns added in the first
    // stage.
    co_await _addColumnIfMissing(db, "scanner_sessions", "host_certificate_fingerprint", "TEXT");
    co_await _addColumnIfMissing(db, "session_roster", "certificate_fingerprint", "TEXT");
    // The defaults have a meaning for the back-fill below: origin_sequence 0 stands for "not
    // numbered yet", and 'provisional' stays on scans that were never committed.
    co_await addColumns(db, "scan_events",
                        {{"issued_ticket_uuid", "TEXT"},
                         {"local_verdict", "TEXT"},
                         {"decision_status", "TEXT"},
                         {"server_receipt_json", "TEXT"},
                         {"record_kind", "TEXT"},
                         {"authority", "TEXT NOT NULL DEFAULT 'provisional'"},
                         {"origin_sequence", "INTEGER NOT NULL DEFAULT 0"},
                         {"commit_device_id", "TEXT"},
                         {"commit_leader_term", "INTEGER"},
                         {"commit_sequence", "INTEGER"}});
    co_await addColumns(db, "manifest_tickets", {{"masked_email", "TEXT"}, {"masked_phone", "TEXT"}});
    co_await addColumns(db, "manifest_meta",
                        {{"cursor", "TEXT"},
                         {"server_updated_at", "TEXT"},
                         {"trusted_relay_public_key", "TEXT"},
                         {"server_checked_in_count", "INTEGER"},
                         {"revision", "INTEGER"}});
    // Tickets may be absent even when scans are present, and an index on a missing table would
    // fail the upgrade.
    if (co_await _hasTable(db, "manifest_tickets"))
        co_await db.execute(store_sql::createIndex("manifest_issued_lookup_idx", true));
    co_await db.execute(store_sql::createIndex("scan_event_issued_lookup_idx", true));
    co_await db.execute(store_sql::createIndex("scan_event_delivery_idx", true));
    co_await db.execute(store_sql::createTable("session_commit_log", true));
    // Must come after session_commit_log has been created, because it adds columns without
    // checking for the table.
    co_await _migrateCompactCommits(db);

    // Back-fill the commit model on scans stored before it existed.
    const auto rows = co_await db.query("SELECT * FROM scan_events ORDER BY captured_at, client_scan_id");
    // The last origin number per session and device. Scans without a session share a key of their
    // own, separate from an empty session id. The query's order, by capture time and then scan id,
    // makes the numbering repeatable.
    std::map<std::pair<std::optional<std::string>, std::string>, int64_t> originCounters;
    std::map<std::optional<std::string>, int64_t> legacyCounters;
    // Each row is copied because it is changed in place and then written back whole.
    for (auto row : rows) {
        const std::optional<std::string> session =
            isNull(row, "session_uuid") ? std::nullopt : std::optional(textOr(row, "session_uuid", ""));
        const auto status = row.value("status", Json()); // as read, before the verdict may change it

        const auto &storedOrigin = row["origin_sequence"];
        const int64_t e = storedOrigin.is_number_integer() ? storedOrigin.get<int64_t>() : 0;
        auto &last = originCounters[{session, textOr(row, "device_id", "")}];
        // A stored number larger than the counter moves it forward; otherwise it goes up by one. A
        // stored number above 0 is always kept. Stored values 0, 0, 5, 0 for one device become 1,
        // 2, 5, 6; a following 3 stays 3 but still moves the counter to 7, so the next unnumbered
        // scan gets 8.
        last = e > last ? e : last + 1;
        row["origin_sequence"] = e > 0 ? e : last;

        // These fields take the status as it was stored, and only where they are still null.
        // local_verdict thus keeps the earlier verdict even when the server's verdict replaces
        // status and decision_status below.
        if (isNull(row, "local_verdict"))
            row["local_verdict"] = status;
        if (isNull(row, "decision_status"))
            row["decision_status"] = status;
        if (isNull(row, "record_kind"))
            row["record_kind"] = status == "accepted" ? "admissionCommand" : "observation";

        // A master_seq marks the scan as committed. Scans without one get no commit fields, and
        // their sync status isn't reconsidered.
        const bool committed = !isNull(row, "master_seq");
        const bool synced = row.value("sync_status", Json()) == "synced";
        // Older commits have no device, term or sequence, so they get the device "legacy", term 0
        // and a count from 1 within each session, in capture order. Rows that already name a
        // commit device keep their position.
        if (committed && isNull(row, "commit_device_id")) {
            row["commit_device_id"] = "legacy";
            row["commit_leader_term"] = 0;
            row["commit_sequence"] = ++legacyCounters[session];
            row["authority"] = synced ? "serverReceipt" : "hostCommit";
        }
        // Checks whether the stored server status really settles the scan. "already_checked_in"
        // makes the receipt authoritative and replaces the status, "observed" does so without
        // touching the status, and an empty or unknown one goes to the else branch.
        if (synced && committed) {
            const auto verdict =
                readLegacyVerdict(textOr(row, "client_scan_id", ""), textOr(row, "server_status", ""));
            if (verdict.durable) {
                row["authority"] = "serverReceipt";
                if (verdict.scanStatus) {
                    row["status"] = *verdict.scanStatus;
                    row["decision_status"] = *verdict.scanStatus;
                }
            } else {
                // Not settled after all: upload it again.
                row["sync_status"] = "failed";
                // Also takes back the "serverReceipt" that the block above may just have set on
                // the strength of sync_status alone.
                row["authority"] = "hostCommit";
            }
        }

        // Receives the row as changed so far, so it has to stay below every assignment to the row.
        co_await _recordCommitment(db, row);

        std::vector<std::string> assignments;
        SqlParams params;
        // Names and values are collected in the same pass so that each placeholder meets its own
        // value; the scan id for the WHERE clause must be added last. Every column is written
        // back, changed or not.
        for (auto it = row.begin(); it != row.end(); ++it) {
            assignments.push_back(sqlIdentifier(it.key()) + " = ?");
            params.push_back(sqlValueFromJson(it.value()));
        }
        params.push_back(sqlValueFromJson(row.at("client_scan_id")));
        co_await db.execute("UPDATE scan_events SET " + joined(assignments, ", ") + " WHERE client_scan_id = ?",
                            std::move(params));
    }
}

QCoro::Task<void> LocalDatabase::_migrateTrustedCertificates(SqlTransaction db)
{
    co_await db.execute(store_sql::createTable("trusted_session_devices", true));
    const auto roster = co_await _columnNames(db, "session_roster");
    // Without both columns nothing can be copied from the roster, but the tables are still
    // created.
    if (roster.contains("certificate_fingerprint") && roster.contains("current_ip")) {
        // Only fingerprints of exactly 64 lower-case hex digits are taken: the GLOB pattern
        // matches any text with some other character in it. A null fingerprint fails the length
        // test too. On a conflict the roster's entry replaces the stored one.
        co_await db.execute(
            "INSERT OR REPLACE INTO trusted_session_devices (session_uuid, device_id, certificate_fingerprint, "
            "current_ip) SELECT session_uuid, device_id, certificate_fingerprint, current_ip FROM session_roster "
            "WHERE length(certificate_fingerprint) = 64 AND certificate_fingerprint NOT GLOB '*[^0-9a-f]*'");
    }
    co_await db.execute(store_sql::createTable("trusted_session_commit_certificates", true));
    // Copies from the table just filled, so it must run second. Here a conflicting entry that
    // already exists is kept, not replaced.
    co_await db.execute(
        "INSERT OR IGNORE INTO trusted_session_commit_certificates (session_uuid, device_id, certificate_fingerprint) "
        "SELECT session_uuid, device_id, certificate_fingerprint FROM trusted_session_devices");
}

// Gives tickets and scans an admission id where it is null or ''; ids already present are never
// changed. Tickets go first because scans take their id from the matching ticket, and only then
// from their own columns.
QCoro::Task<void> LocalDatabase::_migrateAdmissionIds(SqlTransaction db)
{
    const bool t = co_await _hasTable(db, "manifest_tickets");
    const bool s = co_await _hasTable(db, "scan_events");
    if (!t && !s)
        co_return;
    if (t) {
        co_await _addColumnIfMissing(db, "manifest_tickets", "admission_uuid", "TEXT");
        if (const auto fallback = _admissionFallbackExpression(co_await _columnNames(db, "manifest_tickets")))
            co_await db.execute("UPDATE manifest_tickets SET admission_uuid = " + *fallback +
                                " WHERE admission_uuid IS NULL OR admission_uuid = ''");
        co_await db.execute(store_sql::createIndex("manifest_admission_lookup_idx", true));
    }
    if (!s)
        co_return;
    co_await _addColumnIfMissing(db, "scan_events", "admission_uuid", "TEXT");
    // Read from the file because the columns differ with its age; the SQL below names only columns
    // that exist.
    const auto scanColumns = co_await _columnNames(db, "scan_events");
    if (t) {
        const auto ticketColumns = co_await _columnNames(db, "manifest_tickets");
        const auto both = [&](const char *column) {
            return scanColumns.contains(column) && ticketColumns.contains(column);
        };
        // The order of these conditions is their priority, from the payload hash to the guest
        // ticket id, because the lookups built from them are tried in turn.
        std::vector<std::string> conditions;
        if (scanColumns.contains("payload_hash") && ticketColumns.contains("qr_payload_hash"))
            conditions.push_back("manifest_tickets.qr_payload_hash = scan_events.payload_hash");
        if (both("issued_ticket_uuid"))
            conditions.push_back("manifest_tickets.issued_ticket_uuid = scan_events.issued_ticket_uuid");
        // An empty guest id is ruled out, or a scan without one would match any ticket whose id is
        // also empty.
        if (both("guest_ticket_uuid"))
            conditions.push_back(
                "(scan_events.guest_ticket_uuid != '' AND manifest_tickets.guest_ticket_uuid = scan_events.guest_ticket_uuid)");
        if (!conditions.empty()) {
            std::vector<std::string> values = {"NULLIF(manifest_tickets.admission_uuid, '')"};
            if (ticketColumns.contains("guest_ticket_uuid"))
                values.push_back("NULLIF(manifest_tickets.guest_ticket_uuid, '')");
            if (ticketColumns.contains("issued_ticket_uuid"))
                values.push_back("NULLIF(manifest_tickets.issued_ticket_uuid, '')");
            const std::string sameEvent = "FROM manifest_tickets WHERE manifest_tickets.event_uuid = scan_events.event_uuid";
            // One subquery per condition rather than a single one with OR, where LIMIT 1 could
            // pick any match. If a scan matches ticket A by guest id and ticket B by payload hash,
            // it gets B's id. A lookup that finds no ticket, or one without ids, gives NULL and
            // the next is tried.
            std::vector<std::string> lookups;
            for (const auto &condition : conditions)
                lookups.push_back("(SELECT " + coalesceOf(values) + " " + sameEvent + " AND " + condition + " LIMIT 1)");
            // EXISTS limits the update to scans that have a ticket in the same event; the others
            // are left to the fallback below.
            co_await db.execute("UPDATE scan_events SET admission_uuid = " + coalesceOf(lookups) +
                                " WHERE (admission_uuid IS NULL OR admission_uuid = '') AND EXISTS (SELECT 1 " +
                                sameEvent + " AND (" + joined(conditions, " OR ") + "))");
        }
    }
    // Runs after the ticket lookup so that a ticket's id wins over one derived from the scan
    // itself.
    if (const auto fallback = _admissionFallbackExpression(scanColumns))
        co_await db.execute("UPDATE scan_events SET admission_uuid = " + *fallback +
                            " WHERE admission_uuid IS NULL OR admission_uuid = ''");
    co_await db.execute(store_sql::createIndex("scan_admission_lookup_idx", true));
}

QCoro::Task<void> LocalDatabase::_migrateReceiptChanges(SqlTransaction db)
{
    if (!co_await _hasTable(db, "scan_events"))
        co_return;
    co_await db.execute(store_sql::createTable("receipt_changes", true));
    co_await db.execute(store_sql::createIndex("receipt_changes_session_idx", true));
    co_await db.execute(store_sql::createIndex("receipt_changes_event_idx", true));
    // Enters the receipts already stored, in the order their scans were inserted. Scans without a
    // session are left out, and OR IGNORE passes over entries that conflict with existing ones.
    co_await db.execute(
        "INSERT OR IGNORE INTO receipt_changes (client_scan_id, session_uuid, event_uuid) SELECT client_scan_id, "
        "session_uuid, event_uuid FROM scan_events WHERE server_receipt_json IS NOT NULL AND session_uuid IS NOT NULL "
        "ORDER BY rowid");
    co_await db.execute(store_sql::createTrigger("scan_receipt_insert"));
    co_await db.execute(store_sql::createTrigger("scan_receipt_update"));
}

QCoro::Task<void> LocalDatabase::_migrateGuestCapture(SqlTransaction db)
{
    co_await addColumns(db, "manifest_meta",
                        {{"capture_policy_json", "TEXT"}, {"capture_encryption_key_json", "TEXT"}});
    co_await addColumns(db, "manifest_tickets",
                        {{"guest_uuid", "TEXT"}, {"note", "TEXT"}, {"note_revision", "INTEGER NOT NULL DEFAULT 0"}});
    co_await addColumns(db, "scan_events",
                        {{"note", "TEXT"},
                         {"capture_policy_json", "TEXT"},
                         {"capture_envelope_hash", "TEXT"},
                         {"guest_confirmation_json", "TEXT"}});
    // These tables are created even in a file without scans or manifests, where the column
    // additions above do nothing.
    co_await db.execute(store_sql::createTable("guest_captures", true));
    co_await db.execute(store_sql::createIndex("guest_captures_event_idx", true));
    co_await db.execute(store_sql::createTable("capture_operations", true));
}

QCoro::Task<void> LocalDatabase::_migrateAdmissionTimeContract(SqlTransaction db)
{
    if (!co_await _hasTable(db, "scan_events"))
        co_return;
    // Scans already stored read as version 0 with no check-in time.
    co_await addColumns(db, "scan_events",
                        {{"admission_time_contract_version", "INTEGER NOT NULL DEFAULT 0"},
                         {"admission_check_in_at", "TEXT"}});
    co_await _addColumnIfMissing(db, "manifest_meta", "admission_time_contract_version", "INTEGER NOT NULL DEFAULT 0");
}

QCoro::Task<void> LocalDatabase::_migrateAttendanceFeed(SqlTransaction db)
{
    if (!co_await _hasTable(db, "scan_events"))
        co_return;
    // Only sets up the feed: scans stored so far aren't entered in attendance_changes here. The
    // triggers are already in place when _migrateReadOrder later updates scan_events in the same
    // upgrade.
    co_await db.execute(store_sql::createIndex("scan_events_event_resolved_idx", true));
    co_await db.execute(store_sql::createTable("attendance_changes", true));
    co_await db.execute(store_sql::createIndex("attendance_changes_event_idx", true));
    for (const auto &trigger : store_sql::attendanceTriggerNames())
        co_await db.execute(store_sql::createTrigger(trigger));
}

QCoro::Task<void> LocalDatabase::_migrateShiftIndexes(SqlTransaction db)
{
    if (!co_await _hasTable(db, "scan_events"))
        co_return;
    // The names come from a shared list, but this step runs only for files below version 11. An
    // index added to the list later won't reach newer files through it.
    for (const auto &index : store_sql::shiftIndexNames())
        co_await db.execute(store_sql::createIndex(index, true));
}

// Commits kept compact (rows written earlier keep their whole payload and
// stay readable as they are).
QCoro::Task<void> LocalDatabase::_migrateCompactCommits(SqlTransaction db)
{
    co_await db.execute(store_sql::createTable("commit_certificates", true));
    // Existing rows get NULL in all four columns. SQLite demands that for certificate_id when
    // foreign keys are enforced, since an added column with REFERENCES must default to NULL. The
    // check for existing columns lets this step run twice.
    co_await addMissingColumnsUnchecked(db, "session_commit_log",
                                        {{"master_seq", "INTEGER"},
                                         {"signed_scan", "BLOB"},
                                         {"signature", "BLOB"},
                                         {"certificate_id", "INTEGER REFERENCES commit_certificates(id)"}});
}

// Rows written before take the instant of their resolved time, parsed as the
// station reads it (local texts in its zone), so the deck orders them as
// before.
QCoro::Task<void> LocalDatabase::_migrateReadOrder(SqlTransaction db)
{
    if (!co_await _hasTable(db, "scan_events"))
        co_return;
    co_await _addColumnIfMissing(db, "scan_events", "read_order", "INTEGER");
    SqlParams pairs;
    // Rows that already have a read order are left alone, so only the missing ones are computed.
    for (const auto &row :
         co_await db.query("SELECT client_scan_id, resolved_at FROM scan_events WHERE read_order IS NULL")) {
        const Json &text = row.at("resolved_at");
        const auto resolved = text.is_string() ? Timestamp::tryParse(text.get<std::string>()) : std::nullopt;
        // A missing or unreadable time leaves read_order null; it doesn't stop the upgrade.
        if (!resolved)
            continue;
        // Id and instant are added one after the other to a flat list, so its length stays even;
        // the UPDATE relies on that pairing.
        pairs.emplace_back(json::asString(row.at("client_scan_id")));
        pairs.emplace_back(resolved->microsSinceEpoch());
    }
    // 400 pairs make 800 parameters, which stays below SQLite's traditional limit of 999 per
    // statement. The chunk size must be a multiple of two so that no pair is split. With 1000
    // scans there are three statements, of 400, 400 and 200 pairs.
    constexpr size_t kPairsPerStatement = 400;
    for (auto &chunk : sqlChunks(std::move(pairs), 2 * kPairsPerStatement)) {
        std::string rows;
        for (size_t i = 0; i < chunk.size(); i += 2)
            rows += rows.empty() ? "(?, ?)" : ", (?, ?)";
        // SQLite names the columns of a VALUES list column1 and column2, here the scan id and its
        // instant.
        co_await db.execute("UPDATE scan_events SET read_order = v.column2 FROM (VALUES " + rows +
                                ") AS v WHERE scan_events.client_scan_id = v.column1",
                            std::move(chunk));
    }
    co_await db.execute(store_sql::createIndex("scan_events_event_read_idx", true));
}

// The log's runs, counted once from the rows stored so far; the triggers
// keep them from then on.
QCoro::Task<void> LocalDatabase::_migrateCommitRuns(SqlTransaction db)
{
    co_await db.execute(store_sql::createTable("commit_runs", true));
    for (const auto &index : store_sql::commitRunIndexNames())
        co_await db.execute(store_sql::createIndex(index, true));
    // Starts from an empty table, so that running the step again doesn't add the same runs twice.
    co_await db.execute("DELETE FROM commit_runs");
    co_await db.execute(
        "INSERT INTO commit_runs (session_uuid, commit_device_id, commit_leader_term, certificate_id, first, last) " +
        store_sql::commitRunsOfLog(""));
    // Unlike the index names above, these are complete statements and are run directly. They come
    // after the count; as both happen in one transaction, no commit can slip in between.
    for (const auto &trigger : store_sql::commitRunTriggers())
        co_await db.execute(trigger);
}

// Files written before start without kept counters: the first count after
// the upgrade counts everything, as before.
QCoro::Task<void> LocalDatabase::_migrateAttendanceSnapshot(SqlTransaction db)
{
    // Doesn't look for scan_events first, so the tables exist, empty, in every file that passes
    // this step.
    for (const char *table : {"attendance_snapshot", "attendance_snapshot_keys", "attendance_snapshot_scans"})
        co_await db.execute(store_sql::createTable(table, true));
}

} // namespace kr

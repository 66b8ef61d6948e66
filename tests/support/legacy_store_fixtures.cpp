/*
 * Builds SQLite store files as an earlier schema version laid them out, so that tests can open
 * them. Tables of columns and indexes record since which version each one exists, separately for
 * scope files and main files, and one rule decides from those two numbers what a given file holds.
 * The schema is turned into a list of SQL statements: tables first, then indexes, then triggers.
 * Writing a file puts the version number and the test's own rows after that list and runs
 * everything in order on one connection. A statement that fails ends the run with a DatabaseError
 * that quotes it.
 */
#include "support/legacy_store_fixtures.h"

#include "core/errors.h"
#include "data/local_database_sql.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <map>

namespace kr::test {

namespace {

// One column's life in both kinds of file. The definition is raw SQL and goes into CREATE TABLE
// unchanged, so a single-column primary key is written here, while a key over several columns
// comes from tableKeys(). A row says only when a column came, not when it went; the one departure
// known is that of the event tables from main files, which presentIn() handles.
struct Column {
    const char *table;
    const char *definition;
    int scopeSince; // scope-file version that has it; 0: never in scope files
    int mainSince;  // main-file version that has it; 0: never in main files
};

// Zero must be tested for explicitly: as a plain number it would satisfy "since <= version" for
// every version and put the column everywhere.
constexpr int kNever = 0;
// For main files this has the same result as kNever. Below 99 the column counts as not yet there,
// and from 99 on the version < 7 test in presentIn() turns it away. So scan_events.uploaded_at,
// with 2 and kDropped, is in scope files from version 2 and in no main file.
constexpr int kDropped = 99; // event tables left the main file with version 7

// Columns in the order a fresh file lists them.
const std::vector<Column> &history()
{
    // The order of rows matters twice: a table is created at the place of its first present row,
    // and its columns follow in row order. Rows of one table need not stand together. The
    // master_seq row of session_commit_log is far below the table's first six, yet it still lands
    // in the same CREATE TABLE, right after payload_json. Test content that inserts without naming
    // columns depends on this order.
    static const std::vector<Column> columns = {
        // Main-file tables.
        {"local_devices", "device_id TEXT PRIMARY KEY", kNever, 1},
        {"local_devices", "device_name TEXT NOT NULL", kNever, 1},
        {"local_devices", "platform TEXT NOT NULL", kNever, 1},
        {"local_devices", "app_version TEXT NOT NULL", kNever, 1},
        {"local_devices", "host_capable INTEGER NOT NULL", kNever, 1},
        {"local_devices", "created_at TEXT NOT NULL", kNever, 1},
        {"local_devices", "last_participant_label TEXT", kNever, 8},
        {"local_devices", "participant_label_updated_at TEXT", kNever, 8},
        {"auth_sessions", "scanner_user_id TEXT PRIMARY KEY", kNever, 1},
        {"auth_sessions", "display_name TEXT NOT NULL", kNever, 1},
        {"auth_sessions", "email TEXT NOT NULL", kNever, 1},
        {"auth_sessions", "whatsapp_phone TEXT", kNever, 1},
        {"auth_sessions", "expires_at TEXT NOT NULL", kNever, 1},
        {"auth_sessions", "roles_json TEXT NOT NULL DEFAULT '[]'", kNever, 5},
        {"auth_sessions", "is_admin INTEGER NOT NULL DEFAULT 0", kNever, 5},
        // Event tables: in scope files, and in main files before version 7.
        {"event_raruda", "event_uuid TEXT PRIMARY KEY", 1, 1},
        {"event_raruda", "name TEXT NOT NULL", 1, 1},
        {"event_raruda", "starts_at TEXT NOT NULL", 1, 1},
        {"event_raruda", "ends_at TEXT", 1, 5},
        {"event_raruda", "lifecycle TEXT NOT NULL DEFAULT 'upcoming'", 1, 5},
        {"event_raruda", "effective_role TEXT NOT NULL DEFAULT 'admin'", 1, 5},
        {"event_raruda", "venue_summary TEXT NOT NULL", 1, 1},
        {"event_raruda", "raruda_status TEXT NOT NULL", 1, 1},
        {"event_raruda", "visibility TEXT NOT NULL DEFAULT 'PUBLIC'", 1, 4},
        {"event_raruda", "offline_ready INTEGER NOT NULL DEFAULT 0", 1, 1},
        {"event_raruda", "manifest_hash TEXT", 1, 1},
        {"event_raruda", "cached_manifest_hash TEXT", 1, 6},
        {"event_raruda", "last_manifest_download_at TEXT", 1, 1},
        {"event_raruda", "last_server_refresh_at TEXT", 1, 6},
        {"scanner_sessions", "session_uuid TEXT PRIMARY KEY", 1, 1},
        {"scanner_sessions", "event_uuid TEXT NOT NULL", 1, 1},
        {"scanner_sessions", "manifest_hash TEXT NOT NULL", 1, 1},
        {"scanner_sessions", "role TEXT NOT NULL", 1, 1},
        {"scanner_sessions", "leader_term INTEGER NOT NULL", 1, 1},
        {"scanner_sessions", "local_ip TEXT", 1, 1},
        {"scanner_sessions", "local_port INTEGER", 1, 1},
        {"scanner_sessions", "join_token TEXT", 1, 1},
        {"scanner_sessions", "join_token_expires_at TEXT", 1, 1},
        {"scanner_sessions", "session_secret TEXT", 1, 2},
        {"scanner_sessions", "pairing_protocol_version INTEGER NOT NULL DEFAULT 2", 1, 6},
        {"scanner_sessions", "master_device_id TEXT", 1, 6},
        {"scanner_sessions", "local_participant_label TEXT", 2, kDropped},
        {"scanner_sessions", "started_at TEXT NOT NULL", 1, 1},
        {"scanner_sessions", "host_certificate_fingerprint TEXT", 4, kDropped},
        {"session_roster", "session_uuid TEXT NOT NULL", 1, 1},
        {"session_roster", "event_uuid TEXT NOT NULL", 1, 1},
        {"session_roster", "device_id TEXT NOT NULL", 1, 1},
        {"session_roster", "device_name TEXT NOT NULL", 1, 1},
        {"session_roster", "platform TEXT NOT NULL", 1, 1},
        {"session_roster", "host_capable INTEGER NOT NULL", 1, 1},
        {"session_roster", "current_ip TEXT", 1, 1},
        {"session_roster", "current_port INTEGER", 1, 1},
        {"session_roster", "role TEXT NOT NULL", 1, 1},
        {"session_roster", "leader_term INTEGER NOT NULL", 1, 1},
        {"session_roster", "last_seen_at TEXT NOT NULL", 1, 1},
        {"session_roster", "last_log_index INTEGER NOT NULL DEFAULT 0", 1, 1},
        {"session_roster", "battery_level REAL", 1, 1},
        {"session_roster", "is_charging INTEGER", 1, 1},
        {"session_roster", "participant_label TEXT", 2, kDropped},
        {"session_roster", "authenticated_scanner_user_id TEXT", 2, kDropped},
        {"session_roster", "certificate_fingerprint TEXT", 4, kDropped},
        {"trusted_session_devices", "session_uuid TEXT NOT NULL", 5, kDropped},
        {"trusted_session_devices", "device_id TEXT NOT NULL", 5, kDropped},
        {"trusted_session_devices", "certificate_fingerprint TEXT NOT NULL", 5, kDropped},
        {"trusted_session_devices", "current_ip TEXT", 5, kDropped},
        {"trusted_session_commit_certificates", "session_uuid TEXT NOT NULL", 5, kDropped},
        {"trusted_session_commit_certificates", "device_id TEXT NOT NULL", 5, kDropped},
        {"trusted_session_commit_certificates", "certificate_fingerprint TEXT NOT NULL", 5, kDropped},
        {"manifest_meta", "event_uuid TEXT PRIMARY KEY", 1, 1},
        {"manifest_meta", "event_name TEXT NOT NULL", 1, 1},
        {"manifest_meta", "manifest_hash TEXT NOT NULL", 1, 1},
        {"manifest_meta", "generated_at TEXT NOT NULL", 1, 1},
        {"manifest_meta", "stale_after_minutes INTEGER NOT NULL", 1, 1},
        {"manifest_meta", "ticket_count INTEGER NOT NULL", 1, 1},
        {"manifest_meta", "ticket_protocol TEXT NOT NULL DEFAULT 'LEGACY'", 1, 3},
        {"manifest_meta", "cursor TEXT", 4, kDropped},
        {"manifest_meta", "server_updated_at TEXT", 4, kDropped},
        {"manifest_meta", "trusted_relay_public_key TEXT", 4, kDropped},
        {"manifest_meta", "server_checked_in_count INTEGER", 4, kDropped},
        {"manifest_meta", "revision INTEGER", 4, kDropped},
        {"manifest_meta", "capture_policy_json TEXT", 8, kDropped},
        {"manifest_meta", "capture_encryption_key_json TEXT", 8, kDropped},
        {"manifest_meta", "admission_time_contract_version INTEGER NOT NULL DEFAULT 0", 9, kDropped},
        {"manifest_guests", "event_uuid TEXT NOT NULL", 1, 1},
        {"manifest_guests", "guest_uuid TEXT NOT NULL", 1, 1},
        {"manifest_guests", "display_name TEXT NOT NULL", 1, 1},
        {"manifest_tickets", "event_uuid TEXT NOT NULL", 1, 1},
        {"manifest_tickets", "guest_ticket_uuid TEXT NOT NULL", 1, 1},
        {"manifest_tickets", "qr_payload_hash TEXT NOT NULL", 1, 1},
        {"manifest_tickets", "ticket_name TEXT NOT NULL", 1, 1},
        {"manifest_tickets", "ticket_holder_name TEXT NOT NULL", 1, 1},
        {"manifest_tickets", "quantity INTEGER NOT NULL", 1, 1},
        {"manifest_tickets", "initial_check_in_time TEXT", 1, 1},
        {"manifest_tickets", "issued_ticket_uuid TEXT", 1, 3},
        {"manifest_tickets", "admission_uuid TEXT", 6, kDropped},
        {"manifest_tickets", "assigned INTEGER NOT NULL DEFAULT 1", 1, 3},
        {"manifest_tickets", "masked_email TEXT", 4, kDropped},
        {"manifest_tickets", "masked_phone TEXT", 4, kDropped},
        {"manifest_tickets", "guest_uuid TEXT", 8, kDropped},
        {"manifest_tickets", "note TEXT", 8, kDropped},
        {"manifest_tickets", "note_revision INTEGER NOT NULL DEFAULT 0", 8, kDropped},
        {"scan_events", "client_scan_id TEXT PRIMARY KEY", 1, 1},
        {"scan_events", "session_uuid TEXT", 1, 1},
        {"scan_events", "event_uuid TEXT", 1, 1},
        {"scan_events", "device_id TEXT NOT NULL", 1, 1},
        {"scan_events", "device_name TEXT", 1, 2},
        {"scan_events", "scanner_user_id TEXT", 1, 2},
        {"scan_events", "scanner_name TEXT", 1, 2},
        {"scan_events", "source TEXT NOT NULL", 1, 1},
        {"scan_events", "payload_hash TEXT NOT NULL", 1, 1},
        {"scan_events", "raw_payload TEXT", 1, 1},
        {"scan_events", "captured_at TEXT NOT NULL", 1, 1},
        {"scan_events", "resolved_at TEXT NOT NULL", 1, 1},
        {"scan_events", "status TEXT NOT NULL", 1, 1},
        {"scan_events", "guest_ticket_uuid TEXT", 1, 1},
        {"scan_events", "issued_ticket_uuid TEXT", 4, kDropped},
        {"scan_events", "admission_uuid TEXT", 6, kDropped},
        {"scan_events", "ticket_name TEXT", 1, 1},
        {"scan_events", "ticket_holder_name TEXT", 1, 1},
        {"scan_events", "quantity INTEGER", 1, 1},
        {"scan_events", "check_in_time TEXT", 1, 1},
        {"scan_events", "duplicate_of_scan_id TEXT", 1, 1},
        {"scan_events", "message TEXT", 1, 2},
        {"scan_events", "master_seq INTEGER", 1, 2},
        {"scan_events", "sync_status TEXT NOT NULL", 1, 1},
        {"scan_events", "participant_label TEXT", 2, kDropped},
        {"scan_events", "uploaded_at TEXT", 2, kDropped},
        {"scan_events", "server_status TEXT", 2, kDropped},
        {"scan_events", "last_upload_attempt_at TEXT", 2, kDropped},
        {"scan_events", "upload_attempt_count INTEGER NOT NULL DEFAULT 0", 2, kDropped},
        {"scan_events", "feedback_dismissed_at TEXT", 3, kDropped},
        {"scan_events", "local_verdict TEXT", 4, kDropped},
        {"scan_events", "decision_status TEXT", 4, kDropped},
        {"scan_events", "server_receipt_json TEXT", 4, kDropped},
        {"scan_events", "record_kind TEXT", 4, kDropped},
        {"scan_events", "authority TEXT NOT NULL DEFAULT 'provisional'", 4, kDropped},
        {"scan_events", "origin_sequence INTEGER NOT NULL DEFAULT 0", 4, kDropped},
        {"scan_events", "commit_device_id TEXT", 4, kDropped},
        {"scan_events", "commit_leader_term INTEGER", 4, kDropped},
        {"scan_events", "commit_sequence INTEGER", 4, kDropped},
        {"scan_events", "note TEXT", 8, kDropped},
        {"scan_events", "capture_policy_json TEXT", 8, kDropped},
        {"scan_events", "capture_envelope_hash TEXT", 8, kDropped},
        {"scan_events", "guest_confirmation_json TEXT", 8, kDropped},
        {"scan_events", "admission_time_contract_version INTEGER NOT NULL DEFAULT 0", 9, kDropped},
        {"scan_events", "admission_check_in_at TEXT", 9, kDropped},
        {"replication_ack", "session_uuid TEXT NOT NULL", 1, 1},
        {"replication_ack", "client_scan_id TEXT NOT NULL", 1, 1},
        {"replication_ack", "device_id TEXT NOT NULL", 1, 1},
        {"replication_ack", "acknowledged_at TEXT NOT NULL", 1, 1},
        {"sync_batches", "batch_uuid TEXT PRIMARY KEY", 1, 1},
        {"sync_batches", "event_uuid TEXT NOT NULL", 1, 1},
        {"sync_batches", "session_uuid TEXT NOT NULL", 1, 1},
        {"sync_batches", "created_by_device_id TEXT NOT NULL", 2, kDropped},
        {"sync_batches", "status TEXT NOT NULL", 1, 1},
        {"sync_batches", "payload_file_path TEXT", 2, kDropped},
        {"sync_batches", "created_at TEXT NOT NULL", 2, kDropped},
        {"sync_batches", "attempted_at TEXT", 1, 1},
        {"sync_batches", "acknowledged_at TEXT", 2, kDropped},
        {"sync_batches", "response_json TEXT", 1, 1},
        {"sync_batches", "last_error_class TEXT", 2, kDropped},
        {"sync_batch_scans", "batch_uuid TEXT NOT NULL", 2, kDropped},
        {"sync_batch_scans", "client_scan_id TEXT NOT NULL", 2, kDropped},
        {"session_commit_log", "session_uuid TEXT NOT NULL", 4, kDropped},
        {"session_commit_log", "commit_device_id TEXT NOT NULL", 4, kDropped},
        {"session_commit_log", "commit_leader_term INTEGER NOT NULL", 4, kDropped},
        {"session_commit_log", "commit_sequence INTEGER NOT NULL", 4, kDropped},
        {"session_commit_log", "client_scan_id TEXT NOT NULL", 4, kDropped},
        {"session_commit_log", "payload_json TEXT NOT NULL", 4, kDropped},
        {"receipt_changes", "change_id INTEGER PRIMARY KEY AUTOINCREMENT", 7, kNever},
        {"receipt_changes",
         "client_scan_id TEXT NOT NULL UNIQUE REFERENCES scan_events(client_scan_id) ON DELETE CASCADE", 7, kNever},
        {"receipt_changes", "session_uuid TEXT NOT NULL", 7, kNever},
        {"receipt_changes", "event_uuid TEXT", 7, kNever},
        {"guest_captures", "client_scan_id TEXT PRIMARY KEY", 8, 13},
        {"guest_captures", "event_uuid TEXT NOT NULL", 8, 13},
        {"guest_captures", "session_uuid TEXT NOT NULL", 8, 13},
        {"guest_captures", "envelope_hash TEXT NOT NULL", 8, 13},
        {"guest_captures", "record_json TEXT NOT NULL", 8, 13},
        {"guest_captures", "envelope_json TEXT NOT NULL", 8, 13},
        {"guest_captures", "state TEXT NOT NULL DEFAULT 'pending'", 8, 13},
        {"guest_captures", "resolution_json TEXT", 8, 13},
        {"guest_captures", "display_json TEXT", 8, 13},
        {"capture_operations", "operation_uuid TEXT PRIMARY KEY", 8, 13},
        {"capture_operations", "event_uuid TEXT NOT NULL", 8, 13},
        {"capture_operations", "session_uuid TEXT NOT NULL", 8, 13},
        {"capture_operations", "client_scan_id TEXT NOT NULL", 8, 13},
        {"capture_operations", "request_json TEXT NOT NULL", 8, 13},
        {"capture_operations", "result_json TEXT", 8, 13},
        {"capture_operations", "state TEXT NOT NULL DEFAULT 'pending'", 8, 13},
        {"attendance_changes", "change_id INTEGER PRIMARY KEY AUTOINCREMENT", 10, kNever},
        {"attendance_changes", "subject TEXT NOT NULL UNIQUE", 10, kNever},
        {"attendance_changes", "event_uuid TEXT", 10, kNever},
        {"attendance_changes", "client_scan_id TEXT", 10, kNever},
        {"session_commit_log", "master_seq INTEGER", 12, kNever},
        {"session_commit_log", "signed_scan BLOB", 12, kNever},
        {"session_commit_log", "signature BLOB", 12, kNever},
        {"session_commit_log", "certificate_id INTEGER REFERENCES commit_certificates(id)", 12, kNever},
        {"commit_certificates", "id INTEGER PRIMARY KEY", 12, kNever},
        {"commit_certificates", "certificate_fingerprint TEXT NOT NULL UNIQUE", 12, kNever},
        {"commit_certificates", "certificate_pem TEXT NOT NULL", 12, kNever},
        {"scan_events", "read_order INTEGER", 13, kNever},
    };
    return columns;
}

// Keys that span several columns, which SQLite takes only as a table constraint. A table missing
// here either has its key in a column definition or has none. The key applies to each version of a
// table, except for the early manifest_tickets of main files, which legacySchemaSql() treats
// apart.
const std::map<std::string, std::string> &tableKeys()
{
    // Each column named in a key has to be present from the first version of its table, or CREATE
    // TABLE fails for the versions in between.
    static const std::map<std::string, std::string> keys = {
        {"session_roster", "PRIMARY KEY (session_uuid, device_id)"},
        {"trusted_session_devices", "PRIMARY KEY (session_uuid, device_id)"},
        {"trusted_session_commit_certificates", "PRIMARY KEY (session_uuid, device_id, certificate_fingerprint)"},
        {"manifest_guests", "PRIMARY KEY (event_uuid, guest_uuid)"},
        {"manifest_tickets", "PRIMARY KEY (event_uuid, qr_payload_hash)"},
        {"replication_ack", "PRIMARY KEY (session_uuid, client_scan_id, device_id)"},
        {"sync_batch_scans", "PRIMARY KEY (batch_uuid, client_scan_id)"},
        {"session_commit_log", "PRIMARY KEY (session_uuid, commit_device_id, commit_leader_term, commit_sequence)"},
    };
    return keys;
}

// An index with the same pair of "since" versions as a column, judged by the same presentIn(). Its
// versions must not be earlier than those of the columns it names: scan_events_session_seq_idx
// starts at 2 in main files because master_seq does, and at 1 SQLite would refuse it for the
// unknown column.
struct Index {
    const char *name;
    // Everything after ON: the table, its columns and, for a partial index, the WHERE clause. It
    // is a std::string rather than a const char pointer because one entry is joined together at
    // run time.
    std::string on;
    int scopeSince;
    int mainSince;
};

const std::vector<Index> &indexHistory()
{
    // The entry for scan_events_owed_idx takes its condition from store_sql::kOwedCandidate
    // instead of keeping its own text. A change to that constant therefore also changes the
    // fixtures of scope versions from 11 on.
    static const std::vector<Index> indexes = {
        {"manifest_tickets_guest_ticket_uuid_idx", "manifest_tickets(guest_ticket_uuid)", 1, 3},
        {"scan_events_guest_ticket_status_idx", "scan_events(guest_ticket_uuid, status)", 1, 1},
        {"scan_events_payload_status_idx", "scan_events(payload_hash, status)", 1, 3},
        {"scan_events_device_payload_idx", "scan_events(device_id, payload_hash)", 1, 1},
        {"scan_events_session_seq_idx", "scan_events(session_uuid, master_seq)", 1, 2},
        {"session_roster_session_device_idx", "session_roster(session_uuid, device_id)", 1, 1},
        {"sync_batch_scans_scan_idx", "sync_batch_scans(client_scan_id, batch_uuid)", 2, kDropped},
        {"sync_batches_session_status_idx", "sync_batches(event_uuid, session_uuid, status)", 2, kDropped},
        {"manifest_issued_lookup_idx", "manifest_tickets(event_uuid, issued_ticket_uuid)", 4, kDropped},
        {"scan_event_issued_lookup_idx", "scan_events(event_uuid, issued_ticket_uuid)", 4, kDropped},
        {"scan_event_delivery_idx", "scan_events(event_uuid, sync_status)", 4, kDropped},
        {"manifest_admission_lookup_idx", "manifest_tickets(event_uuid, admission_uuid)", 6, kDropped},
        {"scan_admission_lookup_idx", "scan_events(event_uuid, admission_uuid)", 6, kDropped},
        {"receipt_changes_session_idx", "receipt_changes(session_uuid, change_id)", 7, kNever},
        {"receipt_changes_event_idx", "receipt_changes(event_uuid, change_id)", 7, kNever},
        {"guest_captures_event_idx", "guest_captures(event_uuid, state)", 8, 13},
        {"scan_events_event_resolved_idx", "scan_events(event_uuid, resolved_at)", 10, kNever},
        {"attendance_changes_event_idx", "attendance_changes(event_uuid, change_id)", 10, kNever},
        {"scan_events_origin_idx", "scan_events(session_uuid, device_id, origin_sequence)", 11, kNever},
        {"scan_events_event_read_idx", "scan_events(event_uuid, read_order) WHERE read_order IS NOT NULL", 13, kNever},
        {"scan_events_owed_idx", std::string("scan_events(event_uuid, session_uuid) WHERE ") + store_sql::kOwedCandidate,
         11, kNever},
    };
    return indexes;
}

// Decides whether a column or index belongs in a file of this kind and version. Take
// event_raruda.ends_at, with 1 and 5: scope files have it from version 1, main files only in
// versions 5 and 6. At main version 4 it has not come yet, and at 7 the event tables are gone.
bool presentIn(StoreFileKind kind, int version, int scopeSince, int mainSince)
{
    // In scope files nothing is ever taken away: what has come stays in all later versions, so
    // version 0 gives an empty schema.
    if (kind == StoreFileKind::scope)
        return scopeSince != kNever && scopeSince <= version;
    // Past this test the item has come to main files by this version; what remains is whether it
    // was still there. Three cases say yes: it came with 13, after the event tables had left, as
    // guest_captures did; it belongs to main files alone, like auth_sessions; or the version is
    // before 7. A main file of version 7 thus holds just local_devices and auth_sessions.
    if (mainSince == kNever || mainSince > version)
        return false;
    // Event tables (and their columns) left the main file with version 7.
    return mainSince == 13 || scopeSince == kNever || version < 7;
}

} // namespace

// Returns the statements that create the schema, without setting user_version. They are plain
// CREATE statements with no IF NOT EXISTS, so they suit an empty file only. Versions above the
// highest number used here give the same schema as that highest one, without any error.
std::vector<std::string> legacySchemaSql(StoreFileKind kind, int version)
{
    // The map sorts tables by name, so the order of first appearance is kept beside it. That keeps
    // the statements in the order of history().
    std::vector<std::string> tableOrder;
    std::map<std::string, std::vector<std::string>> columns;
    for (const auto &column : history()) {
        if (!presentIn(kind, version, column.scopeSince, column.mainSince))
            continue;
        // This has to come before the line that adds the definition, since operator[] creates the
        // entry and the table would then never be seen as new. A table with no column present gets
        // no entry, and so no empty CREATE TABLE.
        if (!columns.contains(column.table))
            tableOrder.push_back(column.table);
        columns[column.table].push_back(column.definition);
    }
    // A table may refer to one created after it, as session_commit_log does to commit_certificates
    // from scope version 12: SQLite does not look for the parent table when it creates the child.
    std::vector<std::string> sql;
    for (const auto &table : tableOrder) {
        // A copy, because the key is appended to it as if it were one more column. It must be the
        // last item: SQLite accepts table constraints only after all the column definitions.
        auto definitions = columns[table];
        // Tested before tableKeys(), whose key for this table is on qr_payload_hash; with both,
        // the table would have two primary keys and SQLite would reject it. Main versions 1 and 2
        // take this branch. Version 3 has the usual key and gains a separate index on
        // guest_ticket_uuid.
        if (table == "manifest_tickets" && kind == StoreFileKind::main && version < 3) {
            // The first ticket table was keyed by guest ticket.
            definitions.push_back("PRIMARY KEY (event_uuid, guest_ticket_uuid)");
        } else if (const auto key = tableKeys().find(table); key != tableKeys().end()) {
            definitions.push_back(key->second);
        }
        std::string text = "CREATE TABLE " + table + " (";
        for (size_t i = 0; i < definitions.size(); ++i)
            text += (i == 0 ? "" : ", ") + definitions[i];
        sql.push_back(text + ")");
    }
    // Indexes wait until all the tables are there, because CREATE INDEX fails on a table that does
    // not exist. A main file of version 2 gets four of them, one of version 8 none.
    for (const auto &index : indexHistory()) {
        if (presentIn(kind, version, index.scopeSince, index.mainSince))
            sql.push_back(std::string("CREATE INDEX ") + index.name + " ON " + index.on);
    }
    if (kind == StoreFileKind::scope && version >= 7) {
        // client_scan_id is unique in receipt_changes, so OR REPLACE removes the scan's earlier
        // row and inserts one with a new, higher change_id. A scan has one row at most, and its
        // latest change sorts last: if scans A and B hold ids 1 and 2 and A changes again, A moves
        // to 3.
        const std::string action = " BEGIN INSERT OR REPLACE INTO receipt_changes (client_scan_id, session_uuid, "
                                   "event_uuid) VALUES (NEW.client_scan_id, NEW.session_uuid, NEW.event_uuid); END";
        // The session must be tested because receipt_changes.session_uuid is NOT NULL without a
        // default. A scan with a receipt but no session would otherwise make its own INSERT fail.
        // The event may be null, since that column allows it.
        sql.push_back("CREATE TRIGGER scan_receipt_insert AFTER INSERT ON scan_events WHEN NEW.server_receipt_json IS "
                      "NOT NULL AND NEW.session_uuid IS NOT NULL" + action);
        // UPDATE OF fires when a column is named in SET, even if its value stays the same, so old
        // and new are compared to keep such writes out of the change list. IS NOT also works with
        // null: a first receipt, going from null to text, counts as a change, where <> would give
        // null and the trigger would stay silent.
        sql.push_back("CREATE TRIGGER scan_receipt_update AFTER UPDATE OF server_receipt_json, session_uuid ON "
                      "scan_events WHEN NEW.server_receipt_json IS NOT NULL AND NEW.session_uuid IS NOT NULL AND "
                      "(NEW.server_receipt_json IS NOT OLD.server_receipt_json OR NEW.session_uuid IS NOT "
                      "OLD.session_uuid)" + action);
    }
    // The attendance triggers have not changed since they came.
    if (kind == StoreFileKind::scope && version >= 10) {
        // The text comes from the store's present definitions, which is right only as long as they
        // stay as they were in version 10. Should one change, its old text has to be kept here, or
        // a file marked as an old version would carry the new trigger.
        for (const auto &trigger : store_sql::attendanceTriggerNames())
            sql.push_back(store_sql::createTrigger(trigger));
    }
    // Nor have the commit runs.
    if (kind == StoreFileKind::scope && version >= 14) {
        // This table has no rows in history(): it is created whole from store_sql, and the same
        // condition on later changes holds for it, its indexes and its triggers. The table comes
        // first because the indexes need it. commitRunTriggers() gives finished statements, while
        // the indexes are listed by name and turned into SQL one by one.
        sql.push_back(store_sql::createTable("commit_runs", false));
        for (const auto &index : store_sql::commitRunIndexNames())
            sql.push_back(store_sql::createIndex(index, false));
        for (const auto &trigger : store_sql::commitRunTriggers())
            sql.push_back(trigger);
    }
    return sql;
}

void runOnFile(const QString &path, const std::vector<std::string> &statements)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must still be closed;
        // closing a null handle does nothing.
        sqlite3_close_v2(db);
        throw DatabaseError("The fixture file could not be opened: " + path.toStdString());
    }
    for (const auto &statement : statements) {
        char *error = nullptr;
        if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The message is copied before sqlite3_free() releases SQLite's buffer, and that
            // pointer can be null. Both the buffer and the connection are released by hand before
            // the throw, since no object here would do it.
            const std::string message = std::string(error ? error : "?") + " in: " + statement;
            sqlite3_free(error);
            sqlite3_close_v2(db);
            throw DatabaseError(message);
        }
    }
    sqlite3_close_v2(db);
}

// Writes a file of the given kind and version and fills it with `content`. The path should name a
// file that has no tables yet: a second call on the same path fails at the first table that
// already exists.
void writeLegacyFile(const QString &path, StoreFileKind kind, int version, const std::vector<std::string> &content)
{
    auto statements = legacySchemaSql(kind, version);
    statements.push_back("PRAGMA user_version = " + std::to_string(version));
    // The content comes last so that its tables exist, which also means the triggers are already
    // active. In a scope file of version 7 or later, inserting a scan with a receipt and a session
    // adds its receipt_changes row too, so a test need not insert that itself. Content may also
    // set user_version again, as the later statement wins.
    statements.insert(statements.end(), content.begin(), content.end());
    runOnFile(path, statements);
}

} // namespace kr::test

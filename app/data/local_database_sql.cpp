/*
 * Keeps the SQLite schema as pairs of an object's name and the SQL text that follows it, and joins
 * the two into CREATE statements on request. No database is opened here: callers receive text and
 * run it themselves. Tables come first, then the columns that later steps add, then the indexes
 * and triggers, since several of these name columns that the table texts do not have. The triggers
 * then maintain three derived tables as rows are written: receipt_changes and attendance_changes
 * as change feeds, commit_runs as a condensed form of session_commit_log. The tables of
 * definitions are constant, and the name lists are built once and shared.
 */
#include "data/local_database_sql.h"

#include "core/errors.h"

#include <array>
#include <utility>

namespace kr::store_sql {

namespace {

using Definition = std::pair<std::string_view, std::string_view>;

// Each body starts at the opening parenthesis and may carry table options such as WITHOUT ROWID
// after the closing one. Lookups take the first entry with a matching name, so names must stay
// unique. The primary keys hold rules that writers depend on: a QR payload hash occurs once per
// event in manifest_tickets while a guest_ticket_uuid may repeat, and a commit sequence occurs
// once per session, device and term. session_commit_log has no certificate_id in this shape and
// scan_events has no server_receipt_json, although triggers further down read both.
constexpr std::array kTables = {
    // Main file.
    Definition{"local_devices", "(device_id TEXT PRIMARY KEY, device_name TEXT NOT NULL, platform TEXT NOT NULL, "
                                "app_version TEXT NOT NULL, host_capable INTEGER NOT NULL, created_at TEXT NOT NULL, "
                                "last_participant_label TEXT, participant_label_updated_at TEXT)"},
    Definition{"auth_sessions", "(scanner_user_id TEXT PRIMARY KEY, display_name TEXT NOT NULL, email TEXT NOT NULL, "
                                "whatsapp_phone TEXT, roles_json TEXT NOT NULL DEFAULT '[]', "
                                "is_admin INTEGER NOT NULL DEFAULT 0, expires_at TEXT NOT NULL)"},
    Definition{"anonymous_peer_resumes", "(device_id TEXT PRIMARY KEY, session_uuid TEXT NOT NULL, "
                                         "event_uuid TEXT NOT NULL, pointer_version INTEGER NOT NULL DEFAULT 1, "
                                         "updated_at TEXT NOT NULL)"},
    // Scope files.
    Definition{"event_raruda",
               "(event_uuid TEXT PRIMARY KEY, name TEXT NOT NULL, starts_at TEXT NOT NULL, ends_at TEXT, "
               "lifecycle TEXT NOT NULL DEFAULT 'upcoming', effective_role TEXT NOT NULL DEFAULT 'admin', "
               "venue_summary TEXT NOT NULL, raruda_status TEXT NOT NULL, visibility TEXT NOT NULL DEFAULT 'PUBLIC', "
               "offline_ready INTEGER NOT NULL DEFAULT 0, manifest_hash TEXT, cached_manifest_hash TEXT, "
               "last_manifest_download_at TEXT, last_server_refresh_at TEXT)"},
    Definition{"scanner_sessions",
               "(session_uuid TEXT PRIMARY KEY, event_uuid TEXT NOT NULL, manifest_hash TEXT NOT NULL, "
               "role TEXT NOT NULL, leader_term INTEGER NOT NULL, local_ip TEXT, local_port INTEGER, join_token TEXT, "
               "join_token_expires_at TEXT, session_secret TEXT, pairing_protocol_version INTEGER NOT NULL DEFAULT 2, "
               "master_device_id TEXT, local_participant_label TEXT, started_at TEXT NOT NULL)"},
    Definition{"session_roster",
               "(session_uuid TEXT NOT NULL, event_uuid TEXT NOT NULL, device_id TEXT NOT NULL, "
               "device_name TEXT NOT NULL, platform TEXT NOT NULL, host_capable INTEGER NOT NULL, current_ip TEXT, "
               "current_port INTEGER, role TEXT NOT NULL, leader_term INTEGER NOT NULL, last_seen_at TEXT NOT NULL, "
               "last_log_index INTEGER NOT NULL DEFAULT 0, battery_level REAL, is_charging INTEGER, "
               "participant_label TEXT, authenticated_scanner_user_id TEXT, PRIMARY KEY (session_uuid, device_id))"},
    Definition{"trusted_session_devices",
               "(session_uuid TEXT NOT NULL, device_id TEXT NOT NULL, certificate_fingerprint TEXT NOT NULL, "
               "current_ip TEXT, PRIMARY KEY (session_uuid, device_id))"},
    Definition{"trusted_session_commit_certificates",
               "(session_uuid TEXT NOT NULL, device_id TEXT NOT NULL, certificate_fingerprint TEXT NOT NULL, "
               "PRIMARY KEY (session_uuid, device_id, certificate_fingerprint))"},
    Definition{"manifest_meta",
               "(event_uuid TEXT PRIMARY KEY, event_name TEXT NOT NULL, manifest_hash TEXT NOT NULL, "
               "generated_at TEXT NOT NULL, stale_after_minutes INTEGER NOT NULL, ticket_count INTEGER NOT NULL, "
               "ticket_protocol TEXT NOT NULL DEFAULT 'LEGACY')"},
    Definition{"manifest_guests", "(event_uuid TEXT NOT NULL, guest_uuid TEXT NOT NULL, display_name TEXT NOT NULL, "
                                  "PRIMARY KEY (event_uuid, guest_uuid))"},
    Definition{"manifest_tickets",
               "(event_uuid TEXT NOT NULL, guest_ticket_uuid TEXT NOT NULL, qr_payload_hash TEXT NOT NULL, "
               "ticket_name TEXT NOT NULL, ticket_holder_name TEXT NOT NULL, quantity INTEGER NOT NULL, "
               "initial_check_in_time TEXT, issued_ticket_uuid TEXT, admission_uuid TEXT, "
               "assigned INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (event_uuid, qr_payload_hash))"},
    // The rebuilt form of older files, before admission ids existed.
    Definition{"manifest_tickets_v3",
               "(event_uuid TEXT NOT NULL, guest_ticket_uuid TEXT NOT NULL, qr_payload_hash TEXT NOT NULL, "
               "ticket_name TEXT NOT NULL, ticket_holder_name TEXT NOT NULL, quantity INTEGER NOT NULL, "
               "initial_check_in_time TEXT, issued_ticket_uuid TEXT, assigned INTEGER NOT NULL DEFAULT 1, "
               "PRIMARY KEY (event_uuid, qr_payload_hash))"},
    Definition{"scan_events",
               "(client_scan_id TEXT PRIMARY KEY, session_uuid TEXT, event_uuid TEXT, device_id TEXT NOT NULL, "
               "device_name TEXT, scanner_user_id TEXT, scanner_name TEXT, source TEXT NOT NULL, "
               "payload_hash TEXT NOT NULL, raw_payload TEXT, captured_at TEXT NOT NULL, resolved_at TEXT NOT NULL, "
               "status TEXT NOT NULL, guest_ticket_uuid TEXT, issued_ticket_uuid TEXT, admission_uuid TEXT, "
               "ticket_name TEXT, ticket_holder_name TEXT, quantity INTEGER, check_in_time TEXT, "
               "duplicate_of_scan_id TEXT, message TEXT, master_seq INTEGER, sync_status TEXT NOT NULL, "
               "participant_label TEXT, uploaded_at TEXT, server_status TEXT, last_upload_attempt_at TEXT, "
               "upload_attempt_count INTEGER NOT NULL DEFAULT 0, feedback_dismissed_at TEXT)"},
    Definition{"replication_ack", "(session_uuid TEXT NOT NULL, client_scan_id TEXT NOT NULL, device_id TEXT NOT NULL, "
                                  "acknowledged_at TEXT NOT NULL, PRIMARY KEY (session_uuid, client_scan_id, device_id))"},
    Definition{"sync_batches",
               "(batch_uuid TEXT PRIMARY KEY, event_uuid TEXT NOT NULL, session_uuid TEXT NOT NULL, "
               "created_by_device_id TEXT NOT NULL, status TEXT NOT NULL, payload_file_path TEXT, "
               "created_at TEXT NOT NULL, attempted_at TEXT, acknowledged_at TEXT, response_json TEXT, "
               "last_error_class TEXT)"},
    Definition{"sync_batch_scans",
               "(batch_uuid TEXT NOT NULL, client_scan_id TEXT NOT NULL, PRIMARY KEY (batch_uuid, client_scan_id))"},
    Definition{"session_commit_log",
               "(session_uuid TEXT NOT NULL, commit_device_id TEXT NOT NULL, commit_leader_term INTEGER NOT NULL, "
               "commit_sequence INTEGER NOT NULL, client_scan_id TEXT NOT NULL, payload_json TEXT NOT NULL, "
               "PRIMARY KEY (session_uuid, commit_device_id, commit_leader_term, commit_sequence))"},
    // The commit log as runs of consecutive sequences per stream and signer,
    // kept by the log's triggers, so that restoring what a log holds reads
    // a few rows however long the log is.
    Definition{"commit_runs", "(session_uuid TEXT NOT NULL, commit_device_id TEXT NOT NULL, "
                              "commit_leader_term INTEGER NOT NULL, certificate_id INTEGER, first INTEGER NOT NULL, "
                              "last INTEGER NOT NULL)"},
    // The certificates of compact commits, each once.
    Definition{"commit_certificates", "(id INTEGER PRIMARY KEY, certificate_fingerprint TEXT NOT NULL UNIQUE, "
                                      "certificate_pem TEXT NOT NULL)"},
    Definition{"receipt_changes",
               "(change_id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "client_scan_id TEXT NOT NULL UNIQUE REFERENCES scan_events(client_scan_id) ON DELETE CASCADE, "
               "session_uuid TEXT NOT NULL, event_uuid TEXT)"},
    Definition{"guest_captures",
               "(client_scan_id TEXT PRIMARY KEY, event_uuid TEXT NOT NULL, session_uuid TEXT NOT NULL, "
               "envelope_hash TEXT NOT NULL, record_json TEXT NOT NULL, envelope_json TEXT NOT NULL, "
               "state TEXT NOT NULL DEFAULT 'pending', resolution_json TEXT, display_json TEXT)"},
    // Scans (and ticket lists) whose attendance counts changed, one row per
    // subject at the position of its latest change.
    Definition{"attendance_changes", "(change_id INTEGER PRIMARY KEY AUTOINCREMENT, subject TEXT NOT NULL UNIQUE, "
                                     "event_uuid TEXT, client_scan_id TEXT)"},
    // The attendance counters as a connection last kept them (see the
    // attendance counts), written when the store closes, so that a reopen
    // catches up from there instead of counting the whole shift again.
    Definition{"attendance_snapshot",
               "(event_uuid TEXT PRIMARY KEY, watermark INTEGER NOT NULL, total INTEGER NOT NULL, "
               "checked INTEGER NOT NULL, remaining INTEGER NOT NULL, provisional INTEGER NOT NULL, "
               "awaiting INTEGER NOT NULL, attention INTEGER NOT NULL)"},
    Definition{"attendance_snapshot_keys",
               "(event_uuid TEXT NOT NULL, k TEXT NOT NULL, ticket INTEGER NOT NULL, initial INTEGER NOT NULL, "
               "admitted_scans INTEGER NOT NULL, provisional_scans INTEGER NOT NULL, PRIMARY KEY (event_uuid, k)) "
               "WITHOUT ROWID"},
    Definition{"attendance_snapshot_scans",
               "(event_uuid TEXT NOT NULL, client_scan_id TEXT NOT NULL, k TEXT NOT NULL, admitted INTEGER NOT NULL, "
               "provisional INTEGER NOT NULL, awaiting INTEGER NOT NULL, attention INTEGER NOT NULL, "
               "PRIMARY KEY (event_uuid, client_scan_id)) WITHOUT ROWID"},
    Definition{"capture_operations",
               "(operation_uuid TEXT PRIMARY KEY, event_uuid TEXT NOT NULL, session_uuid TEXT NOT NULL, "
               "client_scan_id TEXT NOT NULL, request_json TEXT NOT NULL, result_json TEXT, "
               "state TEXT NOT NULL DEFAULT 'pending')"},
};

// Here a body is what follows ON: the table, its columns and, for a partial index, the WHERE
// condition. SQLite refuses an index on a column that does not exist, so
// scan_events_event_read_idx can be created only once read_order has been added to scan_events.
// SQLite uses that index only for a query whose own conditions imply that read_order is not null.
constexpr std::array kIndexes = {
    Definition{"manifest_tickets_guest_ticket_uuid_idx", "manifest_tickets(guest_ticket_uuid)"},
    Definition{"scan_events_guest_ticket_status_idx", "scan_events(guest_ticket_uuid, status)"},
    Definition{"manifest_admission_lookup_idx", "manifest_tickets(event_uuid, admission_uuid)"},
    Definition{"scan_admission_lookup_idx", "scan_events(event_uuid, admission_uuid)"},
    Definition{"scan_events_payload_status_idx", "scan_events(payload_hash, status)"},
    Definition{"scan_events_device_payload_idx", "scan_events(device_id, payload_hash)"},
    Definition{"scan_events_session_seq_idx", "scan_events(session_uuid, master_seq)"},
    Definition{"session_roster_session_device_idx", "session_roster(session_uuid, device_id)"},
    Definition{"sync_batch_scans_scan_idx", "sync_batch_scans(client_scan_id, batch_uuid)"},
    Definition{"sync_batches_session_status_idx", "sync_batches(event_uuid, session_uuid, status)"},
    Definition{"manifest_issued_lookup_idx", "manifest_tickets(event_uuid, issued_ticket_uuid)"},
    Definition{"scan_event_issued_lookup_idx", "scan_events(event_uuid, issued_ticket_uuid)"},
    Definition{"scan_event_delivery_idx", "scan_events(event_uuid, sync_status)"},
    Definition{"receipt_changes_session_idx", "receipt_changes(session_uuid, change_id)"},
    Definition{"receipt_changes_event_idx", "receipt_changes(event_uuid, change_id)"},
    Definition{"guest_captures_event_idx", "guest_captures(event_uuid, state)"},
    Definition{"scan_events_event_resolved_idx", "scan_events(event_uuid, resolved_at)"},
    Definition{"attendance_changes_event_idx", "attendance_changes(event_uuid, change_id)"},
    // The newest reads of an event, for the deck. Only rows that have their
    // place: the event's other lookups keep to the indexes made for them.
    Definition{"scan_events_event_read_idx", "scan_events(event_uuid, read_order) WHERE read_order IS NOT NULL"},
};

// A macro rather than a constant, because the text must be pasted into the literal of the index
// definition at compile time and is also exported as kOwedCandidate; one source keeps the two
// identical. The outer parentheses let it stand beside other AND terms without its ORs leaking
// out. For example, a 'localOnly' row with a capture envelope hash matches until
// server_receipt_json is filled, while a 'failed' row matches whatever its receipt says.
#define KR_OWED_CANDIDATE                                                                                       \
    "(sync_status IN ('pendingMaster', 'pendingBackend', 'failed') OR (sync_status = 'localOnly' AND "        \
    "capture_envelope_hash IS NOT NULL AND server_receipt_json IS NULL) OR (sync_status = 'synced' AND "          \
    "commit_device_id = 'legacy' AND server_receipt_json IS NULL))"

// The highest origin sequence of a device in a session, read at every save;
// the few rows still owed to the backend, read at every upload and count.
constexpr std::array kShiftIndexes = {
    Definition{"scan_events_origin_idx", "scan_events(session_uuid, device_id, origin_sequence)"},
    Definition{"scan_events_owed_idx", "scan_events(event_uuid, session_uuid) WHERE " KR_OWED_CANDIDATE},
};

// The runs of the commit log by their ends, and the few commits stored unchecked.
constexpr std::array kCommitRunIndexes = {
    Definition{"commit_runs_first_idx", "commit_runs(session_uuid, commit_device_id, commit_leader_term, "
                                        "certificate_id, first)"},
    Definition{"commit_runs_last_idx", "commit_runs(session_uuid, commit_device_id, commit_leader_term, "
                                       "certificate_id, last)"},
    Definition{"session_commit_log_unchecked_idx", "session_commit_log(session_uuid) WHERE certificate_id IS NULL"},
};

// A run's key as the trigger's row (NEW or OLD) gives it; the signer may be null.
std::string runKey(const std::string &row, const std::string &alias = "")
{
    // An alias is needed where commit_runs is read in a subquery inside a statement that also
    // changes commit_runs; without it the inner condition could not be told apart from the outer
    // one. An empty alias leaves the columns bare, for the table being changed.
    const std::string a = alias.empty() ? "" : alias + ".";
    // The certificate is compared with IS, since NULL = NULL is not true in SQL. With = a commit
    // without a certificate would match no run, and each such commit would start a run of its own.
    // The other key columns are NOT NULL in both tables, so = is enough for them.
    return a + "session_uuid = " + row + ".session_uuid AND " + a + "commit_device_id = " + row +
           ".commit_device_id AND " + a + "commit_leader_term = " + row + ".commit_leader_term AND " + a +
           "certificate_id IS " + row + ".certificate_id";
}

// Takes the row's sequence into its runs: it extends the run ending just
// below it (joining the one starting just above), or the one starting just
// above, or starts a run of its own.
std::string addToRuns(const std::string &row)
{
    // The two keys used below describe the same runs: this bare one picks the rows to change, and
    // the one built with alias r picks the neighbours looked up in subqueries.
    const std::string key = runKey(row);
    const std::string s = row + ".commit_sequence";
    // The four statements depend on their order. With runs 1-3 and 5-7, adding 4 first stretches
    // 1-3 to 1-7, as COALESCE finds the end of the run starting at 5; the DELETE then drops 5-7,
    // now covered. Left in place, it would be pulled down to 4-7 by the next UPDATE and overlap.
    // With only 5-7 present, the DELETE finds no covering run and the UPDATE makes it 4-7. With
    // only 1-2 present, nothing touches 4 and the INSERT adds 4-4. A sequence already inside a run
    // changes nothing.
    return "UPDATE commit_runs SET last = COALESCE((SELECT r.last FROM commit_runs r WHERE " + runKey(row, "r") +
           " AND r.first = " + s + " + 1), " + s + ") WHERE " + key + " AND last = " + s + " - 1; " +
           "DELETE FROM commit_runs WHERE " + key + " AND first = " + s + " + 1 AND EXISTS (SELECT 1 FROM commit_runs r WHERE " +
           runKey(row, "r") + " AND r.first <= " + s + " AND r.last > " + s + "); " +
           "UPDATE commit_runs SET first = " + s + " WHERE " + key + " AND first = " + s + " + 1; " +
           "INSERT INTO commit_runs (session_uuid, commit_device_id, commit_leader_term, certificate_id, first, last) "
           "SELECT " + row + ".session_uuid, " + row + ".commit_device_id, " + row + ".commit_leader_term, " + row +
           ".certificate_id, " + s + ", " + s + " WHERE NOT EXISTS (SELECT 1 FROM commit_runs WHERE " + key +
           " AND first <= " + s + " AND last >= " + s + "); ";
}

// Takes the row's sequence out of its run, which may split in two.
std::string removeFromRuns(const std::string &row)
{
    // The result is a series of statements that each end in a semicolon, as in addToRuns, so that
    // a trigger body can chain both and close with END.
    const std::string key = runKey(row);
    const std::string s = row + ".commit_sequence";
    // The upper part is inserted first, because its end is read from the run before that run is
    // shortened. Taking 4 out of 1-7 inserts 5-7, then cuts the old run to 1-3, and the DELETE
    // finds nothing starting at 4. Taking 1 out inserts 2-7 and the DELETE removes 1-7. Taking 7
    // out only shortens the run to 1-6, and a run 4-4 is simply deleted. A sequence that lies in
    // no run leaves the table as it was.
    return "INSERT INTO commit_runs (session_uuid, commit_device_id, commit_leader_term, certificate_id, first, last) "
           "SELECT session_uuid, commit_device_id, commit_leader_term, certificate_id, " + s + " + 1, last FROM "
           "commit_runs WHERE " + key + " AND first <= " + s + " AND last > " + s + "; " +
           "UPDATE commit_runs SET last = " + s + " - 1 WHERE " + key + " AND first < " + s + " AND last >= " + s + "; " +
           "DELETE FROM commit_runs WHERE " + key + " AND first = " + s + "; ";
}

// Every scan whose receipt changes moves to the end of the feed: the REPLACE
// drops its old change row (client_scan_id is unique) and AUTOINCREMENT never
// reuses an id.
constexpr std::string_view kReceiptChangeAction =
    "INSERT OR REPLACE INTO receipt_changes (client_scan_id, session_uuid, event_uuid) "
    "VALUES (NEW.client_scan_id, NEW.session_uuid, NEW.event_uuid); END";

// These bodies stop after BEGIN; createTrigger appends the shared action that ends them. The WHEN
// clauses keep out rows without a session, which receipt_changes could not store. IS NOT compares
// nulls as values, so a first receipt counts as a change while writing the same receipt again does
// not. If a scan sits at change 7 and the feed has reached 9, a new receipt moves it to 10. In
// SQLite a conflict clause on the statement that fires a trigger overrides the REPLACE inside it,
// so writers of scan_events should mind theirs.
constexpr std::array kTriggers = {
    Definition{"scan_receipt_insert", "AFTER INSERT ON scan_events "
                                      "WHEN NEW.server_receipt_json IS NOT NULL AND NEW.session_uuid IS NOT NULL BEGIN "},
    Definition{"scan_receipt_update",
               "AFTER UPDATE OF server_receipt_json, session_uuid ON scan_events "
               "WHEN NEW.server_receipt_json IS NOT NULL AND NEW.session_uuid IS NOT NULL AND "
               "(NEW.server_receipt_json IS NOT OLD.server_receipt_json OR NEW.session_uuid IS NOT OLD.session_uuid) "
               "BEGIN "},
};

// A scan's attendance subject for each event it belongs to.
#define KR_ATTENDANCE_CHANGE(row, extra)                                                                          \
    "INSERT OR REPLACE INTO attendance_changes (subject, event_uuid, client_scan_id) SELECT 'scan:' || " row      \
    ".event_uuid || ':' || " row ".client_scan_id, " row ".event_uuid, " row ".client_scan_id WHERE " row         \
    ".event_uuid IS NOT NULL" extra "; "
// The event is taken from the scan row, not from the capture, so the subject has the same form as
// the one above, such as 'scan:E1:S1', and replaces the same feed row. A capture whose scan is not
// stored yet adds nothing; the later insert of the scan puts it on the feed. When a scan moves
// from event E1 to E2, the update trigger below writes a row under each, so that the counts of
// both events can follow.
#define KR_CAPTURE_CHANGE(row)                                                                                    \
    "INSERT OR REPLACE INTO attendance_changes (subject, event_uuid, client_scan_id) SELECT 'scan:' || "          \
    "s.event_uuid || ':' || s.client_scan_id, s.event_uuid, s.client_scan_id FROM scan_events s WHERE "          \
    "s.client_scan_id = " row ".client_scan_id AND s.event_uuid IS NOT NULL; "

// What the attendance counters of a scan read: a change of any of it puts
// the scan on the attendance change feed.
constexpr std::array kAttendanceTriggers = {
    Definition{"attendance_scan_insert", "AFTER INSERT ON scan_events BEGIN " KR_ATTENDANCE_CHANGE("NEW", "") "END"},
    Definition{"attendance_scan_update",
               "AFTER UPDATE OF event_uuid, payload_hash, status, authority, decision_status, sync_status, master_seq, "
               "capture_envelope_hash, server_receipt_json, admission_uuid, guest_ticket_uuid, issued_ticket_uuid ON "
               "scan_events BEGIN " KR_ATTENDANCE_CHANGE("NEW", "") KR_ATTENDANCE_CHANGE(
                   "OLD", " AND OLD.event_uuid IS NOT NEW.event_uuid") "END"},
    Definition{"attendance_scan_delete", "AFTER DELETE ON scan_events BEGIN " KR_ATTENDANCE_CHANGE("OLD", "") "END"},
    Definition{"attendance_capture_insert", "AFTER INSERT ON guest_captures BEGIN " KR_CAPTURE_CHANGE("NEW") "END"},
    Definition{"attendance_capture_update",
               "AFTER UPDATE OF state ON guest_captures BEGIN " KR_CAPTURE_CHANGE("NEW") "END"},
    Definition{"attendance_capture_delete", "AFTER DELETE ON guest_captures BEGIN " KR_CAPTURE_CHANGE("OLD") "END"},
};

#undef KR_ATTENDANCE_CHANGE
#undef KR_CAPTURE_CHANGE

// Tests for a name without throwing, which lets createIndex and createTrigger find the right array
// before they ask definitionOf for the text. The arrays are small, so a linear search is enough.
template<size_t N>
bool defines(const std::array<Definition, N> &definitions, std::string_view name)
{
    for (const auto &[key, body] : definitions)
        if (key == name)
            return true;
    return false;
}

// The returned view points into a string literal, so it stays valid for the life of the program.
template<size_t N>
std::string_view definitionOf(const std::array<Definition, N> &definitions, std::string_view name)
{
    for (const auto &[key, body] : definitions)
        if (key == name)
            return body;
    // An unknown name ends here instead of reaching the SQL. This matters because the create
    // functions join names into their statements unquoted.
    throw ArgumentError("No store definition is named " + std::string(name) + ".");
}

// Copies the names in the order of the array, ready to be passed one by one to createIndex or
// createTrigger.
template<size_t N>
std::vector<std::string> namesOf(const std::array<Definition, N> &definitions)
{
    std::vector<std::string> names;
    for (const auto &[name, body] : definitions)
        names.emplace_back(name);
    return names;
}

} // namespace

// The declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be private to this source. It points to a literal, so it is set before any
// dynamic initialisation runs.
const char *const kOwedCandidate = KR_OWED_CANDIDATE;
#undef KR_OWED_CANDIDATE

// With ifNotExists, SQLite leaves an existing table of that name alone even if its columns differ,
// so this never widens a table. Without it, the statement fails when the table exists. A name
// missing from kTables throws ArgumentError.
std::string createTable(std::string_view name, bool ifNotExists)
{
    return std::string(ifNotExists ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ") + std::string(name) + " " +
           std::string(definitionOf(kTables, name));
}

std::string createIndex(std::string_view name, bool ifNotExists)
{
    // Looks through the three index arrays in turn. The last one is read without a test, so a name
    // found in none of them throws there. For scan_events_owed_idx the text found includes its
    // WHERE condition, which makes the index partial.
    const auto on = defines(kShiftIndexes, name)       ? definitionOf(kShiftIndexes, name)
                    : defines(kCommitRunIndexes, name) ? definitionOf(kCommitRunIndexes, name)
                                                       : definitionOf(kIndexes, name);
    return std::string(ifNotExists ? "CREATE INDEX IF NOT EXISTS " : "CREATE INDEX ") + std::string(name) + " ON " +
           std::string(on);
}

std::string createTrigger(std::string_view name)
{
    // The attendance definitions are complete up to END and need no action appended.
    if (defines(kAttendanceTriggers, name))
        return "CREATE TRIGGER IF NOT EXISTS " + std::string(name) + " " +
               std::string(definitionOf(kAttendanceTriggers, name));
    // The text from kTriggers is unfinished until the receipt action follows it; a name unknown
    // there throws. The triggers of commit_runs are not found by name here but come whole from
    // commitRunTriggers. Because of IF NOT EXISTS, a trigger already in a file keeps its old body,
    // so a changed definition takes effect there only after the old trigger is dropped.
    return "CREATE TRIGGER IF NOT EXISTS " + std::string(name) + " " + std::string(definitionOf(kTriggers, name)) +
           std::string(kReceiptChangeAction);
}

// The list is built on the first call, which C++ makes safe across threads, and the reference
// stays valid afterwards. Each name is one that createTrigger accepts.
const std::vector<std::string> &attendanceTriggerNames()
{
    static const std::vector<std::string> names = namesOf(kAttendanceTriggers);
    return names;
}

// Each name can be given to createIndex, but scan_events must first have origin_sequence,
// capture_envelope_hash, server_receipt_json and commit_device_id, which its first shape lacks.
const std::vector<std::string> &shiftIndexNames()
{
    static const std::vector<std::string> names = namesOf(kShiftIndexes);
    return names;
}

// Also for createIndex. These need the commit_runs table and the certificate_id column on
// session_commit_log; the two run indexes serve the trigger lookups by the sequence just below or
// just above.
const std::vector<std::string> &commitRunIndexNames()
{
    static const std::vector<std::string> names = namesOf(kCommitRunIndexes);
    return names;
}

// Returns whole statements rather than names, as the bodies are put together at run time. Triggers
// act only on later writes, so rows already in the log when they are created must be brought into
// commit_runs separately, from a query such as commitRunsOfLog gives.
std::vector<std::string> commitRunTriggers()
{
    // UPDATE OF fires when a column is merely named in SET, even if its value stays the same. This
    // condition skips such writes, and IS NOT makes a certificate going from null to a value count
    // as a change.
    const std::string moved = "OLD.session_uuid IS NOT NEW.session_uuid OR OLD.commit_device_id IS NOT "
                              "NEW.commit_device_id OR OLD.commit_leader_term IS NOT NEW.commit_leader_term OR "
                              "OLD.commit_sequence IS NOT NEW.commit_sequence OR OLD.certificate_id IS NOT "
                              "NEW.certificate_id";
    // A changed row leaves its old run and joins one under its new key. If sequence 5 in an
    // uncertified run 4-6 gets certificate 3, the uncertified runs become 4-4 and 6-6 and
    // certificate 3 gets a run 5-5, or a longer one if it already holds 4 or 6.
    return {"CREATE TRIGGER IF NOT EXISTS commit_runs_insert AFTER INSERT ON session_commit_log BEGIN " +
                addToRuns("NEW") + "END",
            "CREATE TRIGGER IF NOT EXISTS commit_runs_delete AFTER DELETE ON session_commit_log BEGIN " +
                removeFromRuns("OLD") + "END",
            "CREATE TRIGGER IF NOT EXISTS commit_runs_update AFTER UPDATE OF session_uuid, commit_device_id, "
            "commit_leader_term, commit_sequence, certificate_id ON session_commit_log WHEN " +
                moved + " BEGIN " + removeFromRuns("OLD") + addToRuns("NEW") + "END"};
}

// Sequences 1, 2, 3, 5, 6 have ranks 1 to 5, so the differences are 0, 0, 0, 1, 1 and the groups
// give runs 1-3 and 5-6. This relies on a sequence occurring once per stream, which the log's
// primary key ensures. PARTITION BY and GROUP BY put null certificates together, as runKey does
// with IS. The condition is pasted in as it stands and applies before ranking, so rows it leaves
// out split a run. The columns come in the order in which addToRuns fills commit_runs.
std::string commitRunsOfLog(const std::string &where)
{
    // A run's sequences less their rank within its stream and signer are
    // one constant.
    return "SELECT session_uuid, commit_device_id, commit_leader_term, certificate_id, MIN(commit_sequence) AS first, "
           "MAX(commit_sequence) AS last FROM (SELECT session_uuid, commit_device_id, commit_leader_term, "
           "certificate_id, commit_sequence, commit_sequence - ROW_NUMBER() OVER (PARTITION BY session_uuid, "
           "commit_device_id, commit_leader_term, certificate_id ORDER BY commit_sequence) AS run FROM "
           "session_commit_log" +
           (where.empty() ? std::string() : " WHERE " + where) +
           ") GROUP BY session_uuid, commit_device_id, commit_leader_term, certificate_id, run";
}

} // namespace kr::store_sql

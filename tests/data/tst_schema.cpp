/*
 * Pins the schema of a newly created local database, which is split into a main file and a scope
 * file opened for one account. Before each test, init() builds a database in a fresh temporary
 * directory and keeps a connection to both files; cleanup() closes it. Tables, columns, indexes
 * and trigger names are read back through the probe helpers and compared with literal lists, so a
 * schema change has to be repeated here. The last two tests run SQL on the scope file to check
 * column defaults and the triggers' effect on the receipt feed.
 */
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/store_schema_probe.h"
#include "support/temp_app_dir.h"

#include <QtTest>

using namespace kr;
using kr::test::await;

namespace {

using Columns = std::vector<std::string>;

// Maps each table of the main file to its columns in declared order. A column is written as name
// and type, followed where they apply by NOT NULL, DEFAULT with its SQL literal, and PK for
// membership of the primary key. The lists are compared as vectors, so a moved column fails just
// as a missing one does.
const std::map<std::string, Columns> &expectedMainTables()
{
    // Built on the first call and kept for the whole run, which makes it sound to return a
    // reference. The map's sorting also fixes the order in which keysOf() gives the names.
    static const std::map<std::string, Columns> tables = {
        {"local_devices",
         {"device_id TEXT PK", "device_name TEXT NOT NULL", "platform TEXT NOT NULL", "app_version TEXT NOT NULL",
          "host_capable INTEGER NOT NULL", "created_at TEXT NOT NULL", "last_participant_label TEXT",
          "participant_label_updated_at TEXT"}},
        {"auth_sessions",
         {"scanner_user_id TEXT PK", "display_name TEXT NOT NULL", "email TEXT NOT NULL", "whatsapp_phone TEXT",
          "roles_json TEXT NOT NULL DEFAULT '[]'", "is_admin INTEGER NOT NULL DEFAULT 0", "expires_at TEXT NOT NULL"}},
        {"anonymous_peer_resumes",
         {"device_id TEXT PK", "session_uuid TEXT NOT NULL", "event_uuid TEXT NOT NULL",
          "pointer_version INTEGER NOT NULL DEFAULT 1", "updated_at TEXT NOT NULL"}},
    };
    return tables;
}

// The same notation for the scope file. Several PK marks in one table mean a composite key:
// replication_ack, for example, is keyed by session, scan and device together. The marks show
// which columns belong to the key, not their order within it.
const std::map<std::string, Columns> &expectedScopeTables()
{
    // A "TEXT PK" without NOT NULL is deliberate notation, not shorthand: in an ordinary SQLite
    // table a text primary key does not imply NOT NULL, so the two forms describe different
    // columns. A table without any PK mark, such as commit_runs, is expected to have no declared
    // key.
    static const std::map<std::string, Columns> tables = {
        {"event_raruda",
         {"event_uuid TEXT PK", "name TEXT NOT NULL", "starts_at TEXT NOT NULL", "ends_at TEXT",
          "lifecycle TEXT NOT NULL DEFAULT 'upcoming'", "effective_role TEXT NOT NULL DEFAULT 'admin'",
          "venue_summary TEXT NOT NULL", "raruda_status TEXT NOT NULL", "visibility TEXT NOT NULL DEFAULT 'PUBLIC'",
          "offline_ready INTEGER NOT NULL DEFAULT 0", "manifest_hash TEXT", "cached_manifest_hash TEXT",
          "last_manifest_download_at TEXT", "last_server_refresh_at TEXT"}},
        {"scanner_sessions",
         {"session_uuid TEXT PK", "event_uuid TEXT NOT NULL", "manifest_hash TEXT NOT NULL", "role TEXT NOT NULL",
          "leader_term INTEGER NOT NULL", "local_ip TEXT", "local_port INTEGER", "join_token TEXT",
          "join_token_expires_at TEXT", "session_secret TEXT", "pairing_protocol_version INTEGER NOT NULL DEFAULT 2",
          "master_device_id TEXT", "local_participant_label TEXT", "started_at TEXT NOT NULL",
          "host_certificate_fingerprint TEXT"}},
        {"session_roster",
         {"session_uuid TEXT NOT NULL PK", "event_uuid TEXT NOT NULL", "device_id TEXT NOT NULL PK",
          "device_name TEXT NOT NULL", "platform TEXT NOT NULL", "host_capable INTEGER NOT NULL", "current_ip TEXT",
          "current_port INTEGER", "role TEXT NOT NULL", "leader_term INTEGER NOT NULL", "last_seen_at TEXT NOT NULL",
          "last_log_index INTEGER NOT NULL DEFAULT 0", "battery_level REAL", "is_charging INTEGER",
          "participant_label TEXT", "authenticated_scanner_user_id TEXT", "certificate_fingerprint TEXT"}},
        {"trusted_session_devices",
         {"session_uuid TEXT NOT NULL PK", "device_id TEXT NOT NULL PK", "certificate_fingerprint TEXT NOT NULL",
          "current_ip TEXT"}},
        {"trusted_session_commit_certificates",
         {"session_uuid TEXT NOT NULL PK", "device_id TEXT NOT NULL PK", "certificate_fingerprint TEXT NOT NULL PK"}},
        {"manifest_meta",
         {"event_uuid TEXT PK", "event_name TEXT NOT NULL", "manifest_hash TEXT NOT NULL", "generated_at TEXT NOT NULL",
          "stale_after_minutes INTEGER NOT NULL", "ticket_count INTEGER NOT NULL",
          "ticket_protocol TEXT NOT NULL DEFAULT 'LEGACY'", "cursor TEXT", "server_updated_at TEXT",
          "trusted_relay_public_key TEXT", "server_checked_in_count INTEGER", "revision INTEGER",
          "capture_policy_json TEXT", "capture_encryption_key_json TEXT",
          "admission_time_contract_version INTEGER NOT NULL DEFAULT 0"}},
        {"manifest_guests", {"event_uuid TEXT NOT NULL PK", "guest_uuid TEXT NOT NULL PK", "display_name TEXT NOT NULL"}},
        {"manifest_tickets",
         {"event_uuid TEXT NOT NULL PK", "guest_ticket_uuid TEXT NOT NULL", "qr_payload_hash TEXT NOT NULL PK",
          "ticket_name TEXT NOT NULL", "ticket_holder_name TEXT NOT NULL", "quantity INTEGER NOT NULL",
          "initial_check_in_time TEXT", "issued_ticket_uuid TEXT", "admission_uuid TEXT",
          "assigned INTEGER NOT NULL DEFAULT 1", "masked_email TEXT", "masked_phone TEXT", "guest_uuid TEXT",
          "note TEXT", "note_revision INTEGER NOT NULL DEFAULT 0"}},
        {"scan_events",
         {"client_scan_id TEXT PK",
          "session_uuid TEXT",
          "event_uuid TEXT",
          "device_id TEXT NOT NULL",
          "device_name TEXT",
          "scanner_user_id TEXT",
          "scanner_name TEXT",
          "source TEXT NOT NULL",
          "payload_hash TEXT NOT NULL",
          "raw_payload TEXT",
          "captured_at TEXT NOT NULL",
          "resolved_at TEXT NOT NULL",
          "status TEXT NOT NULL",
          "guest_ticket_uuid TEXT",
          "issued_ticket_uuid TEXT",
          "admission_uuid TEXT",
          "ticket_name TEXT",
          "ticket_holder_name TEXT",
          "quantity INTEGER",
          "check_in_time TEXT",
          "duplicate_of_scan_id TEXT",
          "message TEXT",
          "master_seq INTEGER",
          "sync_status TEXT NOT NULL",
          "participant_label TEXT",
          "uploaded_at TEXT",
          "server_status TEXT",
          "last_upload_attempt_at TEXT",
          "upload_attempt_count INTEGER NOT NULL DEFAULT 0",
          "feedback_dismissed_at TEXT",
          "local_verdict TEXT",
          "decision_status TEXT",
          "server_receipt_json TEXT",
          "record_kind TEXT",
          "authority TEXT NOT NULL DEFAULT 'provisional'",
          "origin_sequence INTEGER NOT NULL DEFAULT 0",
          "commit_device_id TEXT",
          "commit_leader_term INTEGER",
          "commit_sequence INTEGER",
          "note TEXT",
          "capture_policy_json TEXT",
          "capture_envelope_hash TEXT",
          "guest_confirmation_json TEXT",
          "admission_time_contract_version INTEGER NOT NULL DEFAULT 0",
          "admission_check_in_at TEXT",
          "read_order INTEGER"}},
        {"replication_ack",
         {"session_uuid TEXT NOT NULL PK", "client_scan_id TEXT NOT NULL PK", "device_id TEXT NOT NULL PK",
          "acknowledged_at TEXT NOT NULL"}},
        {"sync_batches",
         {"batch_uuid TEXT PK", "event_uuid TEXT NOT NULL", "session_uuid TEXT NOT NULL",
          "created_by_device_id TEXT NOT NULL", "status TEXT NOT NULL", "payload_file_path TEXT",
          "created_at TEXT NOT NULL", "attempted_at TEXT", "acknowledged_at TEXT", "response_json TEXT",
          "last_error_class TEXT"}},
        {"sync_batch_scans", {"batch_uuid TEXT NOT NULL PK", "client_scan_id TEXT NOT NULL PK"}},
        {"session_commit_log",
         {"session_uuid TEXT NOT NULL PK", "commit_device_id TEXT NOT NULL PK", "commit_leader_term INTEGER NOT NULL PK",
          "commit_sequence INTEGER NOT NULL PK", "client_scan_id TEXT NOT NULL", "payload_json TEXT NOT NULL",
          "master_seq INTEGER", "signed_scan BLOB", "signature BLOB", "certificate_id INTEGER"}},
        {"commit_certificates",
         {"id INTEGER PK", "certificate_fingerprint TEXT NOT NULL", "certificate_pem TEXT NOT NULL"}},
        {"commit_runs",
         {"session_uuid TEXT NOT NULL", "commit_device_id TEXT NOT NULL", "commit_leader_term INTEGER NOT NULL",
          "certificate_id INTEGER", "first INTEGER NOT NULL", "last INTEGER NOT NULL"}},
        {"receipt_changes",
         {"change_id INTEGER PK", "client_scan_id TEXT NOT NULL", "session_uuid TEXT NOT NULL", "event_uuid TEXT"}},
        {"guest_captures",
         {"client_scan_id TEXT PK", "event_uuid TEXT NOT NULL", "session_uuid TEXT NOT NULL",
          "envelope_hash TEXT NOT NULL", "record_json TEXT NOT NULL", "envelope_json TEXT NOT NULL",
          "state TEXT NOT NULL DEFAULT 'pending'", "resolution_json TEXT", "display_json TEXT"}},
        {"attendance_changes",
         {"change_id INTEGER PK", "subject TEXT NOT NULL", "event_uuid TEXT", "client_scan_id TEXT"}},
        {"attendance_snapshot",
         {"event_uuid TEXT PK", "watermark INTEGER NOT NULL", "total INTEGER NOT NULL", "checked INTEGER NOT NULL",
          "remaining INTEGER NOT NULL", "provisional INTEGER NOT NULL", "awaiting INTEGER NOT NULL",
          "attention INTEGER NOT NULL"}},
        {"attendance_snapshot_keys",
         {"event_uuid TEXT NOT NULL PK", "k TEXT NOT NULL PK", "ticket INTEGER NOT NULL", "initial INTEGER NOT NULL",
          "admitted_scans INTEGER NOT NULL", "provisional_scans INTEGER NOT NULL"}},
        {"attendance_snapshot_scans",
         {"event_uuid TEXT NOT NULL PK", "client_scan_id TEXT NOT NULL PK", "k TEXT NOT NULL",
          "admitted INTEGER NOT NULL", "provisional INTEGER NOT NULL", "awaiting INTEGER NOT NULL",
          "attention INTEGER NOT NULL"}},
        {"capture_operations",
         {"operation_uuid TEXT PK", "event_uuid TEXT NOT NULL", "session_uuid TEXT NOT NULL",
          "client_scan_id TEXT NOT NULL", "request_json TEXT NOT NULL", "result_json TEXT",
          "state TEXT NOT NULL DEFAULT 'pending'"}},
    };
    return tables;
}

// Maps each index name to its table and column list. Column order is part of the expectation,
// because SQLite can search an index only from its leading columns: (event_uuid, status) and
// (status, event_uuid) serve different queries.
const std::map<std::string, std::string> &expectedScopeIndexes()
{
    // The two commit_runs indexes share their first four columns and differ in the last, so a
    // search that fixes those four can go on to a range over either "first" or "last".
    static const std::map<std::string, std::string> indexes = {
        {"manifest_tickets_guest_ticket_uuid_idx", "manifest_tickets(guest_ticket_uuid)"},
        {"scan_events_guest_ticket_status_idx", "scan_events(guest_ticket_uuid, status)"},
        {"manifest_admission_lookup_idx", "manifest_tickets(event_uuid, admission_uuid)"},
        {"scan_admission_lookup_idx", "scan_events(event_uuid, admission_uuid)"},
        {"scan_events_payload_status_idx", "scan_events(payload_hash, status)"},
        {"scan_events_device_payload_idx", "scan_events(device_id, payload_hash)"},
        {"scan_events_session_seq_idx", "scan_events(session_uuid, master_seq)"},
        {"session_roster_session_device_idx", "session_roster(session_uuid, device_id)"},
        {"sync_batch_scans_scan_idx", "sync_batch_scans(client_scan_id, batch_uuid)"},
        {"sync_batches_session_status_idx", "sync_batches(event_uuid, session_uuid, status)"},
        {"manifest_issued_lookup_idx", "manifest_tickets(event_uuid, issued_ticket_uuid)"},
        {"scan_event_issued_lookup_idx", "scan_events(event_uuid, issued_ticket_uuid)"},
        {"scan_event_delivery_idx", "scan_events(event_uuid, sync_status)"},
        {"receipt_changes_session_idx", "receipt_changes(session_uuid, change_id)"},
        {"receipt_changes_event_idx", "receipt_changes(event_uuid, change_id)"},
        {"guest_captures_event_idx", "guest_captures(event_uuid, state)"},
        {"scan_events_event_resolved_idx", "scan_events(event_uuid, resolved_at)"},
        {"attendance_changes_event_idx", "attendance_changes(event_uuid, change_id)"},
        {"scan_events_origin_idx", "scan_events(session_uuid, device_id, origin_sequence)"},
        {"scan_events_owed_idx", "scan_events(event_uuid, session_uuid)"},
        {"scan_events_event_read_idx", "scan_events(event_uuid, read_order)"},
        {"commit_runs_first_idx",
         "commit_runs(session_uuid, commit_device_id, commit_leader_term, certificate_id, first)"},
        {"commit_runs_last_idx", "commit_runs(session_uuid, commit_device_id, commit_leader_term, certificate_id, last)"},
        {"session_commit_log_unchecked_idx", "session_commit_log(session_uuid)"},
    };
    return indexes;
}

// Gives the names in the map's order, which compares bytes: sync_batch_scans comes before
// sync_batches, as '_' sorts below 'e'. The names read from the database must arrive in the same
// order for the comparison to hold.
std::vector<std::string> keysOf(const std::map<std::string, Columns> &tables)
{
    std::vector<std::string> keys;
    for (const auto &[name, columns] : tables)
        keys.push_back(name);
    return keys;
}

} // namespace

class TestSchema : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void freshFileHoldsItsTables_data();
    void freshFileHoldsItsTables();
    void freshFileIndexesAndTriggers();
    void scanDefaults();
    void receiptFeedFollowsReceiptChanges();

private:
    // Replaced by each init(), so no test sees a database file left by another.
    std::unique_ptr<kr::test::TempAppDir> _dir;
    // Unlike the directory and the database, this is not rebuilt between tests; whatever a
    // database puts in it stays for the next one.
    InMemorySecureStorage _storage;
    std::unique_ptr<LocalDatabase> _store;
    // Connections obtained from _store in init(). They are for use within a test only, as
    // cleanup() closes the database they came from.
    SqliteConnectionPtr _main;
    SqliteConnectionPtr _scope;
};

// Runs before every test, and before every data row, so both rows of the table test get their own
// files.
void TestSchema::init()
{
    _dir = std::make_unique<kr::test::TempAppDir>();
    // The callback owns a copy of the path as a std::string, so it does not depend on _dir when
    // the database calls it later.
    _store = std::make_unique<LocalDatabase>([path = _dir->path().toStdString()] { return path; }, _storage, false);
    // The scope file belongs to an account, so the account is activated before the scope
    // connection is requested.
    await(_store->activateAccountScope("user-1"));
    _main = await(_store->_mainDatabase());
    _scope = await(_store->_scopeDatabase());
}

void TestSchema::cleanup()
{
    // Closing is asynchronous and is awaited before the object is destroyed, so that destruction
    // does not overtake it.
    await(_store->close());
    _store.reset();
}

void TestSchema::freshFileHoldsItsTables_data()
{
    QTest::addColumn<bool>("scopeFile");
    QTest::newRow("main file") << false;
    QTest::newRow("scope file") << true;
}

void TestSchema::freshFileHoldsItsTables()
{
    QFETCH(bool, scopeFile);
    // Both branches name objects of the same type, so these are references to the chosen member
    // and the chosen static map, without copies.
    const auto &db = scopeFile ? _scope : _main;
    const auto &expected = scopeFile ? expectedScopeTables() : expectedMainTables();
    // The main file's version is pinned as a literal and has to be edited here when it changes,
    // whereas the scope file's follows the constant.
    QCOMPARE(kr::test::userVersion(db), scopeFile ? LocalDatabase::kScopeSchemaVersion : 14);
    // Comparing the full name lists first catches extra tables as well as missing ones. The loop
    // below could not notice an extra table, since it visits the expected names only.
    QCOMPARE(kr::test::tableNames(db), keysOf(expected));
    for (const auto &[table, columns] : expected)
        QCOMPARE(kr::test::columnsOf(db, table), columns);
}

void TestSchema::freshFileIndexesAndTriggers()
{
    // The main file is expected to have no indexes or triggers at all; adding one there must be
    // reflected here.
    QVERIFY(kr::test::indexesOf(_main).empty());
    QVERIFY(kr::test::triggerNames(_main).empty());
    QCOMPARE(kr::test::indexesOf(_scope), expectedScopeIndexes());
    // Names only, in sorted order; what the triggers do is not checked here. There is a receipt
    // trigger for insert and for update but none named for delete, although the feed test expects
    // a deleted scan to leave the feed.
    QCOMPARE(kr::test::triggerNames(_scope),
             (std::vector<std::string>{"attendance_capture_delete", "attendance_capture_insert",
                                       "attendance_capture_update", "attendance_scan_delete", "attendance_scan_insert",
                                       "attendance_scan_update", "commit_runs_delete", "commit_runs_insert",
                                       "commit_runs_update", "scan_receipt_insert", "scan_receipt_update"}));
    // Looks at the stored CREATE text of two indexes, which the name and column comparison above
    // does not cover. A count(*) query returns one row even when nothing matches, so there is a
    // row to dereference and 0 is the passing value.
    QCOMPARE(await(_scope->queryFirst("SELECT count(*) AS n FROM sqlite_master WHERE sql LIKE '%IF NOT EXISTS%' AND "
                                      "type = 'index' AND name IN ('scan_events_session_seq_idx', "
                                      "'manifest_tickets_guest_ticket_uuid_idx')"))
                 ->at("n")
                 .get<int>(),
             0);
}

void TestSchema::scanDefaults()
{
    // Supplies the key and exactly those columns that are NOT NULL without a default. A new
    // required column without a default would make this insert fail.
    await(_scope->execute("INSERT INTO scan_events (client_scan_id, device_id, source, payload_hash, captured_at, "
                          "resolved_at, status, sync_status) VALUES ('s1', 'd1', 'camera', 'h', "
                          "'2026-03-14T18:00:00.000', '2026-03-14T18:00:00.000', 'accepted', 'localOnly')"));
    const auto row = await(_scope->queryFirst(
        "SELECT authority, origin_sequence, upload_attempt_count, admission_time_contract_version FROM scan_events"));
    // Comparing the dumped text checks types as well as values: 0 without quotes is a number, not
    // the string "0". It also relies on the row keeping the order of the SELECT, since sorted keys
    // would put admission_time_contract_version first.
    QCOMPARE(row->dump(),
             std::string(R"({"authority":"provisional","origin_sequence":0,"upload_attempt_count":0,)"
                         R"("admission_time_contract_version":0})"));
}

void TestSchema::receiptFeedFollowsReceiptChanges()
{
    // Varies only what decides whether a scan enters the feed: its session and its receipt. A
    // nullptr argument is bound as SQL NULL.
    const auto insertScan = [this](const char *id, const SqlValue &session, const SqlValue &receipt) {
        await(_scope->execute("INSERT INTO scan_events (client_scan_id, session_uuid, event_uuid, device_id, source, "
                              "payload_hash, captured_at, resolved_at, status, sync_status, server_receipt_json) "
                              "VALUES (?, ?, 'e1', 'd1', 'camera', 'h', 't', 't', 'accepted', 'synced', ?)",
                              {std::string(id), session, receipt}));
    };
    // Renders the feed as "change_id:scan " pairs in ascending order, so one string shows
    // membership, order and numbering. The trailing space is part of the expected texts.
    const auto feed = [this] {
        std::string text;
        for (const auto &row : await(_scope->query("SELECT change_id, client_scan_id FROM receipt_changes ORDER BY change_id")))
            text += std::to_string(row.at("change_id").get<int>()) + ":" + row.at("client_scan_id").get<std::string>() + " ";
        return text;
    };
    // The first two scans have both a session and a receipt and take numbers 1 and 2. The next two
    // lack one or the other and must add nothing.
    insertScan("a", std::string("s1"), std::string(R"({"status":"accepted"})"));
    insertScan("b", std::string("s1"), std::string(R"({"status":"accepted"})"));
    insertScan("no-session", nullptr, std::string(R"({"status":"accepted"})"));
    insertScan("no-receipt", std::string("s1"), nullptr);
    QCOMPARE(feed(), std::string("1:a 2:b "));

    // Assigning the column its own value still runs an UPDATE, but the receipt is the same, so no
    // new number may be handed out.
    await(_scope->execute("UPDATE scan_events SET server_receipt_json = server_receipt_json WHERE client_scan_id = 'a'"));
    QCOMPARE(feed(), std::string("1:a 2:b "));
    // A real change moves the scan instead of listing it twice: 1:a disappears and 3:a is added. A
    // reader that had already got as far as 2 therefore meets "a" again by asking for higher
    // numbers.
    await(_scope->execute(R"(UPDATE scan_events SET server_receipt_json = '{"status":"rejected"}' WHERE client_scan_id = 'a')"));
    QCOMPARE(feed(), std::string("2:b 3:a "));
    // A changed receipt does not bring in a scan that still has no session, so this update uses no
    // number.
    await(_scope->execute(R"(UPDATE scan_events SET server_receipt_json = '{}' WHERE client_scan_id = 'no-session')"));
    // Going from NULL to '{}' counts as a change and gives 4:no-receipt. A plain <> in SQL would
    // miss it, because comparing with NULL yields NULL rather than true.
    await(_scope->execute(R"(UPDATE scan_events SET server_receipt_json = '{}' WHERE client_scan_id = 'no-receipt')"));
    QCOMPARE(feed(), std::string("2:b 3:a 4:no-receipt "));

    // Deleting a scan takes its feed row along and leaves the other numbers as they were, so gaps
    // in change_id are normal.
    await(_scope->execute("DELETE FROM scan_events WHERE client_scan_id = 'b'"));
    QCOMPARE(feed(), std::string("3:a 4:no-receipt "));
}

// The tests need an event loop for await but no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"

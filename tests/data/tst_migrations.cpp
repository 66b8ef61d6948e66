/*
 * Plants store files of old schema versions on disk, opens them so that the upgrade runs, and
 * compares the resulting schema and rows with expected values. Most tests write the legacy file
 * first and then open it through the LocalDatabase in _store, because opening is what starts the
 * upgrade. There are two kinds of file, one per account scope and one main file, each with its own
 * version count. Row checks mostly flatten a query into one string, so a single comparison covers
 * values, column order and row order. Each run gets a new directory and store, so an upgraded file
 * is not seen by the next run.
 */
#include "core/crypto.h"
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/legacy_store_fixtures.h"
#include "support/store_schema_probe.h"
#include "support/temp_app_dir.h"

#include <QtTest>

#include <algorithm>

using namespace kr;
using kr::test::await;
using kr::test::StoreFileKind;

namespace {

// scanInsert() fills these ten columns by position, so a change here needs the same change in its
// VALUES list and in the hand-written 'event-2' insert further down. Columns that an old version
// may lack stay out and come in through extraColumns.
const char *const kScanColumns = "client_scan_id, session_uuid, event_uuid, device_id, source, payload_hash, "
                                 "captured_at, resolved_at, status, sync_status";

// A scan row of an old file; `extra` names further columns and their values.
std::string scanInsert(const std::string &id, const std::string &session, const std::string &capturedAt,
                       const std::string &status, const std::string &syncStatus, const std::string &extraColumns = "",
                       const std::string &extraValues = "")
{
    // Session and extraValues go in as raw SQL, so callers pass "'s1'" or "NULL", and both extras
    // must begin with a comma. The payload hash follows from the id ("a1" gives 'hash-a1'), and
    // the captured and resolved times are the same text.
    return std::string("INSERT INTO scan_events (") + kScanColumns + extraColumns + ") VALUES ('" + id + "', " +
           session + ", 'event-1', 'device-1', 'camera', 'hash-" + id + "', '" + capturedAt + "', '" + capturedAt +
           "', '" + status + "', '" + syncStatus + "'" + extraValues + ")";
}

// For connections that a test opens by path, apart from those _store holds; the test has to close
// them itself.
SqliteOpenOptions ownConnection()
{
    SqliteOpenOptions options;
    options.singleInstance = false;
    return options;
}

// Reduces column definitions to names: "note TEXT" gives "note", and text without a space is kept
// whole because find() returns npos. Sorting matters since ALTER TABLE appends columns at the end,
// so an upgraded table can hold the same columns in another order than a fresh one.
std::vector<std::string> sortedNames(const std::vector<std::string> &columns)
{
    std::vector<std::string> names;
    for (const auto &column : columns)
        names.push_back(column.substr(0, column.find(' ')));
    std::sort(names.begin(), names.end());
    return names;
}

// Joins cells with "|" and ends each row with a newline; no rows give an empty string. Text is
// written without quotes and other values as JSON, so SQL NULL reads "null" and the number 1 looks
// the same as the text '1'. Expected strings follow the column order of the SELECT.
std::string rowsText(const SqlRows &rows)
{
    std::string text;
    for (const auto &row : rows) {
        for (auto it = row.begin(); it != row.end(); ++it)
            text += (it == row.begin() ? "" : "|") + (it->is_string() ? it->get<std::string>() : it->dump());
        text += "\n";
    }
    return text;
}

} // namespace

// Qt Test uses one object for the whole run: _dir and _store are replaced by init(), while
// _storage lives on through all the tests.
class TestMigrations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before and cleanup() after each test function, once per data row. A
    // slot ending in _data supplies the rows for the slot with the same name.
    void init();
    void cleanup();
    void upgradedFileHasTheCurrentShape_data();
    void upgradedFileHasTheCurrentShape();
    void existingRowsTakeTheNewDefaults_data();
    void existingRowsTakeTheNewDefaults();
    void committedScansGainCommitIdentities();
    void originSequencesContinuePerDevice();
    void onlyCanonicalFingerprintsAreTrusted();
    void scansTakeTheAdmissionIdOfTheirTicket();
    void storedReceiptsSeedTheFeedInRowOrder();
    void oldTicketTableIsRebuiltOnePerPayload();
    void commitsStoredWholeStayReadable();
    void oldScansOrderAsBefore();
    void failedUpgradeChangesNothingAndIsRetried_data();
    void failedUpgradeChangesNothingAndIsRetried();

private:
    // Not reset in cleanup(), so the directory outlasts the store that works in it and goes when
    // init() assigns the next one.
    std::unique_ptr<kr::test::TempAppDir> _dir;
    // Declared before _store, so that it is destroyed after the store that was built with it.
    InMemorySecureStorage _storage;
    std::unique_ptr<LocalDatabase> _store;

    // Has to match the path LocalDatabase derives for the account that openStore() activates. With
    // another user id or prefix the store would miss the planted file, and the test would look at
    // a different one.
    QString scopeFile() const
    {
        return _dir->filePath(QString::fromStdString("korimbet_raruda_account_" +
                                                     crypto::sha256Hex(std::string_view("user-1")) + ".sqlite"));
    }
    QString mainFile() const { return _dir->filePath(QStringLiteral("korimbet_raruda.sqlite")); }
    QString fileOf(StoreFileKind kind) const { return kind == StoreFileKind::scope ? scopeFile() : mainFile(); }
    // Opens the planted file through the store, which upgrades it on the way; a failed upgrade
    // comes out of here as an exception. The connection belongs to _store, so tests leave closing
    // it to cleanup().
    SqliteConnectionPtr openStore(StoreFileKind kind)
    {
        if (kind == StoreFileKind::main)
            return await(_store->_mainDatabase());
        // The account decides which scope file is used, so it must be active before the scope
        // database is asked for.
        await(_store->activateAccountScope("user-1"));
        return await(_store->_scopeDatabase());
    }
    // Runs the content statements on a file of the given version, in order, before the store sees
    // it. A statement that adds a column must therefore precede the inserts that use it.
    SqliteConnectionPtr openScope(const std::vector<std::string> &content, int version)
    {
        kr::test::writeLegacyFile(scopeFile(), StoreFileKind::scope, version, content);
        return openStore(StoreFileKind::scope);
    }
};

void TestMigrations::init()
{
    _dir = std::make_unique<kr::test::TempAppDir>();
    // The callback holds its own copy of the path, independent of _dir. Tests write their legacy
    // file after this point, so the store must not open any file before openStore() asks for it.
    _store = std::make_unique<LocalDatabase>([path = _dir->path().toStdString()] { return path; }, _storage, false);
}

// Closing is awaited before the store is destroyed, so its connections are finished first. It must
// also work on a store that was never opened, as in oldTicketTableIsRebuiltOnePerPayload().
void TestMigrations::cleanup()
{
    await(_store->close());
    _store.reset();
}

// Covers each older version by itself, since a file may be upgraded from any of them in one go.
void TestMigrations::upgradedFileHasTheCurrentShape_data()
{
    QTest::addColumn<StoreFileKind>("kind");
    QTest::addColumn<int>("version");
    // Follows kScopeSchemaVersion, so raising the scope version adds a row here by itself, and the
    // legacy fixtures must then be able to write that version.
    for (int version = 1; version < LocalDatabase::kScopeSchemaVersion; ++version)
        QTest::addRow("scope file %d", version) << StoreFileKind::scope << version;
    // The main version is the literal 14 here and in the two userVersion() checks below; raising
    // it means changing all three.
    for (int version = 1; version < 14; ++version)
        QTest::addRow("main file %d", version) << StoreFileKind::main << version;
}

// Takes a newly created file as the standard, so a schema change made only in the creation code or
// only in the upgrade steps shows up as a difference.
void TestMigrations::upgradedFileHasTheCurrentShape()
{
    QFETCH(StoreFileKind, kind);
    QFETCH(int, version);
    kr::test::writeLegacyFile(fileOf(kind), kind, version);
    auto upgraded = openStore(kind);
    QCOMPARE(kr::test::userVersion(upgraded), kind == StoreFileKind::scope ? LocalDatabase::kScopeSchemaVersion : 14);

    // Fresh files of both kinds, for comparison.
    kr::test::TempAppDir referenceDir;
    // Uses the same account id and secure storage as _store, but its own directory, so the two
    // stores work on different files.
    LocalDatabase reference([path = referenceDir.path().toStdString()] { return path; }, _storage, false);
    await(reference.activateAccountScope("user-1"));
    // Opened for main files too, because the guest-capture tables have their counterpart in the
    // scope file and not in a fresh main file.
    auto freshScope = await(reference._scopeDatabase());
    auto fresh = kind == StoreFileKind::scope ? freshScope : await(reference._mainDatabase());

    auto expectedTables = kr::test::tableNames(fresh);
    auto expectedIndexes = kr::test::indexesOf(fresh);
    if (kind == StoreFileKind::main) {
        // Upgraded main files also keep the (empty, unread) guest-capture tables.
        expectedTables.insert(expectedTables.end(), {"capture_operations", "guest_captures"});
        // The two names were appended at the end, so the list is sorted again to match the order
        // tableNames() gives.
        std::sort(expectedTables.begin(), expectedTables.end());
        expectedIndexes["guest_captures_event_idx"] = "guest_captures(event_uuid, state)";
    }
    QCOMPARE(kr::test::tableNames(upgraded), expectedTables);
    for (const auto &table : expectedTables) {
        // Picks the file to compare with, table by table: a fresh main file has no guest-capture
        // tables, so their columns are checked against the fresh scope file.
        const bool guestTable = table == "guest_captures" || table == "capture_operations";
        const auto &source = guestTable ? freshScope : fresh;
        QCOMPARE(sortedNames(kr::test::columnsOf(upgraded, table)), sortedNames(kr::test::columnsOf(source, table)));
    }
    // The whole index map must be equal, so an index left over from an old version fails as surely
    // as a missing one. Triggers are compared by name, not by body.
    QCOMPARE(kr::test::indexesOf(upgraded), expectedIndexes);
    QCOMPARE(kr::test::triggerNames(upgraded), kr::test::triggerNames(fresh));
    await(reference.close());
}

// The version in a row is that of the file before the upgrade. The content may hold several
// statements in one string, the query must yield one row, and the expected JSON lists its keys in
// SELECT order.
void TestMigrations::existingRowsTakeTheNewDefaults_data()
{
    QTest::addColumn<StoreFileKind>("kind");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");
    // The insert names four columns, so the three selected ones have to come from the upgrade:
    // empty text for the device and creation time, null for the file path.
    QTest::newRow("scope 1: upload bookkeeping")
        << StoreFileKind::scope << 1
        << "INSERT INTO sync_batches (batch_uuid, event_uuid, session_uuid, status) VALUES ('b1', 'e1', 's1', 'pending')"
        << "SELECT created_by_device_id, created_at, payload_file_path FROM sync_batches" << R"({"created_by_device_id":"","created_at":"","payload_file_path":null})";
    QTest::newRow("scope 2: feedback dismissal")
        << StoreFileKind::scope << 2 << QString::fromStdString(scanInsert("a", "'s1'", "t1", "accepted", "localOnly"))
        << "SELECT upload_attempt_count, feedback_dismissed_at FROM scan_events" << R"({"upload_attempt_count":0,"feedback_dismissed_at":null})";
    // Checks a value that must survive, admission_uuid, next to those that are filled in: no note,
    // revision 0, and assigned set to 1.
    QTest::newRow("scope 7: guest notes")
        << StoreFileKind::scope << 7
        << "INSERT INTO manifest_tickets (event_uuid, guest_ticket_uuid, qr_payload_hash, ticket_name, "
           "ticket_holder_name, quantity, admission_uuid) VALUES ('e1', 'g1', 'h1', 'VIP', 'Ada', 1, 'adm-1')"
        << "SELECT admission_uuid, note, note_revision, assigned FROM manifest_tickets" << R"({"admission_uuid":"adm-1","note":null,"note_revision":0,"assigned":1})";
    // Contract version 0 with a null check-in time is what a row from before these columns gets.
    // Authority stays "provisional" although the scan is synced, as the insert sets none.
    QTest::newRow("scope 8: admission-time contract")
        << StoreFileKind::scope << 8 << QString::fromStdString(scanInsert("a", "'s1'", "t1", "accepted", "synced"))
        << "SELECT admission_time_contract_version, admission_check_in_at, authority FROM scan_events" << R"({"admission_time_contract_version":0,"admission_check_in_at":null,"authority":"provisional"})";
    QTest::newRow("main 4: account roles")
        << StoreFileKind::main << 4
        << "INSERT INTO auth_sessions (scanner_user_id, display_name, email, expires_at) VALUES ('u1', 'Ada', "
           "'ada@example.org', '2026-03-15T18:00:00.000Z')"
        << "SELECT scanner_user_id, roles_json, is_admin FROM auth_sessions" << R"({"scanner_user_id":"u1","roles_json":"[]","is_admin":0})";
    // The subquery counts event_raruda in sqlite_master, so one result row shows both that the
    // device was kept and that the event table was dropped.
    QTest::newRow("main 6: station kept, event tables gone")
        << StoreFileKind::main << 6
        << "INSERT INTO local_devices (device_id, device_name, platform, app_version, host_capable, created_at) "
           "VALUES ('d1', 'Door scanner', 'macos', '1.0.0', 1, '2026-03-14T18:00:00.000'); INSERT INTO event_raruda "
           "(event_uuid, name, starts_at, venue_summary, raruda_status) VALUES ('e1', 'Gala', 't', 'Hall', 'approved')"
        << "SELECT device_id, last_participant_label, (SELECT count(*) FROM sqlite_master WHERE name = "
           "'event_raruda') AS event_tables FROM local_devices" << R"({"device_id":"d1","last_participant_label":null,"event_tables":0})";
}

// Comparing the JSON text keeps types apart: 0, "0", "" and null all differ, which rowsText()
// would partly hide.
void TestMigrations::existingRowsTakeTheNewDefaults()
{
    QFETCH(StoreFileKind, kind);
    QFETCH(int, version);
    QFETCH(QString, content);
    QFETCH(QString, query);
    QFETCH(QString, expected);
    kr::test::writeLegacyFile(fileOf(kind), kind, version, {content.toStdString()});
    auto db = openStore(kind);
    const auto rows = await(db->query(query.toStdString()));
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(QString::fromStdString(rows.front().dump()), expected);
}

// Version 3 rows have a master_seq but no commit identity, so the upgrade must derive one. It also
// has to sort each scan into record kind, authority and sync status from what was stored.
void TestMigrations::committedScansGainCommitIdentities()
{
    // A scan with a master_seq counts as committed; c1 leaves these columns out and so ends up
    // without an identity.
    const std::string seq = ", master_seq, server_status";
    auto db = openScope(
        {
            // Session A: three committed admissions, captured in this order.
            scanInsert("a2", "'session-a'", "2026-03-14T18:00:02.000", "accepted", "pendingBackend", seq, ", 7, NULL"),
            scanInsert("a1", "'session-a'", "2026-03-14T18:00:01.000", "accepted", "pendingBackend", seq, ", 3, NULL"),
            scanInsert("a3", "'session-a'", "2026-03-14T18:00:03.000", "alreadyCheckedIn", "pendingMaster", seq,
                       ", 9, NULL"),
            // Session B: synced scans whose stored server status is or is not a final verdict.
            scanInsert("b1", "'session-b'", "2026-03-14T18:01:01.000", "accepted", "synced", seq,
                       ", 1, ' Already_Checked_In '"),
            scanInsert("b2", "'session-b'", "2026-03-14T18:01:02.000", "accepted", "synced", seq, ", 2, 'mystery'"),
            scanInsert("b3", "'session-b'", "2026-03-14T18:01:03.000", "accepted", "synced", seq, ", 3, NULL"),
            scanInsert("b4", "'session-b'", "2026-03-14T18:01:04.000", "accepted", "synced", seq, ", 4, 'observed'"),
            scanInsert("b5", "'session-b'", "2026-03-14T18:01:05.000", "accepted", "synced", seq,
                       ", 5, 'awaiting_guest_confirmation'"),
            // Never committed, and committed without a session.
            scanInsert("c1", "NULL", "2026-03-14T18:02:01.000", "wrongEvent", "localOnly"),
            scanInsert("c2", "NULL", "2026-03-14T18:02:02.000", "accepted", "pendingBackend", seq, ", 4, NULL"),
        },
        3);
    const auto rows = await(db->query(
        "SELECT client_scan_id, status, local_verdict, decision_status, record_kind, authority, sync_status, "
        "commit_device_id, commit_leader_term, commit_sequence, origin_sequence FROM scan_events ORDER BY client_scan_id"));
    // Sequences are dense within a session: master_seq 3, 7, 9 become 1, 2, 3 although a2 was
    // inserted first. ' Already_Checked_In ' is recognised despite spaces and case and replaces
    // b1's status, while local_verdict keeps "accepted". 'observed' counts as a receipt too, but
    // 'mystery', NULL and 'awaiting_guest_confirmation' do not, so those synced scans turn
    // "failed". c1 and c2 share origin numbering, so a missing session forms a group of its own.
    QCOMPARE(rowsText(rows),
             std::string("a1|accepted|accepted|accepted|admissionCommand|hostCommit|pendingBackend|legacy|0|1|1\n"
                         "a2|accepted|accepted|accepted|admissionCommand|hostCommit|pendingBackend|legacy|0|2|2\n"
                         "a3|alreadyCheckedIn|alreadyCheckedIn|alreadyCheckedIn|observation|hostCommit|pendingMaster|legacy|0|3|3\n"
                         "b1|alreadyCheckedIn|accepted|alreadyCheckedIn|admissionCommand|serverReceipt|synced|legacy|0|1|1\n"
                         "b2|accepted|accepted|accepted|admissionCommand|hostCommit|failed|legacy|0|2|2\n"
                         "b3|accepted|accepted|accepted|admissionCommand|hostCommit|failed|legacy|0|3|3\n"
                         "b4|accepted|accepted|accepted|admissionCommand|serverReceipt|synced|legacy|0|4|4\n"
                         "b5|accepted|accepted|accepted|admissionCommand|hostCommit|failed|legacy|0|5|5\n"
                         "c1|wrongEvent|wrongEvent|wrongEvent|observation|provisional|localOnly|null|null|null|1\n"
                         "c2|accepted|accepted|accepted|admissionCommand|hostCommit|pendingBackend|legacy|0|1|2\n"));

    // Each committed scan of a session has its log entry, holding the row as it was written.
    const auto log = await(db->query("SELECT session_uuid, commit_sequence, client_scan_id FROM session_commit_log "
                                     "ORDER BY session_uuid, commit_sequence"));
    // c2 has a commit identity but no session, so it gets no entry in this log.
    QCOMPARE(rowsText(log), std::string("session-a|1|a1\nsession-a|2|a2\nsession-a|3|a3\nsession-b|1|b1\n"
                                        "session-b|2|b2\nsession-b|3|b3\nsession-b|4|b4\nsession-b|5|b5\n"));
    // b1 is a telling choice, as the upgrade changes its status: the logged row must already carry
    // the changed values to equal the table row.
    const auto stored = await(db->queryFirst("SELECT payload_json FROM session_commit_log WHERE client_scan_id = 'b1'"));
    // A scan column added by a later schema version has to join the erase list below, or this row
    // would hold a key that the logged one lacks.
    auto row = *await(db->queryFirst("SELECT * FROM scan_events WHERE client_scan_id = 'b1'"));
    // Columns added after the commit model are not part of what was logged.
    for (const char *later : {"note", "capture_policy_json", "capture_envelope_hash", "guest_confirmation_json",
                              "admission_time_contract_version", "admission_check_in_at", "admission_uuid", "read_order"})
        row.erase(later);
    QVERIFY(json::sameValue(json::parse(stored->at("payload_json").get<std::string>()), row));
}

void TestMigrations::originSequencesContinuePerDevice()
{
    const std::string origin = ", origin_sequence";
    // The ALTER comes first because the inserts name its column. The upgrade must then cope with a
    // column that it would otherwise add itself.
    auto db = openScope(
        {
            // An interrupted earlier upgrade left the origin column in place.
            "ALTER TABLE scan_events ADD COLUMN origin_sequence INTEGER NOT NULL DEFAULT 0",
            scanInsert("r1", "'s1'", "t1", "accepted", "localOnly", origin, ", 0"),
            scanInsert("r2", "'s1'", "t2", "accepted", "localOnly", origin, ", 0"),
            scanInsert("r3", "'s1'", "t3", "accepted", "localOnly", origin, ", 0"),
            scanInsert("r4", "'s1'", "t4", "accepted", "localOnly", origin, ", 5"),
            scanInsert("r5", "'s1'", "t5", "accepted", "localOnly", origin, ", 0"),
            scanInsert("x1", "'s2'", "t1", "accepted", "localOnly", origin, ", 0"),
        },
        3);
    const auto rows = await(db->query("SELECT client_scan_id, origin_sequence FROM scan_events ORDER BY client_scan_id"));
    // Zero means not numbered yet. r1 to r3 get 1 to 3, r4 keeps its 5, and r5 continues from
    // there with 6, leaving 4 unused. x1 has the same device but starts at 1, so the count runs
    // per session as well.
    QCOMPARE(rowsText(rows), std::string("r1|1\nr2|2\nr3|3\nr4|5\nr5|6\nx1|1\n"));
}

// A fingerprint carries over into the trust tables only as 64 lowercase hex digits; other roster
// rows must leave no trace there.
void TestMigrations::onlyCanonicalFingerprintsAreTrusted()
{
    const std::string good(64, 'a');
    // The fingerprint is passed as an SQL literal, quotes included, so that NULL can be given too.
    const auto roster = [](const std::string &device, const std::string &fingerprint) {
        return "INSERT INTO session_roster (session_uuid, event_uuid, device_id, device_name, platform, host_capable, "
               "current_ip, role, leader_term, last_seen_at, certificate_fingerprint) VALUES ('s1', 'e1', '" +
               device + "', 'Door', 'macos', 1, '192.0.2.7', 'peer', 1, 't', " + fingerprint + ")";
    };
    // Each bad row breaks one rule: 63 digits, an uppercase letter at full length, a letter
    // outside hex at full length, and no value at all.
    auto db = openScope({roster("good", "'" + good + "'"), roster("short", "'" + std::string(63, 'a') + "'"),
                         roster("upper", "'" + std::string(63, 'a') + "A'"), roster("other", "'" + std::string(63, 'a') + "g'"),
                         roster("none", "NULL")},
                        4);
    QCOMPARE(rowsText(await(db->query("SELECT device_id, certificate_fingerprint, current_ip FROM trusted_session_devices"))),
             "good|" + good + "|192.0.2.7\n");
    QCOMPARE(rowsText(await(db->query("SELECT device_id, certificate_fingerprint FROM trusted_session_commit_certificates"))),
             "good|" + good + "\n");
}

// Checks how a scan finds its ticket: by payload hash first, then by issued ticket, then by guest
// ticket, and failing these from its own ids.
void TestMigrations::scansTakeTheAdmissionIdOfTheirTicket()
{
    const auto ticket = [](const std::string &guest, const std::string &hash, const std::string &issued) {
        return "INSERT INTO manifest_tickets (event_uuid, guest_ticket_uuid, qr_payload_hash, ticket_name, "
               "ticket_holder_name, quantity, issued_ticket_uuid) VALUES ('event-1', '" +
               guest + "', '" + hash + "', 'VIP', 'Ada', 1, " + issued + ")";
    };
    const std::string ids = ", guest_ticket_uuid, issued_ticket_uuid";
    auto db = openScope(
        {
            ticket("guest-1", "hash-by-payload", "'issued-1'"),
            ticket("", "hash-t2", "'issued-2'"),
            // By payload hash (the scan's own hash is hash-<id>).
            ticket("guest-p", "hash-p1", "NULL"),
            scanInsert("p1", "'s1'", "t1", "accepted", "localOnly", ids, ", 'own-guest', NULL"),
            // By issued ticket.
            scanInsert("i1", "'s1'", "t2", "accepted", "localOnly", ids, ", '', 'issued-2'"),
            // By guest ticket.
            scanInsert("g1", "'s1'", "t3", "accepted", "localOnly", ids, ", 'guest-1', NULL"),
            // No ticket: its own ids, guest first.
            scanInsert("o1", "'s1'", "t4", "accepted", "localOnly", ids, ", 'guest-z', 'issued-z'"),
            scanInsert("o2", "'s1'", "t5", "accepted", "localOnly", ids, ", '', 'issued-y'"),
            scanInsert("o3", "'s1'", "t6", "accepted", "localOnly", ids, ", '', NULL"),
            // A blank guest id never matches a ticket with a blank guest id.
            scanInsert("b1", "'s1'", "t7", "accepted", "localOnly", ids, ", '', 'issued-x'"),
            // The same payload in another event does not match.
            "INSERT INTO scan_events (" + std::string(kScanColumns) +
                ") VALUES ('e2', 's1', 'event-2', 'device-1', 'camera', 'hash-p1', 't8', 't8', 'accepted', 'localOnly')",
        },
        5);
    // A ticket's admission id is its guest id, or the issued id when the guest id is blank:
    // guest-1 wins over issued-1, while the ticket with '' takes issued-2.
    QCOMPARE(rowsText(await(db->query("SELECT qr_payload_hash, admission_uuid FROM manifest_tickets ORDER BY qr_payload_hash"))),
             std::string("hash-by-payload|guest-1\nhash-p1|guest-p\nhash-t2|issued-2\n"));
    // p1 takes guest-p from the payload match in spite of its own 'own-guest'. Had blank guest ids
    // matched, b1 would show issued-2 from the blank ticket instead of its own issued-x. e2 shares
    // p1's hash but lies in event-2 and has no ids, so it stays null.
    QCOMPARE(rowsText(await(db->query("SELECT client_scan_id, admission_uuid FROM scan_events ORDER BY client_scan_id"))),
             std::string("b1|issued-x\ne2|null\ng1|guest-1\ni1|issued-2\no1|guest-z\no2|issued-y\no3|null\np1|guest-p\n"));
}

void TestMigrations::storedReceiptsSeedTheFeedInRowOrder()
{
    const std::string receipt = ", server_receipt_json";
    auto db = openScope(
        {
            scanInsert("later-id-first-row", "'s1'", "t2", "accepted", "synced", receipt, R"(, '{"status":"accepted"}')"),
            scanInsert("a-second-row", "'s1'", "t1", "accepted", "synced", receipt, R"(, '{"status":"accepted"}')"),
            scanInsert("no-session", "NULL", "t3", "accepted", "synced", receipt, R"(, '{"status":"accepted"}')"),
            scanInsert("no-receipt", "'s1'", "t4", "accepted", "pendingBackend"),
        },
        6);
    // Change ids follow the order of insertion: the first row has both the later time and the
    // later id, yet gets 1. Scans without a session or without a receipt are left out.
    QCOMPARE(rowsText(await(db->query("SELECT change_id, client_scan_id FROM receipt_changes ORDER BY change_id"))),
             std::string("1|later-id-first-row\n2|a-second-row\n"));
    // Plain SQL with no store method involved, so the feed must follow at the database level. The
    // scan's entry moves from 1 to 3 instead of gaining a second one, and a reader that has
    // reached change 2 still finds the new receipt.
    await(db->execute(R"(UPDATE scan_events SET server_receipt_json = '{"status":"rejected"}' WHERE client_scan_id = 'later-id-first-row')"));
    QCOMPARE(rowsText(await(db->query("SELECT change_id, client_scan_id FROM receipt_changes ORDER BY change_id"))),
             std::string("2|a-second-row\n3|later-id-first-row\n"));
}

void TestMigrations::commitsStoredWholeStayReadable()
{
    // Written compactly and in the key order that json::dump() must give back, since the checks
    // below compare the text exactly.
    const std::string payload =
        R"({"client_scan_id":"a","session_uuid":"s1","commit_device_id":"d","commit_leader_term":1,)"
        R"("commit_sequence":2,"master_seq":5,"host_commit_proof":{"payload_base64":"e30=","signature_base64":"",)"
        R"("certificate_pem":"pem"}})";
    // The log row's session, device, term, sequence and scan id repeat what the payload says. No
    // scan_events row is added, so the commit has to be readable from the log alone.
    auto db = openScope({"INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, "
                         "commit_sequence, client_scan_id, payload_json) VALUES ('s1', 'd', 1, 2, 'a', '" +
                         payload + "')"},
                        11);
    const auto log = await(_store->loadCommitLog("s1"));
    QCOMPARE(log.size(), size_t(1));
    QCOMPARE(json::dump(log.front()), payload);
    // One commit with sequence 2 makes a run that starts and ends at 2.
    QCOMPARE(await(_store->loadCommitRuns("s1")),
             (std::vector<CommitRun>{{.commitDeviceId = "d", .commitLeaderTerm = 1, .first = 2, .last = 2}}));
    const auto unchecked = await(_store->loadUncheckedCommits("s1"));
    QCOMPARE(unchecked.size(), size_t(1));
    QCOMPARE(json::dump(unchecked.front()), payload);
    QCOMPARE(await(_store->loadUncoveredCommits("s1", Json::object(), 5, Json::object())).size(), size_t(1));
}

// Rows of a file written before reads were ordered take the instant of
// their resolved time: the deck shows them as it did, newest first.
void TestMigrations::oldScansOrderAsBefore()
{
    std::vector<std::string> rows;
    // 7 and 24 have no common factor, so i * 7 % 24 hits each second from 0 to 23 once: 0, 7, 14,
    // 21, 4 and so on.
    for (int i = 0; i < 24; ++i) {
        // Written out of order, as replays of other doors are.
        const int second = (i * 7) % 24;
        rows.push_back(scanInsert("old-" + std::to_string(second), "'s1'",
                                  Timestamp::local(2026, 3, 14, 18, 0, second, 250000).toIso8601(), "accepted",
                                  "synced"));
    }
    // A time that cannot be parsed must not stop the upgrade; the row simply gets no read order.
    rows.push_back(scanInsert("unreadable-time", "'s1'", "t1", "accepted", "synced"));
    auto db = openScope(rows, 12);
    const auto cards = await(_store->loadRecentScans("event-1"));
    std::vector<std::string> ids;
    for (const auto &card : cards)
        ids.push_back(card.clientScanId());
    std::vector<std::string> expected;
    // 25 rows were written but 20 are expected back, seconds 23 down to 4. The four oldest and the
    // row without a readable time fall outside that page.
    for (int second = 23; second >= 4; --second)
        expected.push_back("old-" + std::to_string(second));
    QCOMPARE(ids, expected);
    // The quarter second must survive, as the value is compared in microseconds. Both sides are
    // built with Timestamp::local, so the result does not depend on the machine's time zone.
    QCOMPARE(rowsText(await(db->query("SELECT read_order FROM scan_events WHERE client_scan_id IN ('old-0', "
                                      "'unreadable-time') ORDER BY client_scan_id"))),
             std::to_string(Timestamp::local(2026, 3, 14, 18, 0, 0, 250000).microsSinceEpoch()) + "\nnull\n");
}

// Runs the rebuild step alone on a version 2 file, through its own connection and without opening
// _store.
void TestMigrations::oldTicketTableIsRebuiltOnePerPayload()
{
    const auto ticket = [](const std::string &guest, const std::string &hash, const std::string &name) {
        // No column list, so this relies on the version 2 table having exactly these seven columns
        // in this order.
        return "INSERT INTO manifest_tickets VALUES ('e1', '" + guest + "', '" + hash + "', '" + name + "', 'Ada', 1, NULL)";
    };
    kr::test::writeLegacyFile(mainFile(), StoreFileKind::main, 2,
                              {ticket("g1", "h1", "first"), ticket("g2", "h1", "second"), ticket("g3", "h2", "third")});
    auto db = await(SqliteConnection::open(mainFile().toStdString(), ownConnection()));
    await(db->transaction([](SqlTransaction tx) { return LocalDatabase::_rebuildManifestTickets(tx); }));
    // g1 and g2 share payload h1, and the rebuilt table keeps one row per payload: the one written
    // first. Kept tickets come out as assigned.
    QCOMPARE(rowsText(await(db->query("SELECT qr_payload_hash, ticket_name, assigned FROM manifest_tickets ORDER BY qr_payload_hash"))),
             std::string("h1|first|1\nh2|third|1\n"));
    // SQLite drops indexes along with their table, so a rebuild has to create this one again; at()
    // throws if it is missing.
    QCOMPARE(kr::test::indexesOf(db).at("manifest_tickets_guest_ticket_uuid_idx"), "manifest_tickets(guest_ticket_uuid)");
    await(db->close());
}

void TestMigrations::failedUpgradeChangesNothingAndIsRetried_data()
{
    QTest::addColumn<StoreFileKind>("kind");
    QTest::addColumn<int>("version");
    QTest::newRow("scope file") << StoreFileKind::scope << 3;
    QTest::newRow("main file") << StoreFileKind::main << 8;
}

// An upgrade has to be all or nothing: after an error the file must be as it was, and the same
// store must be able to try again.
void TestMigrations::failedUpgradeChangesNothingAndIsRetried()
{
    QFETCH(StoreFileKind, kind);
    QFETCH(int, version);
    // Two scans that claim one commit identity: the commit log refuses the second.
    std::vector<std::string> content;
    // The main file of this version has no scan table of its own, so the test creates one with the
    // columns that scanInsert() and the commit values need.
    if (kind == StoreFileKind::main)
        content.push_back("CREATE TABLE scan_events (client_scan_id TEXT PRIMARY KEY, session_uuid TEXT, event_uuid "
                          "TEXT, device_id TEXT NOT NULL, source TEXT NOT NULL, payload_hash TEXT NOT NULL, "
                          "captured_at TEXT NOT NULL, resolved_at TEXT NOT NULL, status TEXT NOT NULL, sync_status "
                          "TEXT NOT NULL, master_seq INTEGER)");
    for (const char *column : {"commit_device_id TEXT", "commit_leader_term INTEGER", "commit_sequence INTEGER"})
        content.push_back(std::string("ALTER TABLE scan_events ADD COLUMN ") + column);
    const std::string commit = ", master_seq, commit_device_id, commit_leader_term, commit_sequence";
    // Both rows claim session s1, device host, term 2, sequence 1. Their master_seq values differ,
    // so it is the ready-made identity that clashes.
    content.push_back(scanInsert("one", "'s1'", "t1", "accepted", "pendingBackend", commit, ", 1, 'host', 2, 1"));
    content.push_back(scanInsert("two", "'s1'", "t2", "accepted", "pendingBackend", commit, ", 2, 'host', 2, 1"));
    const auto path = fileOf(kind);
    kr::test::writeLegacyFile(path, kind, version, content);

    // Captures the schema version, all scan rows with their columns, and the table names, so a
    // half-done step of any of these kinds shows up. The connection is closed again each time, so
    // it cannot get in the way of the next upgrade attempt.
    const auto snapshot = [&] {
        auto db = await(SqliteConnection::open(path.toStdString(), ownConnection()));
        const auto text = std::to_string(kr::test::userVersion(db)) + "\n" +
                          rowsText(await(db->query("SELECT * FROM scan_events ORDER BY client_scan_id"))) +
                          json::dump(Json(kr::test::tableNames(db)));
        await(db->close());
        return text;
    };
    const auto before = snapshot();
    // The second attempt shows that the first left neither a changed file nor a store that takes
    // the upgrade for done.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            openStore(kind);
            QFAIL("the upgrade succeeded");
        } catch (const StateError &error) {
            QCOMPARE(error.message(), "A commitment sequence cannot identify two scan attempts.");
        }
        QCOMPARE(snapshot(), before);
        // A failed activation must not leave an account scope in place. Main files are skipped
        // here, as opening them activates no account.
        if (kind == StoreFileKind::scope)
            QVERIFY_THROWS_EXCEPTION(StateError, _store->captureScope());
    }

    // Removes the clash by giving 'two' sequence 2, from outside the store. The third attempt, on
    // the same LocalDatabase object, then has to succeed.
    kr::test::runOnFile(path, {"UPDATE scan_events SET commit_sequence = 2 WHERE client_scan_id = 'two'"});
    auto db = openStore(kind);
    QCOMPARE(kr::test::userVersion(db), kind == StoreFileKind::scope ? LocalDatabase::kScopeSchemaVersion : 14);
    // The log takes over the sequences that the rows already had.
    QCOMPARE(rowsText(await(db->query("SELECT client_scan_id, commit_sequence FROM session_commit_log ORDER BY client_scan_id"))),
             std::string("one|1\ntwo|2\n"));
}

// Supplies main() with a QCoreApplication, so no display is needed. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestMigrations)
#include "tst_migrations.moc"

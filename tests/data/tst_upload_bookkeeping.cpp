/*
 * Checks the records a station keeps about uploading scans: which scans are owed, in what order
 * they go out, how attempts and batches are noted, and when an event may be cleared. One store
 * with one active account scope serves all tests, and its tables are emptied before each. Most
 * tests plant rows straight into the scope database with the row builders below, call one store
 * method, and compare its result or the rows it left. The selecting, counting and clearing methods
 * each have their own idea of outstanding work, so several tests use the same kinds of scans to
 * show where they differ.
 */
#include "data/local_database.h"

#include "core/scan_upload_record.h"
#include "platform/memory_secure_storage.h"
#include "support/fake_clock.h"
#include "support/await.h"
#include "support/store_rows.h"
#include "support/temp_app_dir.h"

#include <QUuid>
#include <QtTest>

using namespace kr;
using kr::test::await;
using kr::test::columnText;
using kr::test::insertRow;
using kr::test::insertRows;
using kr::test::insertScanWith;
using kr::test::scanRowWith;
using kr::test::ticketRowWith;

namespace {

// The start time is a required parameter because sessions are listed by it. The other values only
// need to be present.
Json sessionRow(const std::string &session, const std::string &startedAt, const std::string &event = "e1")
{
    return {{"session_uuid", session}, {"event_uuid", event},   {"manifest_hash", "m"},
            {"role", "backup"},        {"leader_term", 3},      {"session_secret", "secret"},
            {"started_at", startedAt}, {"local_participant_label", "Door A"}};
}

// The id is pasted into the envelope as a bare JSON value, so id "1" gives {"v":1}. Tests can thus
// tell whose envelope was attached. The session is always s1; a test that needs another one
// overwrites it.
Json captureRow(const std::string &clientScanId, const std::string &state, const std::string &event = "e1")
{
    return {{"client_scan_id", clientScanId}, {"event_uuid", event},         {"session_uuid", "s1"},
            {"envelope_hash", "env"},         {"record_json", "{}"},         {"envelope_json", "{\"v\":" + clientScanId + "}"},
            {"state", state}};
}

// One time serves as both creation and attempt. The error class is a Json, so that nullptr can
// stand for a NULL column.
Json batchRow(const std::string &batch, const std::string &status, const Json &lastErrorClass,
              const std::string &attemptedAt, const std::string &event = "e1")
{
    return {{"batch_uuid", batch},          {"event_uuid", event},          {"session_uuid", "s1"},
            {"created_by_device_id", "dev-a"}, {"status", status},           {"created_at", attemptedAt},
            {"attempted_at", attemptedAt},  {"last_error_class", lastErrorClass}};
}

// A UTC time the given number of seconds before now, as an upload failure
// after a contract refusal writes it.
std::string utcSecondsAgo(int seconds)
{
    // Uses the system clock and not the fake one. The fake clock stands at a fixed date, so ages
    // such as "4 minutes ago" mean something only because the wait after a refusal is measured in
    // real time.
    return Clock::system().now().toUtc().addSeconds(-seconds).toIso8601();
}

// Keeps the order of the rows, so one comparison checks both selection and order. No rows give an
// empty text, which equals a default QString.
QString idsOf(const SqlRows &rows)
{
    QStringList ids;
    for (const auto &row : rows)
        ids << QString::fromStdString(row.at("client_scan_id").get<std::string>());
    return ids.join(QLatin1Char(','));
}

} // namespace

// Unlike a setup that opens a new store per test, the store, the connection and the clock here
// live through the whole run. Anything a test leaves behind outside the tables emptied by init is
// still there for the next.
class TestUploadBookkeeping : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void everyOperationNeedsAScope();
    void selectsWhatIsOwed_data();
    void selectsWhatIsOwed();
    void ordersUploadsByDeliveryAndContract();
    void uploadsAtMostTwoHundred();
    void attachesSealedGuestDetails();
    void listsPendingSessionsOldestFirst();
    void countsUndeliveredWork();
    void marksUploadAttempts();
    void createsBatchesWithTheirScans();
    void aRepeatedScanStoresNoBatch();
    void updatesBatches_data();
    void updatesBatches();
    void readsTheLastAcknowledgedUpload();
    void refusesToClearOwedEvents_data();
    void refusesToClearOwedEvents();
    void clearsAnEventButKeepsItListed();

private:
    kr::test::TempAppDir _dir;
    InMemorySecureStorage _storage;
    // Never set back between tests, and marksUploadAttempts moves it on by 90 seconds. Expected
    // times are therefore built from _clock.now() and not written out.
    kr::test::FakeClock _clock{Timestamp::local(2026, 3, 14, 21, 15, 30, 125000)};
    std::unique_ptr<LocalDatabase> _store;
    SqliteConnectionPtr _scope;
};

// Runs once before all tests. The scope must be active before its database can be asked for, so
// the order of these calls matters.
void TestUploadBookkeeping::initTestCase()
{
    _store = std::make_unique<LocalDatabase>([path = _dir.path().toStdString()] { return path; }, _storage, false, _clock);
    await(_store->activateAccountScope("user-1"));
    _scope = await(_store->_scopeDatabase());
}

// Empties the tables instead of reopening the store, before each test and each data row. A test
// that fills a table not named here has to add it, or its rows may leak into later tests.
void TestUploadBookkeeping::init()
{
    for (const char *table : {"scan_events", "guest_captures", "capture_operations", "sync_batches", "sync_batch_scans",
                              "scanner_sessions", "manifest_meta", "manifest_tickets", "manifest_guests",
                              "session_commit_log", "session_roster", "replication_ack", "trusted_session_devices",
                              "trusted_session_commit_certificates", "event_raruda"})
        await(_scope->execute(std::string("DELETE FROM ") + table));
}

void TestUploadBookkeeping::cleanupTestCase()
{
    await(_store->close());
}

// Uses a store of its own that never activates a scope, because the shared one already has one.
void TestUploadBookkeeping::everyOperationNeedsAScope()
{
    kr::test::TempAppDir other;
    LocalDatabase store([path = other.path().toStdString()] { return path; }, _storage, false, _clock);
    // Takes each task by value and moves it into await. It returns true only for a StateError with
    // the expected message; success gives false, and any other exception passes through and fails
    // the test.
    const auto fails = [](auto task) {
        try {
            await(std::move(task));
        } catch (const StateError &error) {
            return error.message() == "An account or peer storage scope is required.";
        }
        return false;
    };
    QVERIFY(fails(store.loadSessionsWithPendingSync()));
    QVERIFY(fails(store.loadPendingUploadScans("e1", "s1")));
    QVERIFY(fails(store.countPendingBackendWork("e1")));
    // One id that is not blank is enough to need the scope. Blank ids are dropped first, which is
    // why the calls further down succeed without one.
    QVERIFY(fails(store.markUploadAttempt({"a"})));
    QVERIFY(fails(store.createSyncBatch({"a"}, "dev-a", "e1", "s1")));
    QVERIFY(fails(store.clearEvent("e1")));
    // Nothing to mark: the store is not even asked.
    await(store.markUploadAttempt({"", ""}));
    await(store.markUploadAttempt({}));
    await(store.close());
}

// Each row describes one scan, with an optional guest capture and an optional batch around it, and
// says whether the scan is owed. The JSON of the first column holds only what differs from the
// default row.
void TestUploadBookkeeping::selectsWhatIsOwed_data()
{
    QTest::addColumn<QString>("scan");    // changes of scan "x"
    QTest::addColumn<QString>("capture"); // state of its guest capture row, if any
    QTest::addColumn<QString>("batch");   // {"status", "error", "attempted"} of a batch holding it, if any
    QTest::addColumn<bool>("owed");

    // A scan counts as committed once it has a master_seq. The status alone is not enough: the row
    // "not committed" has the same status and is not owed.
    const QString committed = R"({"master_seq":1,"sync_status":"pendingBackend"})";
    // A localOnly scan is normally finished. The envelope hash changes that: it stays owed while
    // its guest capture is pending or key_unavailable and no server receipt has been stored.
    const QString sealed = R"({"master_seq":1,"sync_status":"localOnly","capture_envelope_hash":"env"})";
    // These rows claim to be synced on a server receipt but hold none. They stay owed until
    // server_receipt_json is filled.
    const QString legacy =
        R"({"master_seq":1,"sync_status":"synced","authority":"serverReceipt","commit_device_id":"legacy"})";
    QTest::newRow("committed, waiting for the backend") << committed << "" << "" << true;
    QTest::newRow("committed, failed before") << R"({"master_seq":1,"sync_status":"failed"})" << "" << "" << true;
    QTest::newRow("not committed") << R"({"sync_status":"pendingBackend"})" << "" << "" << false;
    QTest::newRow("waiting for the host") << R"({"master_seq":1,"sync_status":"pendingMaster"})" << "" << "" << false;
    QTest::newRow("synced") << R"({"master_seq":1,"sync_status":"synced"})" << "" << "" << false;
    QTest::newRow("guest details pending") << sealed << "pending" << "" << true;
    QTest::newRow("guest details without a station key") << sealed << "key_unavailable" << "" << true;
    QTest::newRow("guest details acknowledged") << sealed << "acknowledged" << "" << false;
    QTest::newRow("guest details already answered")
        << R"({"master_seq":1,"sync_status":"localOnly","capture_envelope_hash":"env","server_receipt_json":"{}"})"
        << "pending" << "" << false;
    QTest::newRow("local scan without guest details") << R"({"master_seq":1,"sync_status":"localOnly"})" << "" << "" << false;
    QTest::newRow("legacy row awaiting its receipt") << legacy << "" << "" << true;
    QTest::newRow("legacy row with its receipt")
        << R"({"master_seq":1,"sync_status":"synced","authority":"serverReceipt","commit_device_id":"legacy","server_receipt_json":"{}"})"
        << "" << "" << false;
    // A scheduled batch holds its scans back, so that they are not picked for a second upload. A
    // batch that is only prepared does not, as the row after next shows.
    QTest::newRow("in a scheduled batch") << committed << "" << R"({"status":"scheduled"})" << false;
    QTest::newRow("legacy row in a scheduled batch") << legacy << "" << R"({"status":"scheduled"})" << false;
    QTest::newRow("in a prepared batch") << committed << "" << R"({"status":"prepared"})" << true;
    // After this one refusal a scan rests for a while: 240 seconds later it is still held back,
    // and after 360 it is owed again. The two rows bracket the limit without depending on the
    // exact second.
    QTest::newRow("contract refused 4 minutes ago")
        << committed << "" << R"({"status":"failed","error":"admission_time_contract_unsupported","attempted":240})" << false;
    QTest::newRow("contract refused 6 minutes ago")
        << committed << "" << R"({"status":"failed","error":"admission_time_contract_unsupported","attempted":360})" << true;
    // Other failures impose no rest, so a scan that hit a network error 60 seconds ago is offered
    // at once.
    QTest::newRow("another failure a minute ago")
        << committed << "" << R"({"status":"failed","error":"network","attempted":60})" << true;
}

void TestUploadBookkeeping::selectsWhatIsOwed()
{
    QFETCH(QString, scan);
    QFETCH(QString, capture);
    QFETCH(QString, batch);
    QFETCH(bool, owed);
    Json changes = json::parse(scan.toStdString());
    changes["client_scan_id"] = "x";
    insertScanWith(*_scope, changes);
    if (!capture.isEmpty())
        insertRow(*_scope, "guest_captures", captureRow("x", capture.toStdString()));
    if (!batch.isEmpty()) {
        const auto b = json::parse(batch.toStdString());
        // Keys missing from the batch description get defaults: no error class becomes NULL, and
        // no age means attempted just now.
        insertRow(*_scope, "sync_batches",
                  batchRow("b", b.at("status").get<std::string>(), b.value("error", Json()),
                           utcSecondsAgo(b.value("attempted", 0))));
        insertRow(*_scope, "sync_batch_scans", {{"batch_uuid", "b"}, {"client_scan_id", "x"}});
    }
    // The session exists in every row, owed or not, so whether it is listed below depends on the
    // scan alone.
    insertRow(*_scope, "scanner_sessions", sessionRow("s1", "2026-03-14T10:00:00.000"));

    QCOMPARE(idsOf(await(_store->loadPendingUploadScans("e1", "s1"))), owed ? QString("x") : QString());
    // Both queries must agree. Otherwise a session could be listed with nothing to upload, or owed
    // scans could sit in a session that is never listed.
    QCOMPARE(await(_store->loadSessionsWithPendingSync()).size(), size_t(owed ? 1 : 0));
    // The same scan asked for under another event or another session must not turn up.
    QVERIFY(idsOf(await(_store->loadPendingUploadScans("e2", "s1"))).isEmpty());
    QVERIFY(idsOf(await(_store->loadPendingUploadScans("e1", "s2"))).isEmpty());
}

// Plants the rows out of order to pin the sort. Ordinary scans come before legacy ones, and in
// both groups rows without a contract version precede those with version 1.
void TestUploadBookkeeping::ordersUploadsByDeliveryAndContract()
{
    const Json rows = json::parse(R"([
        {"client_scan_id":"legacy-late","sync_status":"synced","authority":"serverReceipt","commit_device_id":"legacy",
         "last_upload_attempt_at":"2026-03-14T18:30:00.000","captured_at":"2026-03-14T17:00:00.000"},
        {"client_scan_id":"legacy-early","sync_status":"synced","authority":"serverReceipt","commit_device_id":"legacy",
         "last_upload_attempt_at":"2026-03-14T18:10:00.000","captured_at":"2026-03-14T17:00:00.000"},
        {"client_scan_id":"legacy-never","sync_status":"synced","authority":"serverReceipt","commit_device_id":"legacy",
         "captured_at":"2026-03-14T19:00:00.000"},
        {"client_scan_id":"legacy-v1","sync_status":"synced","authority":"serverReceipt","commit_device_id":"legacy",
         "admission_time_contract_version":1,"captured_at":"2026-03-14T16:00:00.000Z"},
        {"client_scan_id":"v1-early","admission_time_contract_version":1,"captured_at":"2026-03-14T10:00:00.000Z",
         "last_upload_attempt_at":"2026-03-14T09:00:00.000"},
        {"client_scan_id":"v0-b","captured_at":"2026-03-14T18:00:02.000","last_upload_attempt_at":"2026-03-14T18:59:00.000"},
        {"client_scan_id":"v0-a2","captured_at":"2026-03-14T18:00:01.000"},
        {"client_scan_id":"v0-a1","sync_status":"failed","captured_at":"2026-03-14T18:00:01.000"}
    ])");
    for (auto row : rows) {
        // All rows get the same number, so it cannot decide the order, and it makes the ordinary
        // scans count as committed.
        row["master_seq"] = 1;
        insertScanWith(*_scope, row);
    }
    // v0-a1 and v0-a2 share a capture time, so the id decides, and having failed makes no
    // difference. Legacy rows go by their last attempt, with never tried first: legacy-never leads
    // although it was captured latest, then 18:10, then 18:30. legacy-v1 was never tried either,
    // but its contract version puts it last.
    QCOMPARE(idsOf(await(_store->loadPendingUploadScans("e1", "s1"))),
             QString("v0-a1,v0-a2,v0-b,v1-early,legacy-never,legacy-early,legacy-late,legacy-v1"));
}

// Of 205 owed scans, 000 to 204, one call returns 200. The last one returned is scan-199, so the
// limit cuts off the end of the order and not an arbitrary part.
void TestUploadBookkeeping::uploadsAtMostTwoHundred()
{
    std::vector<Json> rows;
    for (int i = 0; i < 205; ++i) {
        char id[16];
        // Padding to three digits makes the order of the texts match that of the numbers;
        // unpadded, "scan-10" would sort before "scan-2".
        std::snprintf(id, sizeof id, "scan-%03d", i);
        rows.push_back(scanRowWith({{"client_scan_id", id}, {"master_seq", i + 1}}));
    }
    insertRows(*_scope, "scan_events", rows);
    const auto selected = await(_store->loadPendingUploadScans("e1", "s1"));
    QCOMPARE(selected.size(), size_t(200));
    QCOMPARE(selected.back().at("client_scan_id"), Json("scan-199"));
}

// The envelope is attached only when the scan itself carries an envelope hash and a guest capture
// row exists. The test goes through both present, hash missing, and capture missing.
void TestUploadBookkeeping::attachesSealedGuestDetails()
{
    insertScanWith(*_scope, {{"client_scan_id", "1"}, {"master_seq", 1}, {"capture_envelope_hash", "env"}});
    insertScanWith(*_scope, {{"client_scan_id", "2"}, {"master_seq", 2}});
    insertRow(*_scope, "guest_captures", captureRow("1", "pending"));
    insertRow(*_scope, "guest_captures", captureRow("2", "pending")); // the row has no envelope hash itself
    const auto rows = await(_store->loadPendingUploadScans("e1", "s1"));
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[0].at("capture_envelope_json"), Json(R"({"v":1})"));
    // The key is absent, not present with a null value, so code reading these rows has to test
    // with contains.
    QVERIFY(!rows[1].contains("capture_envelope_json"));

    // A sealed scan whose guest capture row is gone does not hold back the
    // others: it comes without details, and only its own record fails.
    insertScanWith(*_scope, {{"client_scan_id", "3"}, {"master_seq", 3}, {"capture_envelope_hash", "env"}});
    const auto withLost = await(_store->loadPendingUploadScans("e1", "s1"));
    QCOMPARE(withLost.size(), size_t(3));
    QCOMPARE(withLost[0].at("capture_envelope_json"), Json(R"({"v":1})"));
    QVERIFY(!withLost[2].contains("capture_envelope_json"));
    try {
        // The load hands the row on and the conversion rejects it, so the error stays with this
        // one scan while the other two can still be sent.
        toUploadScan(withLost[2], "dev-a");
        QFAIL("a sealed scan without its guest details was sent");
    } catch (const FormatError &error) {
        QCOMPARE(error.message(), std::string("Encrypted guest details are missing."));
    }
}

// Four sessions start at 08:00, 09:00, 10:00 and 12:00, and only the last two owe anything:
// s-early through a scan, s-late through a guest operation. They are planted out of order, so the
// result shows sorting by start time.
void TestUploadBookkeeping::listsPendingSessionsOldestFirst()
{
    insertRow(*_scope, "scanner_sessions", sessionRow("s-late", "2026-03-14T12:00:00.000"));
    // Saved by the session storage: its secret is sealed in the file.
    await(_store->saveScannerSession(ScannerSession({.sessionUuid = "s-early",
                                                     .eventUuid = "e2",
                                                     .manifestHash = "m",
                                                     .role = SessionRole::backup,
                                                     .leaderTerm = 3,
                                                     .startedAt = Timestamp::local(2026, 3, 14, 10, 0),
                                                     .sessionSecret = "door-secret",
                                                     .participantLabel = "Door A"})));
    insertRow(*_scope, "scanner_sessions", sessionRow("s-idle", "2026-03-14T09:00:00.000"));
    insertRow(*_scope, "scanner_sessions", sessionRow("s-resolved", "2026-03-14T08:00:00.000"));
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"session_uuid", "s-early"}, {"event_uuid", "e2"}, {"master_seq", 1}});
    insertScanWith(*_scope, {{"client_scan_id", "b"}, {"session_uuid", "s-idle"}, {"master_seq", 1}, {"sync_status", "synced"}});
    // Both operations name scan b, which belongs to s-idle, yet s-idle is not listed. What counts
    // is the session named in the operation itself, and only while its state is pending.
    for (const auto &[operation, session, state] :
         {std::tuple{"op-1", "s-late", "pending"}, std::tuple{"op-2", "s-resolved", "resolved"}})
        insertRow(*_scope, "capture_operations",
                  {{"operation_uuid", operation}, {"event_uuid", "e1"}, {"session_uuid", session},
                   {"client_scan_id", "b"}, {"request_json", "{}"}, {"state", state}});

    const auto sessions = await(_store->loadSessionsWithPendingSync());
    QCOMPARE(sessions.size(), size_t(2));
    QCOMPARE(sessions[0].sessionUuid(), std::string("s-early"));
    QCOMPARE(sessions[0].eventUuid(), std::string("e2"));
    QCOMPARE(sessions[0].role(), SessionRole::backup);
    QCOMPARE(sessions[0].leaderTerm(), int64_t(3));
    QCOMPARE(sessions[0].startedAt(), Timestamp::local(2026, 3, 14, 10, 0));
    QCOMPARE(sessions[0].participantLabel(), std::optional<std::string>("Door A"));
    QCOMPARE(sessions[0].sessionSecret(), std::optional<std::string>("door-secret"));
    // The raw column must differ from the secret that was just read back, which shows that loading
    // unsealed it. The alias is there because columnText reads a column called id.
    QVERIFY(columnText(*_scope, "SELECT session_secret AS id FROM scanner_sessions WHERE session_uuid = 's-early'") !=
            "door-secret");
    QCOMPARE(sessions[1].sessionUuid(), std::string("s-late"));
}

// One set of scans is counted in four ways. An undelivered scan need not be committed, unless it
// is a localOnly one with sealed details. Legacy rows are kept out of that count and have their
// own.
void TestUploadBookkeeping::countsUndeliveredWork()
{
    const Json rows = json::parse(R"([
        {"client_scan_id":"waiting-host","sync_status":"pendingMaster"},
        {"client_scan_id":"waiting-host-committed","sync_status":"pendingMaster","master_seq":1},
        {"client_scan_id":"uncommitted","sync_status":"pendingBackend"},
        {"client_scan_id":"committed","sync_status":"pendingBackend","master_seq":2},
        {"client_scan_id":"failed","sync_status":"failed","master_seq":3,"session_uuid":"s2"},
        {"client_scan_id":"sealed","sync_status":"localOnly","master_seq":4,"capture_envelope_hash":"env"},
        {"client_scan_id":"sealed-uncommitted","sync_status":"localOnly","capture_envelope_hash":"env"},
        {"client_scan_id":"legacy","sync_status":"synced","authority":"serverReceipt","commit_device_id":"legacy","master_seq":5},
        {"client_scan_id":"legacy-scheduled","sync_status":"synced","authority":"serverReceipt","commit_device_id":"legacy","master_seq":6},
        {"client_scan_id":"legacy-uncommitted","sync_status":"synced","authority":"serverReceipt","commit_device_id":"legacy"},
        {"client_scan_id":"synced","sync_status":"synced","master_seq":7},
        {"client_scan_id":"elsewhere","sync_status":"pendingBackend","master_seq":8,"event_uuid":"e2"}
    ])");
    for (const auto &row : rows)
        insertScanWith(*_scope, row);
    insertRow(*_scope, "guest_captures", captureRow("sealed", "pending"));
    insertRow(*_scope, "guest_captures", captureRow("sealed-uncommitted", "pending"));
    insertRow(*_scope, "sync_batches", batchRow("b", "scheduled", nullptr, "2026-03-14T18:00:00.000"));
    insertRow(*_scope, "sync_batch_scans", {{"batch_uuid", "b"}, {"client_scan_id", "legacy-scheduled"}});
    for (const auto &[operation, event, state] :
         {std::tuple{"op-1", "e1", "pending"}, std::tuple{"op-2", "e1", "resolved"}, std::tuple{"op-3", "e2", "pending"}})
        insertRow(*_scope, "capture_operations",
                  {{"operation_uuid", operation}, {"event_uuid", event}, {"session_uuid", "s1"},
                   {"client_scan_id", "sealed"}, {"request_json", "{}"}, {"state", state}});

    // waiting-host, waiting-host-committed, uncommitted, committed, failed, sealed
    QCOMPARE(await(_store->countUndeliveredScans("e1")), int64_t(6));
    // One less than for the whole event, because the failed scan belongs to session s2.
    QCOMPARE(await(_store->countUndeliveredSessionScans("e1", "s1")), int64_t(5));
    QCOMPARE(await(_store->countUndeliveredSessionScans("e1", "s9")), int64_t(0));
    // Only "legacy" counts. The scheduled one is already in a batch, and the uncommitted one has
    // no master_seq.
    QCOMPARE(await(_store->countLegacyScansAwaitingReceipt("e1")), int64_t(1));
    // committed, failed, sealed, and op-1
    QCOMPARE(await(_store->countPendingBackendWork("e1")), int64_t(4));
    QCOMPARE(await(_store->countPendingBackendWork("e3")), int64_t(0));
}

// Each call adds one to every scan it names and sets the attempt time. Scan b goes from 4 to 5 to
// 6, a from 0 to 1, and c stays untouched. Blank and unknown ids are ignored without an error.
void TestUploadBookkeeping::marksUploadAttempts()
{
    insertScanWith(*_scope, {{"client_scan_id", "a"}});
    insertScanWith(*_scope, {{"client_scan_id", "b"}, {"upload_attempt_count", 4}});
    insertScanWith(*_scope, {{"client_scan_id", "c"}});
    await(_store->markUploadAttempt({"b"}));
    _clock.advance(std::chrono::seconds(90));
    await(_store->markUploadAttempt({"a", "", "b", "unknown"}));
    QCOMPARE(columnText(*_scope, "SELECT upload_attempt_count AS id FROM scan_events ORDER BY client_scan_id"),
             std::string("1,6,0"));
    // Scan b was marked twice, 90 seconds apart, and shows the later time, so an attempt
    // overwrites the one before it. columnText writes a NULL as "null".
    QCOMPARE(columnText(*_scope, "SELECT last_upload_attempt_at AS id FROM scan_events ORDER BY client_scan_id"),
             _clock.now().toIso8601() + "," + _clock.now().toIso8601() + ",null");
}

// Scan a goes into both batches, so a scan may belong to several; only a repeat within one batch
// is refused. The returned id is a random UUID in lower case, and the store looks rows up by that
// same text.
void TestUploadBookkeeping::createsBatchesWithTheirScans()
{
    const auto first = await(_store->createSyncBatch({"b", "a"}, "dev-a", "e1", "s1"));
    const auto second = await(_store->createSyncBatch({"a"}, "dev-b", "e1", "s2", std::string("/tmp/upload.json")));
    QVERIFY(first != second);
    QVERIFY(QUuid::fromString(QString::fromStdString(first)).version() == QUuid::Random);
    QCOMPARE(QString::fromStdString(first), QString::fromStdString(first).toLower());

    const auto batch = await(_scope->queryFirst("SELECT * FROM sync_batches WHERE batch_uuid = ?", {first}));
    QVERIFY(batch);
    QCOMPARE(batch->at("status"), Json("prepared"));
    QCOMPARE(batch->at("event_uuid"), Json("e1"));
    QCOMPARE(batch->at("session_uuid"), Json("s1"));
    QCOMPARE(batch->at("created_by_device_id"), Json("dev-a"));
    // No payload path was passed for the first batch, so the column is NULL and not an empty text.
    QCOMPARE(batch->at("payload_file_path"), Json());
    QCOMPARE(batch->at("created_at"), Json(_clock.now().toIso8601()));
    // A new batch already has an attempt time, equal to its creation time, although nothing has
    // been sent yet.
    QCOMPARE(batch->at("attempted_at"), Json(_clock.now().toIso8601()));
    // Sorting by rowid gives the order of insertion, which must be the order of the caller's list,
    // b before a.
    QCOMPARE(columnText(*_scope, "SELECT client_scan_id AS id FROM sync_batch_scans WHERE batch_uuid = '" + first +
                                 "' ORDER BY rowid"),
             std::string("b,a"));
    QCOMPARE(columnText(*_scope, "SELECT payload_file_path AS id FROM sync_batches WHERE batch_uuid = '" + second + "'"),
             std::string("/tmp/upload.json"));
}

// The third entry breaks a constraint after the batch and two of its scans could have been
// written. Both tables must be empty afterwards, so the batch and its scans are stored together or
// not at all.
void TestUploadBookkeeping::aRepeatedScanStoresNoBatch()
{
    try {
        await(_store->createSyncBatch({"a", "b", "a"}, "dev-a", "e1", "s1"));
        QFAIL("a batch with a repeated scan was stored");
    } catch (const DatabaseError &error) {
        // The primary code is the low byte of SQLite's extended code, so it is 19 for each kind of
        // constraint. A primary key conflict, for instance, is 1555, or 6 * 256 + 19.
        QCOMPARE(error.primaryResultCode(), std::optional(19)); // SQLITE_CONSTRAINT
    }
    QCOMPARE(columnText(*_scope, "SELECT (SELECT COUNT(*) FROM sync_batches) + (SELECT COUNT(*) FROM sync_batch_scans) AS id"),
             std::string("0"));
}

// The status decides which times move. Uploading and failed set a new attempt time, acknowledged
// sets only the acknowledgement time, and scheduled sets neither.
void TestUploadBookkeeping::updatesBatches_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("errorClass");
    QTest::addColumn<QString>("attempted"); // "kept", "local" or "utc"
    QTest::addColumn<bool>("acknowledged");

    QTest::newRow("uploading") << "uploading" << "" << "local" << false;
    QTest::newRow("failed") << "failed" << "network" << "local" << false;
    // This one refusal is stamped in UTC where other failures use local time. The rest period
    // checked in selectsWhatIsOwed reads the time of exactly this error class.
    QTest::newRow("failed on the contract") << "failed" << "admission_time_contract_unsupported" << "utc" << false;
    QTest::newRow("acknowledged") << "acknowledged" << "" << "kept" << true;
    QTest::newRow("scheduled") << "scheduled" << "" << "kept" << false;
}

void TestUploadBookkeeping::updatesBatches()
{
    QFETCH(QString, status);
    QFETCH(QString, errorClass);
    QFETCH(QString, attempted);
    QFETCH(bool, acknowledged);
    insertRow(*_scope, "sync_batches", batchRow("b", "prepared", "old-error", "2026-03-14T10:00:00.000"));
    // The update has no WHERE clause and must run before the second batch is inserted, so that
    // only b gets the old response.
    await(_scope->execute("UPDATE sync_batches SET response_json = '{\"old\":true}'"));
    insertRow(*_scope, "sync_batches", batchRow("other", "prepared", nullptr, "2026-03-14T10:00:00.000"));

    const auto error = errorClass.isEmpty() ? std::nullopt : std::optional(errorClass.toStdString());
    // No response is passed, and for some rows no error either. The old values have to become
    // NULL, because an update replaces both fields instead of keeping what was there.
    await(_store->updateSyncBatch("b", status.toStdString(), std::nullopt, error));
    // An id that matches no batch is not an error, and the check on "other" at the end shows that
    // no other batch is changed instead.
    await(_store->updateSyncBatch("unknown", "failed", std::string("{}"), std::string("network")));

    const auto row = *await(_scope->queryFirst("SELECT * FROM sync_batches WHERE batch_uuid = 'b'"));
    QCOMPARE(row.at("status"), Json(status.toStdString()));
    QCOMPARE(row.at("response_json"), Json());
    QCOMPARE(row.at("last_error_class"), error ? Json(*error) : Json());
    const auto attemptedAt = row.at("attempted_at").get<std::string>();
    if (attempted == "kept") {
        QCOMPARE(attemptedAt, std::string("2026-03-14T10:00:00.000"));
    } else {
        // An exact comparison works because the fake clock stands still between the update and
        // this line.
        QCOMPARE(attemptedAt, (attempted == "utc" ? _clock.now().toUtc() : _clock.now()).toIso8601());
    }
    QCOMPARE(row.at("acknowledged_at"), acknowledged ? Json(_clock.now().toIso8601()) : Json());
    QCOMPARE(columnText(*_scope, "SELECT status AS id FROM sync_batches WHERE batch_uuid = 'other'"), std::string("prepared"));
}

// The answer is the latest acknowledgement for one event and session. Batch c is later but failed,
// and d is later still but belongs to e2, so 18:10 from batch b wins over 18:05 from a.
void TestUploadBookkeeping::readsTheLastAcknowledgedUpload()
{
    QCOMPARE(await(_store->loadLastAcknowledgedSyncAt("e1", "s1")), std::optional<Timestamp>());
    insertRow(*_scope, "sync_batches", batchRow("a", "acknowledged", nullptr, "2026-03-14T10:00:00.000"));
    insertRow(*_scope, "sync_batches", batchRow("b", "acknowledged", nullptr, "2026-03-14T10:00:00.000"));
    insertRow(*_scope, "sync_batches", batchRow("c", "failed", nullptr, "2026-03-14T10:00:00.000"));
    insertRow(*_scope, "sync_batches", batchRow("d", "acknowledged", nullptr, "2026-03-14T10:00:00.000", "e2"));
    for (const auto &[batch, at] : {std::pair{"a", "2026-03-14T18:05:00.000"}, std::pair{"b", "2026-03-14T18:10:00.000"},
                                    std::pair{"c", "2026-03-14T19:00:00.000"}, std::pair{"d", "2026-03-14T20:00:00.000"}})
        await(_scope->execute("UPDATE sync_batches SET acknowledged_at = ? WHERE batch_uuid = ?",
                              {std::string(at), std::string(batch)}));
    QCOMPARE(await(_store->loadLastAcknowledgedSyncAt("e1", "s1")), std::optional(Timestamp::local(2026, 3, 14, 18, 10)));
    QCOMPARE(await(_store->loadLastAcknowledgedSyncAt("e1", "s2")), std::optional<Timestamp>());
    // As text, "later" sorts after anything starting with a digit, which makes it the newest
    // entry. Since it is not a time, the result is none; the store does not fall back to the 18:10
    // of batch b.
    await(_scope->execute("UPDATE sync_batches SET acknowledged_at = 'later' WHERE batch_uuid = 'a'"));
    QCOMPARE(await(_store->loadLastAcknowledgedSyncAt("e1", "s1")), std::optional<Timestamp>());
}

// Clearing is refused for two reasons, checked in a fixed order. When a scan is undelivered and a
// capture is pending, the message about scans is the one given.
void TestUploadBookkeeping::refusesToClearOwedEvents_data()
{
    QTest::addColumn<QString>("scan");
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QString>("failure");

    const QString undelivered = "This event still has undelivered scans. Synchronize every session before clearing it.";
    const QString captures = QString::fromUtf8("Resolve this event\u2019s pending guest captures before clearing it.");
    QTest::newRow("waiting for the host") << "pendingMaster" << "" << undelivered;
    QTest::newRow("waiting for the backend") << "pendingBackend" << "" << undelivered;
    QTest::newRow("failed upload") << "failed" << "" << undelivered;
    QTest::newRow("undelivered wins over captures") << "failed" << "pending" << undelivered;
    QTest::newRow("pending guest capture") << "synced" << "pending" << captures;
    // A localOnly scan without sealed details does not count as undelivered, so it is the capture
    // waiting for confirmation that blocks the clearing.
    QTest::newRow("guest capture to confirm") << "localOnly" << "needs_confirmation" << captures;
}

void TestUploadBookkeeping::refusesToClearOwedEvents()
{
    QFETCH(QString, scan);
    QFETCH(QString, capture);
    QFETCH(QString, failure);
    insertRow(*_scope, "manifest_meta",
              {{"event_uuid", "e1"}, {"event_name", "Gala"}, {"manifest_hash", "m"},
               {"generated_at", "2026-03-14T12:00:00.000"}, {"stale_after_minutes", 720}, {"ticket_count", 0}});
    // Scan a is always synced, so it never causes the refusal itself. The guest capture hangs on
    // it, which keeps the two reasons apart.
    insertScanWith(*_scope, {{"client_scan_id", "a"}, {"sync_status", "synced"}});
    insertScanWith(*_scope, {{"client_scan_id", "b"}, {"sync_status", scan.toStdString()}});
    if (!capture.isEmpty())
        insertRow(*_scope, "guest_captures", captureRow("a", capture.toStdString()));
    try {
        await(_store->clearEvent("e1"));
        QFAIL("an event with owed work was cleared");
    } catch (const StateError &error) {
        QCOMPARE(QString::fromStdString(error.message()), failure);
    }
    // Read as scans/manifests/captures, so "2/1/1" means that nothing was removed. A refusal must
    // come before the first delete, or undo it.
    QCOMPARE(columnText(*_scope, "SELECT (SELECT COUNT(*) FROM scan_events) || '/' || (SELECT COUNT(*) FROM manifest_meta) "
                             "|| '/' || (SELECT COUNT(*) FROM guest_captures) AS id"),
             std::string("2/1/") + (capture.isEmpty() ? "0" : "1"));
}

// Everything planted for both events is finished: the scan is synced with a receipt, the capture
// acknowledged, the operation resolved and the batch acknowledged. That is what lets clearEvent go
// ahead for e1.
void TestUploadBookkeeping::clearsAnEventButKeepsItListed()
{
    // Event e1 with everything a station keeps of it, and the same for e2.
    for (const std::string event : {"e1", "e2"}) {
        const auto session = "s-" + event;
        const auto scan = "scan-" + event;
        insertRow(*_scope, "event_raruda",
                  {{"event_uuid", event}, {"name", "Gala"}, {"starts_at", "2026-03-14T18:00:00.000"},
                   {"venue_summary", "Hall"}, {"raruda_status", "approved"}});
        insertRow(*_scope, "scanner_sessions", sessionRow(session, "2026-03-14T10:00:00.000", event));
        insertRow(*_scope, "manifest_meta",
                  {{"event_uuid", event}, {"event_name", "Gala"}, {"manifest_hash", "m"},
                   {"generated_at", "2026-03-14T12:00:00.000"}, {"stale_after_minutes", 720}, {"ticket_count", 1}});
        insertRow(*_scope, "manifest_tickets", ticketRowWith({{"event_uuid", event}}));
        insertRow(*_scope, "manifest_guests", {{"event_uuid", event}, {"guest_uuid", "g"}, {"display_name", "Ada"}});
        insertScanWith(*_scope, {{"client_scan_id", scan}, {"event_uuid", event}, {"session_uuid", session},
                             {"sync_status", "synced"}, {"server_receipt_json", "{}"}});
        auto capture = captureRow(scan, "acknowledged", event);
        // The capture must belong to this event's own session, not to the s1 that captureRow fills
        // in.
        capture["session_uuid"] = session;
        insertRow(*_scope, "guest_captures", capture);
        insertRow(*_scope, "capture_operations",
                  {{"operation_uuid", "op-" + event}, {"event_uuid", event}, {"session_uuid", session},
                   {"client_scan_id", scan}, {"request_json", "{}"}, {"state", "resolved"}});
        // Like the device, certificate and acknowledgement rows below, this one is planted with a
        // session but no event id. Clearing has to find such rows through the event's sessions, so
        // it needs those sessions before they are deleted.
        await(_scope->execute("INSERT INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, "
                              "commit_sequence, client_scan_id, payload_json) VALUES (?, 'dev-a', 1, 1, ?, '{}')",
                              {session, scan}));
        insertRow(*_scope, "session_roster",
                  {{"session_uuid", session}, {"event_uuid", event}, {"device_id", "dev-a"}, {"device_name", "A"},
                   {"platform", "linux"}, {"host_capable", 1}, {"role", "master"}, {"leader_term", 1},
                   {"last_seen_at", "2026-03-14T17:00:00.000"}});
        insertRow(*_scope, "trusted_session_devices",
                  {{"session_uuid", session}, {"device_id", "dev-a"}, {"certificate_fingerprint", "f"}});
        insertRow(*_scope, "trusted_session_commit_certificates",
                  {{"session_uuid", session}, {"device_id", "dev-a"}, {"certificate_fingerprint", "f"}});
        insertRow(*_scope, "replication_ack",
                  {{"session_uuid", session}, {"client_scan_id", scan}, {"device_id", "dev-b"},
                   {"acknowledged_at", "2026-03-14T17:00:00.000"}});
        insertRow(*_scope, "sync_batches", batchRow("batch-" + event, "acknowledged", nullptr, "2026-03-14T17:00:00.000", event));
        insertRow(*_scope, "sync_batch_scans", {{"batch_uuid", "batch-" + event}, {"client_scan_id", scan}});
    }
    // The position in this list is the position of the digit in the texts compared below, so
    // event_raruda must stay last. Nothing is planted in receipt_changes directly; its rows come
    // about through the other inserts.
    const char *tables[] = {"guest_captures", "capture_operations", "session_commit_log", "trusted_session_devices",
                            "trusted_session_commit_certificates", "session_roster", "replication_ack",
                            "sync_batch_scans", "sync_batches", "manifest_meta", "manifest_tickets", "manifest_guests",
                            "scan_events", "scanner_sessions", "receipt_changes", "event_raruda"};
    // Joins one count per table into a single text. This stays readable only while each count is a
    // single digit.
    const auto counts = [&] {
        std::string text;
        for (const char *table : tables)
            text += columnText(*_scope, std::string("SELECT COUNT(*) AS id FROM ") + table);
        return text;
    };
    QCOMPARE(counts(), std::string("2222222222222222"));
    await(_store->clearEvent("e1"));
    // Each table has lost one of its two rows except the last, event_raruda, which still lists
    // both events.
    QCOMPARE(counts(), std::string("1111111111111112"));
    // The counts alone do not say which event's rows went. This check and the next show that those
    // left belong to e2.
    QCOMPARE(columnText(*_scope, "SELECT client_scan_id AS id FROM scan_events"), std::string("scan-e2"));
    QCOMPARE(columnText(*_scope, "SELECT session_uuid AS id FROM session_commit_log"), std::string("s-e2"));
    // Clearing again must not fail: with no scans or captures left, nothing blocks it and there is
    // nothing to delete.
    await(_store->clearEvent("e1")); // nothing left to clear
}

QTEST_GUILESS_MAIN(TestUploadBookkeeping)
#include "tst_upload_bookkeeping.moc"

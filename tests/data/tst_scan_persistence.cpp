/*
 * Exercises saving scans through LocalDatabase against a real SQLite file in a temporary
 * directory, one fresh store per test run. A test saves scans through the store, alone or in a
 * batch, and then reads the stored rows and the commit log through a second handle on the same
 * scope database, so it checks what was written and not only what the store returns. Many tests
 * also write raw SQL through that handle to set up states such as an uploaded scan. Failures are
 * compared as text, and the retry waits run on a fake clock that the tests advance by hand. The
 * scope must be activated before that handle is fetched, and the handle must be dropped before the
 * store is closed.
 */
#include "data/local_database.h"
#include "data/stored_commit.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/scan_store_fixtures.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QtTest>

#include <sqlite3.h>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::await;
using kr::test::scanFields;
using kr::test::hostCommitFields;
using kr::test::scanRow;
using kr::test::tableLines;
using kr::test::rowCount;

namespace {

// Turns the outcome of an action into one comparable string: "StateError: message" for a thrown
// Error, "none" when nothing is thrown. An exception that is not an Error passes through and fails
// the test.
QString failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &error) {
        return QString::fromStdString(std::string(error.typeName()) + ": " + error.what());
    }
    return "none";
}

// Reads one column as text so that expected values can be written as plain strings. Null becomes
// "∅", which keeps it apart from an empty string. Strings come back without quotes and other
// values as JSON, so the number 3 reads as "3".
QString field(const Json &row, const char *key)
{
    const auto &value = row.at(key);
    if (value.is_null())
        return "∅";
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : json::dump(value));
}

// The merge test also passes "bogus" through here, so the lookup has to cope with a name it does
// not know. That test then writes the raw word into the row itself.
ScanAuthority authorityNamed(const QString &name)
{
    return scanAuthorityByName(name.toStdString());
}

// "device,term,sequence" or empty for an uncommitted scan.
ScanResultCardModel::Fields withCommit(ScanResultCardModel::Fields f, const QString &commit)
{
    if (commit.isEmpty())
        return f;
    // "host,1,9" gives device "host", term 1 and sequence 9. All three parts must be there, and a
    // part that is not a number turns into 0 without an error. A missing term therefore cannot be
    // written in this form; a test that needs one resets the field afterwards.
    const auto parts = commit.split(',');
    f.commitDeviceId = parts[0].toStdString();
    f.commitLeaderTerm = parts[1].toLongLong();
    f.commitSequence = parts[2].toLongLong();
    return f;
}

// Must equal, character for character, the message the store puts on an admission that lost its
// ticket.
const char *const kConflictMessage = "Conflicting admission · retained for review";

} // namespace

// One object serves the whole run, so _storage and _clock carry over from test to test, while the
// directory, the store and the scope handle are replaced for each. A slot whose name ends in _data
// fills the table for the slot of the same name without that ending.
class TestScanPersistence : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each test function and also around each row of a
    // data-driven one, so rows do not see each other's scans.
    void init();
    void cleanup();
    void savingTheSameScanTwiceKeepsOneRow();
    void mergeFollowsAuthority_data();
    void mergeFollowsAuthority();
    void storedDeliveryStateAndFixedFieldsSurvive();
    void originSequenceCountsPerSessionAndDevice();
    void commitPayloadMustNameTheScan_data();
    void commitPayloadMustNameTheScan();
    void brokenAdmissionTimesWriteNothing_data();
    void brokenAdmissionTimesWriteNothing();
    void retainedAdmissionTimeCannotChange();
    void commitmentOfAnotherScanRollsBackTheSave();
    void signatureArrivesForAStoredCommit();
    void hostCommittedAdmissionsOfOneTicket_data();
    void hostCommittedAdmissionsOfOneTicket();
    void higherAuthorityWinsTheTicket();
    void ticketKeysJoinAdmissionsAcrossIdentifiers();
    void aRetainedAdmissionIdStillJoinsTheTicket();
    void observationsReMarkButDoNotCompete();
    void savesOfABatchAreReadBackEachAfterItsOwn();
    void batchIsStoredWholeOrNotAtAll();
    void aCommitIsSignedWhileItsRowIsWritten_data();
    void aCommitIsSignedWhileItsRowIsWritten();
    void busyFileIsRetriedOnTheClock();
    void fourthBusyFailurePropagates();
    void saveNeedsAScope();

private:
    // Blocks until the save has finished and lets its exception out, which is what failureOf()
    // relies on. No raw payload is passed, so tests that need one call the store directly.
    void save(const ScanResultCardModel::Fields &fields, LocalDatabase::SaveScanOptions options = {})
    {
        await(_store->saveScan(ScanResultCardModel(fields), std::nullopt, std::move(options)));
    }
    // Waits for a failed attempt to start its wait, then lets exactly `delay` pass.
    void expectRetryAfter(std::chrono::milliseconds delay)
    {
        // The failed attempt reaches its wait asynchronously, so the timer has to be awaited
        // before the clock moves; advancing earlier would not count towards the delay. For 40 ms
        // the clock then goes 39 ms, where the timer must still be pending, and 1 ms more, where
        // it must be gone. This pins the delay from both sides.
        QVERIFY(kr::test::spinFor([&] { return _clock.activeTimerCount() == 1; }));
        _clock.advance(delay - 1ms);
        QCOMPARE(_clock.activeTimerCount(), 1);
        _clock.advance(1ms);
        QCOMPARE(_clock.activeTimerCount(), 0);
    }
    // Holds the write lock of the scope file on a connection of its own.
    sqlite3 *lockScopeFile()
    {
        // The caller owns the returned connection and must end its transaction and close it. BEGIN
        // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would lock nothing until
        // the first statement needed it.
        sqlite3 *raw = nullptr;
        if (sqlite3_open(_scope->path().c_str(), &raw) != SQLITE_OK ||
            sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            qFatal("could not lock the scope file");
        return raw;
    }

    // Replaced by the next init(), so the directory outlives the store that cleanup() closes.
    std::unique_ptr<kr::test::TempAppDir> _dir;
    InMemorySecureStorage _storage;
    // Time passes here only when a test advances it, so retry delays cost no real time and can be
    // checked to the millisecond.
    kr::test::FakeClock _clock;
    // Declared after the storage and the clock it is built with, so it is destroyed before them.
    std::unique_ptr<LocalDatabase> _store;
    // Handle on the database of the active scope, used to read rows back and to plant states with
    // SQL.
    SqliteConnectionPtr _scope;
};

void TestScanPersistence::init()
{
    // The order matters: the store needs the directory for its files, and there is no scope
    // database to fetch until a scope has been activated.
    _dir = std::make_unique<kr::test::TempAppDir>();
    _store = std::make_unique<LocalDatabase>([path = _dir->path().toStdString()] { return path; }, _storage, false,
                                             _clock);
    await(_store->activateAccountScope("user-1"));
    _scope = await(_store->_scopeDatabase());
}

void TestScanPersistence::cleanup()
{
    // This reference goes first so that the test no longer holds the connection while the store
    // closes.
    _scope.reset();
    await(_store->close());
    _store.reset();
}

void TestScanPersistence::savingTheSameScanTwiceKeepsOneRow()
{
    const auto scan = hostCommitFields("s1", "host", 1, 1);
    save(scan, {.masterSeq = 1});
    // The complete row and the complete log text are kept, not just counts, so a second save that
    // rewrote any column would show up as a difference.
    const auto first = scanRow(_scope, "s1");
    const auto log = tableLines(_scope, "session_commit_log", {"client_scan_id", "payload_json"});

    save(scan, {.masterSeq = 1});
    QCOMPARE(rowCount(_scope, "scan_events"), 1);
    QCOMPARE(json::dump(scanRow(_scope, "s1")), json::dump(first));
    QCOMPARE(tableLines(_scope, "session_commit_log", {"client_scan_id", "payload_json"}), log);
    QCOMPARE(field(first, "master_seq"), "1");
    QCOMPARE(field(first, "status"), "accepted");
}

void TestScanPersistence::mergeFollowsAuthority_data()
{
    // "kept" says which copy's message must be in the row at the end, and "logRows" how many
    // commitments the log must hold. The two are independent: a commit whose copy loses the merge
    // is still logged.
    QTest::addColumn<QString>("storedAuthority");
    QTest::addColumn<QString>("storedCommit");
    QTest::addColumn<QString>("newAuthority");
    QTest::addColumn<QString>("newCommit");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<int>("logRows");

    QTest::newRow("provisional after host commit") << "hostCommit" << "host,1,1" << "provisional" << "" << "stored" << 1;
    QTest::newRow("provisional after server receipt")
        << "serverReceipt" << "host,1,1" << "provisional" << "" << "stored" << 1;
    QTest::newRow("host commit after server receipt")
        << "serverReceipt" << "host,1,1" << "hostCommit" << "host,1,1" << "stored" << 1;
    // Between two host commits the lower leader term wins. Term 1 is stored and term 2 arrives, so
    // the stored copy stays although its sequence 5 is higher than 1, and the log has both
    // commitments.
    QTest::newRow("later host commit") << "hostCommit" << "b,1,5" << "hostCommit" << "a,2,1" << "stored" << 2;
    // The reverse arrival: term 1 replaces the stored term 2 even with sequence 9 against 1, so
    // the result does not depend on which commit came first.
    QTest::newRow("earlier host commit") << "hostCommit" << "b,2,1" << "hostCommit" << "a,1,9" << "new" << 2;
    // An equal identity lets the newer copy replace the row, but the log keeps one entry for it.
    QTest::newRow("same commit identity") << "hostCommit" << "a,1,1" << "hostCommit" << "a,1,1" << "new" << 1;
    QTest::newRow("host commit after provisional") << "provisional" << "" << "hostCommit" << "a,1,1" << "new" << 1;
    QTest::newRow("two provisional copies") << "provisional" << "" << "provisional" << "" << "new" << 0;
    QTest::newRow("two server receipts") << "serverReceipt" << "a,1,1" << "serverReceipt" << "a,1,1" << "new" << 1;
    // An authority word that is not recognised must not block later saves: even a provisional copy
    // replaces it.
    QTest::newRow("unknown stored authority") << "bogus" << "" << "provisional" << "" << "new" << 0;
}

void TestScanPersistence::mergeFollowsAuthority()
{
    QFETCH(QString, storedAuthority);
    QFETCH(QString, storedCommit);
    QFETCH(QString, newAuthority);
    QFETCH(QString, newCommit);
    QFETCH(QString, kept);
    QFETCH(int, logRows);

    // Both copies have the id "s1" and differ in message, which serves as the marker for the copy
    // that survived.
    auto stored = withCommit(scanFields("s1"), storedCommit);
    stored.authority = authorityNamed(storedAuthority);
    stored.message = "stored";
    save(stored);
    // The unknown word is written by SQL, past the scan model, as if it had been found in the
    // file.
    if (storedAuthority == "bogus")
        await(_scope->execute("UPDATE scan_events SET authority = 'bogus' WHERE client_scan_id = 's1'"));

    auto incoming = withCommit(scanFields("s1"), newCommit);
    incoming.authority = authorityNamed(newAuthority);
    incoming.message = "new";
    save(incoming);

    const auto row = scanRow(_scope, "s1");
    QCOMPARE(field(row, "message"), kept);
    // The authority must come from the same copy as the message; a row mixed from both would fail
    // here.
    QCOMPARE(field(row, "authority"), kept == "stored" ? storedAuthority : newAuthority);
    QCOMPARE(rowCount(_scope, "session_commit_log"), logRows);
}

void TestScanPersistence::storedDeliveryStateAndFixedFieldsSurvive()
{
    // The row is built in steps: a first save, a second one that adds the raw payload, and an
    // update that stands for a finished upload. The commit that follows disagrees with it on
    // several fields, which shows what a merge may replace and what it must retain.
    auto first = scanFields("s1");
    first.localVerdict = ScanStatus::accepted;
    first.admissionUuid = "adm-1";
    save(first);
    await(_store->saveScan(ScanResultCardModel(first), "RAW-1"));
    // Written directly because the upload itself is not part of this test; only its traces in the
    // row matter.
    await(_scope->execute("UPDATE scan_events SET sync_status = 'synced', server_status = 'accepted', "
                          "server_receipt_json = '{\"status\":\"accepted\"}', uploaded_at = '2026-03-14T18:05:00.000', "
                          "upload_attempt_count = 3, last_upload_attempt_at = '2026-03-14T18:04:00.000' "
                          "WHERE client_scan_id = 's1'"));

    // The host's commit of the same scan arrives after the upload.
    auto commit = hostCommitFields("s1", "host", 1, 1);
    // These values are chosen to differ from the stored ones. The verdict, origin sequence 9 and
    // localOnly must be ignored in favour of accepted, 1 and synced, while the message and the
    // status must be taken over.
    commit.localVerdict = ScanStatus::alreadyCheckedIn;
    commit.originSequence = 9;
    commit.syncStatus = SyncStatus::localOnly;
    commit.message = "committed";
    commit.status = ScanStatus::provisional;
    save(commit, {.masterSeq = 4});

    const auto row = scanRow(_scope, "s1");
    QCOMPARE(field(row, "sync_status"), "synced");
    QCOMPARE(field(row, "server_status"), "accepted");
    QCOMPARE(field(row, "server_receipt_json"), R"({"status":"accepted"})");
    QCOMPARE(field(row, "uploaded_at"), "2026-03-14T18:05:00.000");
    QCOMPARE(field(row, "authority"), "provisional");
    QCOMPARE(field(row, "upload_attempt_count"), "3");
    QCOMPARE(field(row, "last_upload_attempt_at"), "2026-03-14T18:04:00.000");
    QCOMPARE(field(row, "origin_sequence"), "1");
    QCOMPARE(field(row, "local_verdict"), "accepted");
    // The commit carries neither an admission id nor a raw payload, and a save without them must
    // not blank what earlier saves stored.
    QCOMPARE(field(row, "admission_uuid"), "adm-1");
    QCOMPARE(field(row, "raw_payload"), "RAW-1");
    QCOMPARE(field(row, "master_seq"), "4");
    QCOMPARE(field(row, "message"), "committed");
    QCOMPARE(field(row, "status"), "provisional");
    QCOMPARE(field(row, "commit_device_id"), "host");

    // A later copy without a master sequence keeps the stored one.
    commit.message = "again";
    save(commit);
    QCOMPARE(field(scanRow(_scope, "s1"), "master_seq"), "4");
    QCOMPARE(field(scanRow(_scope, "s1"), "message"), "again");
}

void TestScanPersistence::originSequenceCountsPerSessionAndDevice()
{
    // Origin 0 asks the store to assign the number. Each scan gets its own payload hash so that
    // they do not count as admissions of one ticket.
    const auto scan = [](const char *id, std::optional<std::string> session, const char *device, int64_t origin) {
        auto f = scanFields(id);
        f.sessionUuid = std::move(session);
        f.deviceId = device;
        f.originSequence = origin;
        f.rawPayloadHash = std::string("p-") + id;
        return f;
    };
    save(scan("s1", "S", "a", 0));
    save(scan("s2", "S", "a", 0));
    save(scan("s3", "S", "b", 0));
    // Scans without a session form a group of their own: s4 starts at 1 although device "a" has
    // already reached 2 in session "S".
    save(scan("s4", std::nullopt, "a", 0));
    save(scan("s5", std::nullopt, "a", 0));
    // A number that is given is stored as it is, and the next one follows the highest in the
    // group: s7 becomes 8, where counting rows would have given 4.
    save(scan("s6", "S", "a", 7));
    save(scan("s7", "S", "a", 0));
    save(scan("s1", "S", "a", 0)); // a stored scan keeps its number

    QCOMPARE(tableLines(_scope, "scan_events", {"client_scan_id", "origin_sequence"}),
             (std::vector<std::string>{"s1|1", "s2|2", "s3|1", "s4|1", "s5|2", "s6|7", "s7|8"}));
}

void TestScanPersistence::commitPayloadMustNameTheScan_data()
{
    // "value" is JSON text that replaces the member named by "key". An empty key leaves the
    // payload alone, and an empty value removes the member.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("same payload") << "" << "" << true;
    QTest::newRow("client scan id") << "client_scan_id" << R"("other")" << false;
    QTest::newRow("session") << "session_uuid" << R"("other")" << false;
    QTest::newRow("commit device") << "commit_device_id" << R"("other")" << false;
    // From here on one identity member at a time differs from the scan, which has term 1, sequence
    // 1 and contract version 0, so each must be compared on its own.
    QTest::newRow("leader term") << "commit_leader_term" << "2" << false;
    QTest::newRow("sequence") << "commit_sequence" << "5" << false;
    QTest::newRow("contract version") << "admission_time_contract_version" << "1" << false;
    QTest::newRow("admission time") << "admission_check_in_at" << R"("2026-03-14T17:00:02.000Z")" << false;
    QTest::newRow("missing contract version is 0") << "admission_time_contract_version" << "" << true;
    QTest::newRow("null contract version is 0") << "admission_time_contract_version" << "null" << true;
    QTest::newRow("explicit contract version 0") << "admission_time_contract_version" << "0" << true;
    // Numbers are compared by value, so 1.0 matches the scan's term 1 even though its JSON type
    // and text differ.
    QTest::newRow("a term read back as a fraction") << "commit_leader_term" << "1.0" << true;
    QTest::newRow("other members are not compared") << "message" << R"("from the host")" << true;
}

void TestScanPersistence::commitPayloadMustNameTheScan()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, accepted);

    const auto scan = hostCommitFields("s1", "host", 1, 1);
    // Starting from the scan's own column map makes the payload match in everything except the one
    // member changed below.
    Json payload = ScanResultCardModel(scan).toSql();
    payload["master_seq"] = 1;
    if (!key.isEmpty()) {
        if (value.isEmpty())
            payload.erase(key.toStdString());
        else
            payload[key.toStdString()] = json::parse(value.toStdString());
    }
    // The proof is added in every case, so a refusal can only come from the changed member.
    payload["host_commit_proof"] = Json::object({{"signature", "sig"}});

    const auto failure = failureOf([&] { save(scan, {.masterSeq = 1, .commitPayload = payload}); });
    if (!accepted) {
        // The check covers the save as a whole: a mismatched payload keeps the scan row out as
        // well as the log entry.
        QCOMPARE(failure, "StateError: Commitment does not match scan identity.");
        QCOMPARE(rowCount(_scope, "scan_events"), 0);
        QCOMPARE(rowCount(_scope, "session_commit_log"), 0);
        return;
    }
    QCOMPARE(failure, "none");
    // The log holds the payload as it was handed in, proof and changed members included, not one
    // rebuilt from the scan.
    QCOMPARE(tableLines(_scope, "session_commit_log", {"client_scan_id", "payload_json"}),
             std::vector<std::string>{"s1|" + json::dump(payload)});
}

void TestScanPersistence::brokenAdmissionTimesWriteNothing_data()
{
    QTest::addColumn<int>("version");
    // Offset from the capture time in microseconds. INT_MIN stands for no admission time at all,
    // because 0 and -1 are real offsets here.
    QTest::addColumn<int>("admissionOffsetMicros");
    QTest::addColumn<QString>("failure");

    QTest::newRow("admission before capture")
        << 1 << -1 << "FormatError: The device clock changed before admission. Correct the clock and scan again.";
    QTest::newRow("contract 1 without admission time")
        << 1 << INT_MIN << "FormatError: The device clock changed before admission. Correct the clock and scan again.";
    QTest::newRow("admission time under contract 0") << 0 << 0 << "FormatError: Unexpected legacy admission time.";
    // The limit is inclusive: an admission in the same microsecond as the capture is accepted,
    // while one microsecond earlier is refused.
    QTest::newRow("admission equal to capture") << 1 << 0 << "none";
}

void TestScanPersistence::brokenAdmissionTimesWriteNothing()
{
    QFETCH(int, version);
    QFETCH(int, admissionOffsetMicros);
    QFETCH(QString, failure);

    auto scan = scanFields("s1");
    scan.admissionTimeContractVersion = version;
    // The time is derived from the capture time of the fixture, so an offset of -1 is the smallest
    // possible step before it.
    if (admissionOffsetMicros != INT_MIN)
        scan.admissionCheckInAt =
            Timestamp::fromMicrosSinceEpoch(scan.capturedAt.toUtc().microsSinceEpoch() + admissionOffsetMicros, true);

    QCOMPARE(failureOf([&] { save(scan); }), failure);
    QCOMPARE(rowCount(_scope, "scan_events"), failure == "none" ? 1 : 0);
}

void TestScanPersistence::retainedAdmissionTimeCannotChange()
{
    auto scan = hostCommitFields("s1", "host", 1, 1);
    scan.admissionTimeContractVersion = 1;
    scan.admissionCheckInAt = Timestamp::utc(2026, 3, 14, 17, 0, 5);
    save(scan);
    const auto before = scanRow(_scope, "s1");

    auto moved = scan;
    moved.admissionCheckInAt = Timestamp::utc(2026, 3, 14, 17, 0, 6);
    // The new term makes this a different commitment, so the refusal comes from the changed time
    // and not from a reused identity. Term 2 would also lose the merge to term 1, which shows that
    // the time is checked even for a copy that would not replace the row.
    moved.commitLeaderTerm = 2;
    QCOMPARE(failureOf([&] { save(moved); }),
             "StateError: Admission command time conflicts with retained history.");
    QCOMPARE(json::dump(scanRow(_scope, "s1")), json::dump(before));
    // The refused save must not leave its term 2 commitment in the log either.
    QCOMPARE(rowCount(_scope, "session_commit_log"), 1);
}

void TestScanPersistence::commitmentOfAnotherScanRollsBackTheSave()
{
    auto first = hostCommitFields("s1", "host", 1, 1);
    // Both scans share one ticket, so a save that was only partly undone could also have changed
    // the mark on s1. That is why its status is checked at the end.
    first.rawPayloadHash = "ticket";
    save(first);
    auto clash = hostCommitFields("s2", "host", 1, 1);
    clash.rawPayloadHash = "ticket";
    QCOMPARE(failureOf([&] { save(clash); }),
             "StateError: A commitment sequence cannot identify two scan attempts.");
    QCOMPARE(rowCount(_scope, "scan_events"), 1);
    QCOMPARE(field(scanRow(_scope, "s1"), "status"), "accepted");
}

void TestScanPersistence::signatureArrivesForAStoredCommit()
{
    auto scan = hostCommitFields("s1", "host", 2, 7);
    scan.quantity = 3;
    // Saved without a payload, the store writes its own unsigned one to the log. That text is the
    // base for the signed version.
    save(scan, {.masterSeq = 7});
    const auto stored = await(_scope->queryFirst("SELECT payload_json FROM session_commit_log"));

    // The host's signed payload as it arrives over the network: decoded from
    // text, its numbers no longer have the types the row map had.
    Json signedPayload = json::parse(stored->at("payload_json").get<std::string>());
    signedPayload["host_commit_proof"] = Json::object({{"signature", "sig"}});
    // Guards the premise of the test: a parsed 3 is an unsigned number in the JSON library. Were
    // it not, the test would no longer show that the number's type is ignored when the two
    // payloads are compared.
    QVERIFY(signedPayload.at("quantity").is_number_unsigned());
    // Same content plus a proof: the signed payload takes the place of the unsigned one, in the
    // same log row.
    save(scan, {.masterSeq = 7, .commitPayload = signedPayload});
    QCOMPARE(tableLines(_scope, "session_commit_log", {"client_scan_id", "payload_json"}),
             std::vector<std::string>{"s1|" + json::dump(signedPayload)});

    // Another content under the same identity is refused, and nothing of
    // that save is kept.
    auto altered = signedPayload;
    altered["quantity"] = 4;
    auto changed = scan;
    changed.message = "changed";
    const auto rowBefore = scanRow(_scope, "s1");
    // Puts the unsigned text back, so the altered payload meets the same entry that accepted a
    // signature above. The only difference in content is then quantity 4 against 3. The update
    // needs no WHERE because the log has a single row.
    await(_scope->execute("UPDATE session_commit_log SET payload_json = ?", {stored->at("payload_json").get<std::string>()}));
    QCOMPARE(failureOf([&] { save(changed, {.masterSeq = 7, .commitPayload = altered}); }),
             "StateError: Signed commitment conflicts with retained history.");
    // The changed message would appear here if the row had been written before the refusal and not
    // rolled back.
    QCOMPARE(json::dump(scanRow(_scope, "s1")), json::dump(rowBefore));
}

void TestScanPersistence::hostCommittedAdmissionsOfOneTicket_data()
{
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");
    QTest::addColumn<QString>("winner");

    // The rows follow the order of comparison: leader term, then commit device id, then sequence.
    // Each row makes a later criterion point the other way where it can: here term 1 wins with the
    // larger device id and sequence 9.
    QTest::newRow("lower leader term") << "dev-b,1,9" << "dev-a,2,1" << "x";
    // With equal terms dev-a comes before dev-b, although its sequence 5 is higher than 1.
    QTest::newRow("same term, smaller device id") << "dev-b,3,1" << "dev-a,3,5" << "y";
    QTest::newRow("same term and device, smaller sequence") << "dev-a,3,7" << "dev-a,3,2" << "y";
    QTest::newRow("a missing term counts as 0") << "dev-b,0,4" << "dev-a,1,1" << "x";
}

void TestScanPersistence::hostCommittedAdmissionsOfOneTicket()
{
    QFETCH(QString, x);
    QFETCH(QString, y);
    QFETCH(QString, winner);

    // Both arrival orders must give the same winner. The tables are emptied in between so that the
    // second order starts from nothing.
    for (const bool xFirst : {true, false}) {
        await(_scope->execute("DELETE FROM scan_events"));
        await(_scope->execute("DELETE FROM session_commit_log"));
        auto scanX = withCommit(scanFields("x"), x);
        auto scanY = withCommit(scanFields("y"), y);
        scanX.authority = scanY.authority = ScanAuthority::hostCommit;
        // The scanning devices differ from the committing ones. In the second data row dev-a wins
        // with a scan from door-2, so the scanning device does not decide.
        scanX.deviceId = "door-1";
        scanY.deviceId = "door-2";
        scanX.rawPayloadHash = scanY.rawPayloadHash = "ticket-hash";
        // Picks out the data row for the missing term, which the text form can only write as 0.
        if (x.endsWith(",0,4"))
            scanX.commitLeaderTerm.reset();
        save(xFirst ? scanX : scanY);
        save(xFirst ? scanY : scanX);

        const auto won = scanRow(_scope, winner.toStdString());
        const auto lost = scanRow(_scope, winner == "x" ? "y" : "x");
        QCOMPARE(field(won, "status"), "accepted");
        QCOMPARE(field(won, "duplicate_of_scan_id"), "∅");
        QCOMPARE(field(lost, "status"), "syncConflict");
        // Losing changes the effective status only. The original decision stays in its own column,
        // and the record is still an admission.
        QCOMPARE(field(lost, "decision_status"), "accepted");
        QCOMPARE(field(lost, "record_kind"), "admissionCommand");
        QCOMPARE(field(lost, "duplicate_of_scan_id"), winner);
        QCOMPARE(field(lost, "message"), kConflictMessage);
    }
}

void TestScanPersistence::higherAuthorityWinsTheTicket()
{
    // The record kind is set explicitly because an alreadyCheckedIn scan can also be stored as an
    // observation, which does not compete for the ticket.
    const auto admission = [](const char *id, ScanAuthority authority, const QString &commit, ScanStatus decision) {
        auto f = withCommit(scanFields(id), commit);
        f.authority = authority;
        f.rawPayloadHash = "ticket-hash";
        f.status = decision;
        f.recordKind = ScanRecordKind::admissionCommand;
        return f;
    };
    // The rows come back ordered by id and not by time of saving: h is listed before p although p
    // was saved first.
    const auto statuses = [this] {
        return tableLines(_scope, "scan_events", {"client_scan_id", "status", "duplicate_of_scan_id"});
    };

    save(admission("p", ScanAuthority::provisional, "", ScanStatus::accepted));
    QCOMPARE(statuses(), (std::vector<std::string>{"p|accepted|∅"}));

    // A host commit outranks a provisional admission, so the earlier p turns into a conflict that
    // points to h.
    save(admission("h", ScanAuthority::hostCommit, "host,1,1", ScanStatus::accepted));
    QCOMPARE(statuses(), (std::vector<std::string>{"h|accepted|∅", "p|syncConflict|h"}));

    // A server-confirmed "already checked in" is an admission of the ticket,
    // but an accepted server receipt comes before it.
    save(admission("r2", ScanAuthority::serverReceipt, "host,1,3", ScanStatus::alreadyCheckedIn));
    QCOMPARE(statuses(), (std::vector<std::string>{"h|syncConflict|r2", "p|syncConflict|r2", "r2|alreadyCheckedIn|∅"}));

    // Each change of winner redirects the other rows to the new one: p has pointed to h, then r2
    // and now r1, so no chain of duplicates builds up.
    save(admission("r1", ScanAuthority::serverReceipt, "host,1,2", ScanStatus::accepted));
    QCOMPARE(statuses(), (std::vector<std::string>{"h|syncConflict|r1", "p|syncConflict|r1", "r1|accepted|∅",
                                                   "r2|syncConflict|r1"}));
}

void TestScanPersistence::ticketKeysJoinAdmissionsAcrossIdentifiers()
{
    // Each manifest row ties a payload hash to an admission id, a guest ticket id and one more
    // identifier, which lets scans that share no field be recognised as one ticket.
    kr::test::insertManifestTicket(_scope, kr::test::kScanEvent, "qr-1", "adm-1", "gt-1", "it-1");
    kr::test::insertManifestTicket(_scope, kr::test::kScanEvent, "qr-2", "adm-2", "gt-2", "it-2");

    // Known by its admission id only.
    auto byAdmission = hostCommitFields("a", "host", 1, 1);
    byAdmission.rawPayloadHash = "typed-code";
    byAdmission.admissionUuid = "adm-1";
    save(byAdmission);
    // Known by the guest ticket id only.
    auto byGuestTicket = hostCommitFields("b", "host", 1, 2);
    byGuestTicket.rawPayloadHash = "another-form";
    byGuestTicket.guestTicketUuid = "gt-1";
    save(byGuestTicket);
    // The other ticket is not touched.
    auto otherTicket = hostCommitFields("c", "host", 1, 3);
    otherTicket.rawPayloadHash = "qr-2";
    save(otherTicket);
    // Read by its code: the manifest joins it to the ticket of the first two.
    auto byPayload = hostCommitFields("d", "host", 1, 4);
    byPayload.rawPayloadHash = "qr-1";
    save(byPayload);

    // Scans a, b and d meet through the first manifest row, and a wins with sequence 1 against 2
    // and 4. Scan c belongs to the second ticket and stays accepted.
    QCOMPARE(tableLines(_scope, "scan_events", {"client_scan_id", "status", "duplicate_of_scan_id"}),
             (std::vector<std::string>{"a|accepted|∅", "b|syncConflict|a", "c|accepted|∅", "d|syncConflict|a"}));
}

// The commit of a stored scan may come without the admission id the stored
// row has; the row keeps it, and the ticket it names is still found.
void TestScanPersistence::aRetainedAdmissionIdStillJoinsTheTicket()
{
    kr::test::insertManifestTicket(_scope, kr::test::kScanEvent, "qr-1", "adm-1", "gt-1", "it-1");
    auto byCode = hostCommitFields("a", "host", 1, 1);
    byCode.rawPayloadHash = "qr-1";
    save(byCode);
    // The typed code matches no manifest entry, so the admission id is the only link from this
    // scan to ticket qr-1.
    auto own = scanFields("b");
    own.rawPayloadHash = "typed-code";
    own.admissionUuid = "adm-1";
    save(own);

    // Without an admission id of its own, this copy can be matched only through the id kept in the
    // row. It then loses to a, sequence 2 against 1.
    auto committed = hostCommitFields("b", "host", 1, 2);
    committed.rawPayloadHash = "typed-code";
    save(committed);

    QCOMPARE(tableLines(_scope, "scan_events", {"client_scan_id", "admission_uuid", "status", "duplicate_of_scan_id"}),
             (std::vector<std::string>{"a|∅|accepted|∅", "b|adm-1|syncConflict|a"}));
}

void TestScanPersistence::observationsReMarkButDoNotCompete()
{
    auto admission = hostCommitFields("a", "host", 1, 2);
    admission.rawPayloadHash = "ticket-hash";
    save(admission);
    // A stale mark that the next save of the ticket must correct.
    await(_scope->execute("UPDATE scan_events SET status = 'syncConflict' WHERE client_scan_id = 'a'"));

    // Its sequence 1 is lower than the admission's 2, so it would win the ticket if observations
    // took part in the ranking.
    auto observation = hostCommitFields("o", "host", 1, 1);
    observation.rawPayloadHash = "ticket-hash";
    observation.status = ScanStatus::alreadyCheckedIn;
    observation.message = "Already checked in";
    save(observation);

    // Saving the observation ranked the ticket again and restored a to accepted, and neither row
    // is marked as a duplicate of the other.
    QCOMPARE(tableLines(_scope, "scan_events", {"client_scan_id", "record_kind", "status", "duplicate_of_scan_id"}),
             (std::vector<std::string>{"a|admissionCommand|accepted|∅", "o|observation|alreadyCheckedIn|∅"}));
}

void TestScanPersistence::savesOfABatchAreReadBackEachAfterItsOwn()
{
    // y wins the ticket over x (same term, smaller device id), so its save
    // marks x as the conflict: x reads back as it stood before that.
    auto x = withCommit(scanFields("x"), "dev-b,3,1");
    auto y = withCommit(scanFields("y"), "dev-a,3,5");
    x.authority = y.authority = ScanAuthority::hostCommit;
    x.rawPayloadHash = y.rawPayloadHash = "ticket-hash";
    std::vector<LocalDatabase::ScanSave> batch;
    batch.push_back({ScanResultCardModel(x), "RAW-X", {.masterSeq = 1}});
    batch.push_back({ScanResultCardModel(y), std::nullopt, {.masterSeq = 2}});
    // Neither a raw payload nor options: a plain scan may share a batch with commits.
    batch.push_back({ScanResultCardModel(scanFields("z"))});
    const auto stored = await(_store->saveScans(std::move(batch)));

    QCOMPARE(stored.size(), size_t(3));
    // The results are dereferenced below, so an empty one has to stop the test here.
    for (const auto &card : stored)
        QVERIFY(card.has_value());
    QCOMPARE(stored[0]->clientScanId(), std::string("x"));
    QCOMPARE(stored[0]->status(), ScanStatus::accepted);
    QCOMPARE(stored[0]->commitSequence(), std::optional<int64_t>(1));
    QCOMPARE(stored[1]->clientScanId(), std::string("y"));
    QCOMPARE(stored[1]->status(), ScanStatus::accepted);
    QCOMPARE(stored[2]->clientScanId(), std::string("z"));
    // The table shows the state after the whole batch, where x has lost to y, while the returned
    // card for x still says accepted.
    QCOMPARE(field(scanRow(_scope, "x"), "status"), "syncConflict");
    QCOMPARE(field(scanRow(_scope, "x"), "raw_payload"), "RAW-X");
    QCOMPARE(field(scanRow(_scope, "x"), "duplicate_of_scan_id"), "y");
    QCOMPARE(field(scanRow(_scope, "x"), "master_seq"), "1");
    QCOMPARE(rowCount(_scope, "session_commit_log"), 2);
}

void TestScanPersistence::batchIsStoredWholeOrNotAtAll()
{
    // The clash sits in the middle, so the scan before it has to be undone and the one after it
    // must not be stored either.
    auto first = hostCommitFields("s1", "host", 1, 1);
    auto clash = hostCommitFields("s2", "host", 1, 1);
    auto later = hostCommitFields("s3", "host", 1, 2);
    std::vector<LocalDatabase::ScanSave> batch;
    for (const auto &f : {first, clash, later})
        batch.push_back({ScanResultCardModel(f)});
    // The batch is passed as a copy because it is used again below.
    QCOMPARE(failureOf([&] { await(_store->saveScans(batch)); }),
             "StateError: A commitment sequence cannot identify two scan attempts.");
    QCOMPARE(rowCount(_scope, "scan_events"), 0);
    QCOMPARE(rowCount(_scope, "session_commit_log"), 0);

    // Without the clash the same scans go through, so the failed attempt left nothing behind that
    // would block the commitment of s1.
    batch.erase(batch.begin() + 1);
    const auto stored = await(_store->saveScans(batch));
    QCOMPARE(stored.size(), size_t(2));
    QCOMPARE(rowCount(_scope, "scan_events"), 2);
}

void TestScanPersistence::aCommitIsSignedWhileItsRowIsWritten_data()
{
    QTest::addColumn<bool>("signs");
    QTest::newRow("signed") << true;
    QTest::newRow("signing fails") << false;
}

void TestScanPersistence::aCommitIsSignedWhileItsRowIsWritten()
{
    QFETCH(bool, signs);
    const ScanResultCardModel scan(hostCommitFields("s1", "host", 2, 7));
    Json payload = scan.toSql();
    payload["master_seq"] = 7;
    // The test holds the promise, so the signature stays outstanding until the test chooses to
    // deliver it or make it fail.
    QPromise<std::shared_ptr<const stored_commit::SignedCommit>> signing;
    signing.start();
    std::vector<LocalDatabase::ScanSave> saves;
    saves.push_back({scan, std::nullopt, {.masterSeq = 7, .commitPayload = payload, .signing = signing.future()}});
    kr::test::TaskProbe saved(_store->saveScans(std::move(saves)));
    // The row is written meanwhile; the transaction waits for the signature.
    kr::test::spinFor([] { return false; }, 100ms);
    QVERIFY(!saved.done());

    Json signedPayload = payload;
    signedPayload["host_commit_proof"] = Json::object({{"signature", "sig"}});
    // Either outcome is set before finish(), which completes the future the save is waiting for.
    if (signs)
        signing.addResult(std::make_shared<const stored_commit::SignedCommit>(
            stored_commit::SignedCommit{signedPayload, nullptr}));
    else
        signing.setException(std::make_exception_ptr(StateError("No key to sign with.")));
    signing.finish();
    QVERIFY(kr::test::spinFor([&] { return saved.done(); }));
    // A signing error must reach the caller as a failed save and must not end in an unsigned
    // commit.
    QCOMPARE(saved.failed(), !signs);
    // The log keeps the signed payload; a failed signature keeps nothing.
    QCOMPARE(rowCount(_scope, "scan_events"), signs ? 1 : 0);
    QCOMPARE(tableLines(_scope, "session_commit_log", {"client_scan_id", "payload_json"}),
             signs ? std::vector<std::string>{"s1|" + json::dump(signedPayload)} : std::vector<std::string>{});
}

void TestScanPersistence::busyFileIsRetriedOnTheClock()
{
    // The lock is taken before the save starts, so its first attempt already finds the file busy.
    sqlite3 *other = lockScopeFile();
    kr::test::TaskProbe<void> saving(_store->saveScan(ScanResultCardModel(scanFields("s1"))));

    // Each failed attempt waits on the store's clock before the next one.
    expectRetryAfter(40ms);
    expectRetryAfter(100ms);
    QVERIFY(!saving.done());
    // The lock has to go before the third attempt reaches the file. Another failure would start a
    // longer wait on a clock that nothing advances in this test, and the save would not finish.
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    QVERIFY(kr::test::spinFor([&] { return saving.done(); }));
    // Rethrows the error if the save failed, so being done is not mistaken for success.
    saving.value();
    QCOMPARE(rowCount(_scope, "scan_events"), 1);
    QCOMPARE(_clock.activeTimerCount(), 0);
}

void TestScanPersistence::fourthBusyFailurePropagates()
{
    sqlite3 *other = lockScopeFile();
    kr::test::TaskProbe<void> saving(_store->saveScan(ScanResultCardModel(scanFields("s1"))));
    // Four attempts with three waits between them: 40, 100 and 250 ms. The lock is held
    // throughout, so the fourth attempt fails too, and its error must come out without another
    // timer being started.
    expectRetryAfter(40ms);
    expectRetryAfter(100ms);
    expectRetryAfter(250ms);
    QVERIFY(kr::test::spinFor([&] { return saving.done(); }));
    QCOMPARE(_clock.activeTimerCount(), 0);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    try {
        // Must throw, and the original SQLite result code has to survive the retries so that a
        // caller can tell a busy file from other failures.
        saving.value();
        QFAIL("the save succeeded");
    } catch (const DatabaseError &error) {
        QCOMPARE(error.primaryResultCode(), std::optional<int>(SQLITE_BUSY));
    }
    // Counted after the other connection has let go of the file, so the result reflects the failed
    // save alone.
    QCOMPARE(rowCount(_scope, "scan_events"), 0);
}

void TestScanPersistence::saveNeedsAScope()
{
    // With the scope gone there is no database to write to, and the save must report that instead
    // of falling back to the scope used before.
    await(_store->deactivateScope());
    QCOMPARE(failureOf([&] { save(scanFields("s1")); }), "StateError: An account or peer storage scope is required.");
}

// Supplies main() with a QCoreApplication, which is enough for the event processing these tests
// need and requires no display. The moc include after it is needed because the Q_OBJECT class is
// declared in a .cpp file.
QTEST_GUILESS_MAIN(TestScanPersistence)
#include "tst_scan_persistence.moc"

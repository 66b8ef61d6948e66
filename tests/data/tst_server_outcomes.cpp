/*
 * Feeds server verdicts for uploaded scans through the store and compares what they leave in scan
 * rows, guest captures and the receipt feed with literal expectations. A test saves scans, may
 * force columns into a state with raw SQL, passes results to apply() and checks both the returned
 * ids and the stored rows. The raw SQL runs on the store's own connection, so both work on the
 * same data. Proofs are checked against the relay key in the manifest header, which init() takes
 * from the shared signer. Store, directory and connection are made anew for each run; signer,
 * clock and secure storage are not.
 */
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/relay_signer.h"
#include "support/scan_store_fixtures.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QtTest>

#include <sqlite3.h>

using namespace kr;
using kr::test::await;
using kr::test::hostCommitFields;
using kr::test::kScanEvent;
using kr::test::kScanSession;
using kr::test::scanRow;
using kr::test::signedResult;
using kr::test::tableLines;

namespace {

// The last argument is in microseconds, so this is 18:30:00.125 local time. The fraction makes a
// timestamp cut to whole seconds show up in the comparison of uploaded_at.
const Timestamp kNow = Timestamp::local(2026, 3, 14, 18, 30, 0, 125000);

// Gives a column as comparable text: strings stand without quotes, other values in their JSON
// form, so the number 1 reads as 1. NULL becomes a sign of its own, which keeps it apart from an
// empty string.
QString field(const Json &row, const char *key)
{
    const auto &value = row.at(key);
    if (value.is_null())
        return "∅";
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : json::dump(value));
}

Json parsed(const QString &text)
{
    return json::parse(text.toStdString());
}

// A final verdict in the typed form: durable and not retryable. Tests for a verdict that is not
// final turn both flags round, and tests for the untyped form write their JSON without disposition
// and flags.
Json typedResult(const std::string &scanId, const std::string &status, const std::string &disposition)
{
    return Json::object({{"client_scan_id", scanId},
                         {"status", status},
                         {"disposition", disposition},
                         {"durable", true},
                         {"retryable", false}});
}

// The order comes from std::set, which iterates by key, so nothing is sorted here. A list of
// strings lets a failed comparison name the differing id.
QStringList sorted(const std::set<std::string> &ids)
{
    QStringList list;
    for (const auto &id : ids)
        list << QString::fromStdString(id);
    return list;
}

} // namespace

// Qt Test calls init() before and cleanup() after each run of a slot, and a slot with a _data
// function runs once per data row. Every data row thus starts from a store without scans.
class TestServerOutcomes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void verdictsChangeUnsyncedRows_data();
    void verdictsChangeUnsyncedRows();
    void syncedRowsOnlyCompareTheirReceipt_data();
    void syncedRowsOnlyCompareTheirReceipt();
    void legacyReceiptsNeedASignedVerdict_data();
    void legacyReceiptsNeedASignedVerdict();
    void manyLegacyReceiptsInOneCall();
    void captureVerdictsMustNameTheCapture_data();
    void captureVerdictsMustNameTheCapture();
    void signedVerdictSettlesTheCapture();
    void pendingCaptureAsksForConfirmation();
    void resolvedCaptureKeepsItsDecision();
    void resultsForOtherScansAreSkipped();
    void malformedResultIsSkippedAndTheOthersApply();
    void failureRollsBackTheWholeCall();
    void aLongReplyIsSeenWholeOrNotAtAll();
    void verdictReMarksTheTicket();
    void aReplyAppliesItsResultsInTurn_data();
    void aReplyAppliesItsResultsInTurn();
    void signedReceiptsAreKeptCompact_data();
    void signedReceiptsAreKeptCompact();
    void aChangedCompactReceiptReadsAsNone();

private:
    // Applies results for the session the fixtures save under. Without an expected set the ids are
    // not restricted; with one, a result whose id is not in it is skipped. A DatabaseError from
    // the store comes out of await() here, which the rollback test relies on.
    std::set<std::string> apply(std::vector<Json> results,
                                std::optional<std::set<std::string>> expected = std::nullopt)
    {
        return await(_store->applyServerOutcomes(std::move(results), kScanSession, std::move(expected)));
    }
    // The same number serves as the commit's own sequence and as masterSeq. The row starts
    // unsynced as pendingBackend, with authority hostCommit, status accepted and message "Checked
    // in", and the tests measure a verdict's effect against that state.
    void saveCommitted(const std::string &id, int64_t sequence)
    {
        auto f = hostCommitFields(id, "host", 1, sequence);
        await(_store->saveScan(ScanResultCardModel(f), std::nullopt, {.masterSeq = sequence, .commitPayload = {}}));
    }
    // A saved scan carrying a crafted capture; gives the envelope hash.
    std::string saveCaptured(const std::string &id)
    {
        // The scan row comes first, then the capture is attached to it by id. The sequence is
        // fixed at 1, so this helper is meant for one captured scan per test.
        saveCommitted(id, 1);
        const auto record = kr::test::craftedCaptureRecord();
        kr::test::attachCraftedCapture(_scope, id, record);
        return record.captureEnvelope().hash();
    }
    // Names the crafted capture in full: envelope hash, policy revision 2 and ticket it-1. The
    // result is still unsigned, because callers change members first and sign last.
    Json captureVerdict(const std::string &id, const std::string &envelopeHash)
    {
        auto result = typedResult(id, "accepted", "admission");
        result["capture_envelope_hash"] = envelopeHash;
        result["policy_revision"] = 2;
        result["issued_ticket_uuid"] = "it-1";
        return result;
    }

    // Scans s1..sN committed and owed; their accepting verdicts.
    std::vector<Json> committedWithVerdicts(int count)
    {
        std::vector<Json> verdicts;
        // The loop number is both id suffix and sequence, so s1 has sequence 1 and sN has sequence
        // N, and the verdicts stand in the order of the commits.
        for (int n = 1; n <= count; ++n) {
            const std::string id = "s" + std::to_string(n);
            saveCommitted(id, n);
            verdicts.push_back(typedResult(id, "accepted", "admission"));
        }
        return verdicts;
    }
    // The synced rows as another connection to the file sees them: only
    // what has been committed.
    int committedSynced() const
    {
        sqlite3 *other = nullptr;
        // Stays -1 when opening, preparing or stepping fails. No expected count is negative, so a
        // failed read cannot pass for an empty table.
        int count = -1;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_open_v2(_scope->path().c_str(), &other, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM scan_events WHERE sync_status = 'synced'", -1, &statement,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        // The statement has to be finalized before the close, since sqlite3_close refuses a
        // connection that still has one. Both calls accept null, and a handle from a failed open
        // must be closed too, so this runs on every path.
        sqlite3_finalize(statement);
        sqlite3_close(other);
        return count;
    }

    std::unique_ptr<kr::test::TempAppDir> _dir;
    InMemorySecureStorage _storage;
    // Stands at kNow, so the uploaded_at of a settled row can be compared with an exact text.
    kr::test::FakeClock _clock{kNow};
    // One key pair for the whole run. Tests that need a wrong key make a second signer of their
    // own.
    kr::test::RelayTestSigner _signer;
    std::unique_ptr<LocalDatabase> _store;
    // The store's connection, not a second one. The temporary trigger in the rollback test depends
    // on this, because SQLite shows temporary objects only to the connection that made them.
    SqliteConnectionPtr _scope;
};

void TestServerOutcomes::init()
{
    _dir = std::make_unique<kr::test::TempAppDir>();
    // The lambda holds a copy of the path, so it does not reach back into _dir when the store
    // calls it.
    _store = std::make_unique<LocalDatabase>([path = _dir->path().toStdString()] { return path; }, _storage, false,
                                             _clock);
    // The account scope is activated before its connection is asked for, and the header goes in
    // last because it is written through that connection. Without the header's public key the
    // signed results in these tests would have nothing to be verified against.
    await(_store->activateAccountScope("user-1"));
    _scope = await(_store->_scopeDatabase());
    kr::test::insertManifestHeader(_scope, kScanEvent, _signer.publicKeyBase64());
}

void TestServerOutcomes::cleanup()
{
    // The test's handle is released before the store closes, so the test does not keep the
    // connection in use past the close.
    _scope.reset();
    await(_store->close());
    _store.reset();
}

void TestServerOutcomes::verdictsChangeUnsyncedRows_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("settled");
    QTest::addColumn<QString>("expected"); // sync|server status|authority|status|decision|message|admission

    // A typed and final admission replaces the local view entirely: authority moves to
    // serverReceipt, the message names the server, and the admission id is taken over.
    QTest::newRow("accepted admission")
        << R"({"client_scan_id":"s1","status":"accepted","disposition":"admission","durable":true,"retryable":false,"admission_uuid":"adm-9","guest_ticket_uuid":""})"
        << true << "synced|accepted|serverReceipt|accepted|accepted|Checked in · server confirmed|adm-9";
    // Disposition and flags are absent, so the status alone makes this final. The blanks around it
    // are trimmed for server_status, while the stored receipt keeps them as they came.
    QTest::newRow("already checked in, untyped")
        << R"({"client_scan_id":"s1","status":" already_checked_in "})" << true
        << "synced|already_checked_in|serverReceipt|alreadyCheckedIn|alreadyCheckedIn|Already checked in · server "
           "confirmed|∅";
    // A status with a local counterpart maps to it, here wrong_event to wrongEvent. With no reason
    // given, the message falls back to the status text.
    QTest::newRow("rejected without reason")
        << R"({"client_scan_id":"s1","status":"wrong_event","disposition":"rejected","durable":true,"retryable":false})"
        << true << "synced|wrong_event|serverReceipt|wrongEvent|wrongEvent|Server review required: wrong_event|∅";
    // The general status rejected is shown locally as syncConflict, and the reason takes the place
    // of the status in the message.
    QTest::newRow("rejected with reason")
        << R"({"client_scan_id":"s1","status":"rejected","disposition":"rejected","durable":true,"retryable":false,"reason":"Ticket void"})"
        << true << "synced|rejected|serverReceipt|syncConflict|syncConflict|Server review required: Ticket void|∅";
    // An observation settles the upload and moves the authority, but it decides nothing about
    // admission, so status, decision and message stay as the host committed them.
    QTest::newRow("observation keeps status and message")
        << R"({"client_scan_id":"s1","status":"observed"})" << true
        << "synced|observed|serverReceipt|accepted|accepted|Checked in|∅";
    // A verdict that is not durable leaves the host's decision and authority in place. The row
    // becomes failed and notes the server status, yet the admission id in the result is not taken
    // over.
    QTest::newRow("not final")
        << R"({"client_scan_id":"s1","status":"accepted","disposition":"admission","durable":false,"retryable":true,"admission_uuid":"adm-9"})"
        << false << "failed|accepted|hostCommit|accepted|accepted|Checked in|∅";
    // A status the store does not know is recorded and treated like a verdict that is not final,
    // so the scan is not reported as settled.
    QTest::newRow("unknown status") << R"({"client_scan_id":"s1","status":"mystery"})" << false
                                    << "failed|mystery|hostCommit|accepted|accepted|Checked in|∅";
}

void TestServerOutcomes::verdictsChangeUnsyncedRows()
{
    QFETCH(QString, result);
    QFETCH(bool, settled);
    QFETCH(QString, expected);

    saveCommitted("s1", 1);
    const auto applied = apply({parsed(result)});
    QCOMPARE(applied.contains("s1"), settled);

    const auto row = scanRow(_scope, "s1");
    const QStringList fields = {field(row, "sync_status"),   field(row, "server_status"), field(row, "authority"),
                                field(row, "status"),        field(row, "decision_status"),
                                field(row, "message"),       field(row, "admission_uuid")};
    QCOMPARE(fields.join('|'), expected);
    // The upload time and the receipt are written only on settling. For a failed row both stay
    // NULL, although its server_status did change.
    QCOMPARE(field(row, "uploaded_at"), settled ? QString::fromStdString(kNow.toIso8601()) : "∅");
    // The receipt is the whole result, not just the members that were used, and is compared in its
    // dumped form.
    QCOMPARE(field(row, "server_receipt_json"),
             settled ? QString::fromStdString(json::dump(parsed(result))) : QString("∅"));
    // The receipt feed follows the receipt.
    QCOMPARE(kr::test::rowCount(_scope, "receipt_changes"), settled ? 1 : 0);
}

void TestServerOutcomes::syncedRowsOnlyCompareTheirReceipt_data()
{
    QTest::addColumn<QString>("receipt"); // the stored receipt; "null" for none
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("settled");

    // Stored both as receipt and, through server_status, as the column value. The cases below vary
    // the incoming result or damage this receipt.
    const QString accepted =
        R"({"client_scan_id":"s1","status":"already_checked_in","disposition":"admission","durable":true,"retryable":false})";
    // Compared without case and underscores, both forms become alreadycheckedin and therefore
    // agree.
    QTest::newRow("agrees apart from case and underscores")
        << accepted
        << R"({"client_scan_id":"s1","status":"AlreadyCheckedIn","disposition":"admission","durable":true,"retryable":false})"
        << true;
    QTest::newRow("another status") << accepted
                                    << R"({"client_scan_id":"s1","status":"accepted","disposition":"admission","durable":true,"retryable":false})"
                                    << false;
    QTest::newRow("another disposition")
        << accepted
        << R"({"client_scan_id":"s1","status":"already_checked_in","disposition":"rejected","durable":true,"retryable":false})"
        << false;
    // The status matches, but a result that is not final cannot confirm a synced row.
    QTest::newRow("not final")
        << accepted
        << R"({"client_scan_id":"s1","status":"already_checked_in","disposition":"admission","durable":false,"retryable":true})"
        << false;
    // A receipt that cannot be read does not fall back to server_status, even though that column
    // would match here. The same holds for a receipt of another scan, one with a bad member and an
    // empty one.
    QTest::newRow("stored receipt is no JSON") << "{oops" << R"({"client_scan_id":"s1","status":"already_checked_in"})"
                                               << false;
    QTest::newRow("stored receipt of another scan")
        << R"({"client_scan_id":"s9","status":"already_checked_in"})"
        << R"({"client_scan_id":"s1","status":"already_checked_in"})" << false;
    QTest::newRow("stored receipt with a bad member")
        << R"({"client_scan_id":"s1","status":3})" << R"({"client_scan_id":"s1","status":"already_checked_in"})"
        << false;
    // An empty text is not NULL: it counts as a stored receipt that cannot be read, not as a
    // missing one.
    QTest::newRow("empty stored receipt") << "" << R"({"client_scan_id":"s1","status":"already_checked_in"})"
                                          << false;
    // NULL is the one case in which the server_status column is compared instead, and here it
    // agrees with the result.
    QTest::newRow("no stored receipt: the stored server status")
        << "null" << R"({"client_scan_id":"s1","status":"already_checked_in"})" << true;
}

void TestServerOutcomes::syncedRowsOnlyCompareTheirReceipt()
{
    QFETCH(QString, receipt);
    QFETCH(QString, result);
    QFETCH(bool, settled);

    saveCommitted("s1", 1);
    // Puts the row into the synced state directly, without a verdict. The word null is bound as
    // SQL NULL, while an empty string is bound as empty text.
    await(_scope->execute("UPDATE scan_events SET sync_status = 'synced', server_status = 'already_checked_in', "
                          "server_receipt_json = ? WHERE client_scan_id = 's1'",
                          {receipt == "null" ? SqlValue(nullptr) : SqlValue(receipt.toStdString())}));
    const auto before = scanRow(_scope, "s1");

    QCOMPARE(apply({parsed(result)}).contains("s1"), settled);
    // The whole row is compared, because a synced row must not change in any column, whether the
    // result agrees or not.
    QCOMPARE(json::dump(scanRow(_scope, "s1")), json::dump(before));
}

void TestServerOutcomes::legacyReceiptsNeedASignedVerdict_data()
{
    // The proof names how the result is built: good is signed with the header's key for the
    // fixtures' session, and the others each break one condition.
    QTest::addColumn<QString>("proof");
    QTest::addColumn<bool>("settled");

    QTest::newRow("signed for the row's event and session") << "good" << true;
    QTest::newRow("no proof") << "none" << false;
    QTest::newRow("another key") << "other key" << false;
    QTest::newRow("another session") << "other session" << false;
    QTest::newRow("proof data differs from the result") << "changed" << false;
    QTest::newRow("the event's key changed") << "key changed" << false;
}

void TestServerOutcomes::legacyReceiptsNeedASignedVerdict()
{
    QFETCH(QString, proof);
    QFETCH(bool, settled);

    saveCommitted("s1", 1);
    // Makes a synced legacy row without a stored receipt. Its server_status equals the verdict's,
    // which would settle an ordinary synced row; for a legacy one a valid proof is needed as well.
    await(_scope->execute("UPDATE scan_events SET commit_device_id = 'legacy', authority = 'serverReceipt', "
                          "sync_status = 'synced', server_status = 'accepted' WHERE client_scan_id = 's1'"));
    const Json verdict = Json::object({{"client_scan_id", "s1"}, {"status", "accepted"}});
    Json result = verdict;
    if (proof == "good" || proof == "key changed")
        result = signedResult(_signer, "server_outcome", verdict);
    if (proof == "other key")
        result = signedResult(kr::test::RelayTestSigner(), "server_outcome", verdict);
    if (proof == "other session")
        result = signedResult(_signer, "server_outcome", verdict, std::string("session-2"));
    if (proof == "changed") {
        // Signed first and extended afterwards, so the result has a member that the signed data
        // does not cover.
        result = signedResult(_signer, "server_outcome", verdict);
        result["reason"] = "added later";
    }
    // The header's key is replaced after signing. The proof was right for the earlier key but is
    // checked against the one stored when the verdict is applied.
    if (proof == "key changed")
        await(_scope->execute("UPDATE manifest_meta SET trusted_relay_public_key = ?",
                              {kr::test::RelayTestSigner().publicKeyBase64()}));

    QCOMPARE(apply({result}).contains("s1"), settled);
    // Settling a legacy row also fills in the receipt it lacked, proof included. A refused verdict
    // leaves the column NULL.
    QCOMPARE(field(scanRow(_scope, "s1"), "server_receipt_json"),
             settled ? QString::fromStdString(json::dump(result)) : QString("∅"));
}

void TestServerOutcomes::manyLegacyReceiptsInOneCall()
{
    std::vector<Json> results;
    std::set<std::string> ids;
    for (int i = 1; i <= 20; ++i) {
        const auto id = "s" + std::to_string(i);
        saveCommitted(id, i);
        // Each result carries its own proof for its own scan, so one call has to verify twenty of
        // them.
        results.push_back(
            signedResult(_signer, "server_outcome", Json::object({{"client_scan_id", id}, {"status", "accepted"}})));
        ids.insert(id);
    }
    // Without a WHERE clause this turns all twenty saved rows into legacy ones at once.
    await(_scope->execute("UPDATE scan_events SET commit_device_id = 'legacy', authority = 'serverReceipt', "
                          "sync_status = 'synced', server_status = 'accepted'"));
    // The expected set names exactly the ids in the reply, so it must let each of them through.
    QCOMPARE(sorted(apply(results, ids)), sorted(ids));
    // Counts rows still without a receipt; zero means that the call filled in every one, not just
    // reported it.
    QCOMPARE(await(_scope->queryFirst("SELECT count(*) AS n FROM scan_events WHERE server_receipt_json IS NULL"))
                 ->at("n")
                 .get<int64_t>(),
             0);
}

void TestServerOutcomes::captureVerdictsMustNameTheCapture_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("applied");

    // An empty change leaves the verdict as built and signs it. The other names are either the
    // member to alter or the way the proof or admission time differs.
    QTest::newRow("signed, naming the capture") << "" << true;
    QTest::newRow("unsigned") << "unsigned" << false;
    QTest::newRow("signed for another session") << "other session" << false;
    QTest::newRow("another envelope") << "capture_envelope_hash" << false;
    QTest::newRow("another policy revision") << "policy_revision" << false;
    QTest::newRow("another ticket") << "issued_ticket_uuid" << false;
    QTest::newRow("the original ticket differs") << "original_issued_ticket_uuid" << false;
    QTest::newRow("contract 1, the same admission time") << "same admission time" << true;
    QTest::newRow("contract 1, another admission time") << "other admission time" << false;
}

void TestServerOutcomes::captureVerdictsMustNameTheCapture()
{
    QFETCH(QString, change);
    QFETCH(bool, applied);

    const auto hash = saveCaptured("s1");
    // The members below are altered before signing, so the proof itself holds and a refusal comes
    // from the mismatch with the capture alone.
    auto result = captureVerdict("s1", hash);
    // Still 64 characters of hexadecimal, so it has the form of a hash but names another envelope.
    if (change == "capture_envelope_hash")
        result["capture_envelope_hash"] = std::string(64, 'f');
    if (change == "policy_revision")
        result["policy_revision"] = 3;
    if (change == "issued_ticket_uuid")
        result["issued_ticket_uuid"] = "it-2";
    // The capture verdict has no such member by default. Adding it-0 contradicts the ticket it-1
    // of the capture.
    if (change == "original_issued_ticket_uuid")
        result["original_issued_ticket_uuid"] = "it-0";
    if (change.endsWith("admission time")) {
        // Under contract version 1 the row holds a fixed admission time that the verdict has to
        // repeat. As instants, 18:00 at +01:00 equals the stored 17:00Z, while 17:00:01Z misses it
        // by one second.
        await(_scope->execute("UPDATE scan_events SET admission_time_contract_version = 1, "
                              "admission_check_in_at = '2026-03-14T17:00:00.000Z'"));
        result["admission_time_contract_version"] = 1;
        // The same instant written with an offset, or a second later.
        result["check_in_at"] = change == "same admission time" ? "2026-03-14T18:00:00+01:00" : "2026-03-14T17:00:01Z";
    }
    if (change != "unsigned")
        result = signedResult(_signer, "server_outcome", result,
                              std::string(change == "other session" ? "session-2" : kScanSession));
    // Taken after the admission time was written, so a later difference could only come from
    // applying the verdict.
    const auto before = scanRow(_scope, "s1");

    QCOMPARE(apply({result}).contains("s1"), applied);
    if (applied)
        QCOMPARE(field(scanRow(_scope, "s1"), "sync_status"), "synced");
    else
        QCOMPARE(json::dump(scanRow(_scope, "s1")), json::dump(before));
}

void TestServerOutcomes::signedVerdictSettlesTheCapture()
{
    const auto hash = saveCaptured("s1");
    const auto result = signedResult(_signer, "server_outcome", captureVerdict("s1", hash));
    QCOMPARE(sorted(apply({result})), QStringList{"s1"});

    QCOMPARE(field(scanRow(_scope, "s1"), "status"), "accepted");
    // The query needs no condition because the test attached a single capture.
    const auto capture = await(_scope->queryFirst("SELECT state, record_json FROM guest_captures"));
    QCOMPARE(field(*capture, "state"), "acknowledged");
    // Only the sealed envelope and the signed verdict remain: the station's
    // own wrap is gone.
    const auto record = CaptureRecord::fromJson(json::parseObject(capture->at("record_json").get<std::string>()));
    QVERIFY(!record.localKeyWrap());
    QCOMPARE(record.captureEnvelope().hash(), hash);
    // The final result is kept with its proof, exactly as it came, not reduced to the verdict.
    QCOMPARE(json::dump(*record.finalResult()), json::dump(result));
}

void TestServerOutcomes::pendingCaptureAsksForConfirmation()
{
    const auto hash = saveCaptured("s1");
    auto verdict = captureVerdict("s1", hash);
    // Both members change before signing. The remaining ones still name the capture, so the
    // verdict is valid but leaves the guest match open.
    verdict["status"] = "awaiting_guest_confirmation";
    verdict["disposition"] = "pending_capture";
    QCOMPARE(sorted(apply({signedResult(_signer, "server_outcome", verdict)})), QStringList{"s1"});

    const auto row = scanRow(_scope, "s1");
    // The upload counts as settled and the row is synced, yet the host keeps the authority and its
    // accepted status. Only the message tells the operator that something is left to do.
    QCOMPARE(field(row, "authority"), "hostCommit");
    QCOMPARE(field(row, "status"), "accepted");
    QCOMPARE(field(row, "message"), "Needs attention — confirm guest match");
    QCOMPARE(field(row, "sync_status"), "synced");
    const auto capture = await(_scope->queryFirst("SELECT state, record_json FROM guest_captures"));
    QCOMPARE(field(*capture, "state"), "needs_confirmation");
    // Unlike after a final verdict, the local key wrap must survive here, since the capture is
    // still waiting for confirmation.
    QVERIFY(CaptureRecord::fromJson(json::parseObject(capture->at("record_json").get<std::string>())).localKeyWrap());
}

void TestServerOutcomes::resolvedCaptureKeepsItsDecision()
{
    const auto hash = saveCaptured("s1");
    // Puts the capture into the state after a local decision: it has a resolution, and the scan
    // row shows a conflict whose wording the verdict must not overwrite.
    await(_scope->execute("UPDATE guest_captures SET resolution_json = '{\"status\":\"accepted\"}', "
                          "state = 'needs_confirmation'"));
    await(_scope->execute("UPDATE scan_events SET status = 'syncConflict', decision_status = 'syncConflict', "
                          "message = 'Guest assignment needs review'"));
    const auto before = scanRow(_scope, "s1");

    // A verdict that differs from the row in status, disposition and admission id, so each kept
    // column would visibly change if it were taken over.
    auto verdict = captureVerdict("s1", hash);
    verdict["status"] = "rejected";
    verdict["disposition"] = "rejected";
    verdict["admission_uuid"] = "adm-7";
    const auto result = signedResult(_signer, "server_outcome", verdict);
    QCOMPARE(sorted(apply({result})), QStringList{"s1"});

    const auto row = scanRow(_scope, "s1");
    // Decision columns stay as they were. The sync state, server status and receipt below are
    // still updated, and the capture is acknowledged.
    for (const char *kept : {"status", "decision_status", "authority", "message", "admission_uuid"})
        QCOMPARE(field(row, kept), field(before, kept));
    QCOMPARE(field(row, "sync_status"), "synced");
    QCOMPARE(field(row, "server_status"), "rejected");
    QCOMPARE(field(row, "server_receipt_json"), QString::fromStdString(json::dump(result)));
    QCOMPARE(field(*await(_scope->queryFirst("SELECT state FROM guest_captures")), "state"), "acknowledged");
}

void TestServerOutcomes::resultsForOtherScansAreSkipped()
{
    saveCommitted("s1", 1);
    auto other = hostCommitFields("s2", "host", 1, 2);
    other.sessionUuid = "session-2";
    await(_store->saveScan(ScanResultCardModel(other)));
    const auto rows = tableLines(_scope, "scan_events", {"client_scan_id", "sync_status", "status"});

    // Each result fails for one reason: s2 belongs to session-2, s9 has no row, the third has an
    // empty id, and s1 is a good row missing from the expected set. Being named in that set does
    // not help the first three.
    const auto applied = apply({typedResult("s2", "accepted", "admission"), typedResult("s9", "accepted", "admission"),
                                typedResult("", "accepted", "admission"), typedResult("s1", "accepted", "admission")},
                               std::set<std::string>{"s2", "s9", ""});
    QVERIFY(applied.empty());
    QCOMPARE(tableLines(_scope, "scan_events", {"client_scan_id", "sync_status", "status"}), rows);
}

void TestServerOutcomes::malformedResultIsSkippedAndTheOthersApply()
{
    saveCommitted("s1", 1);
    saveCommitted("s2", 2);
    // A number as status, a result that is no object and a number as id are each passed over
    // without an exception. The valid one stands last, so it applies only if the earlier ones do
    // not stop the loop.
    const auto applied = apply({Json::object({{"client_scan_id", "s1"}, {"status", 7}}), Json("not an object"),
                                Json::object({{"client_scan_id", 5}, {"status", "accepted"}}),
                                typedResult("s2", "accepted", "admission")});
    QCOMPARE(sorted(applied), QStringList{"s2"});
    // The row of a malformed result stays pendingBackend; it is not marked failed, as a readable
    // verdict that is not final would do.
    QCOMPARE(tableLines(_scope, "scan_events", {"client_scan_id", "sync_status"}),
             (std::vector<std::string>{"s1|pendingBackend", "s2|synced"}));
}

void TestServerOutcomes::failureRollsBackTheWholeCall()
{
    saveCommitted("s1", 1);
    // The first result succeeds before the second one hits the trigger. ABORT undoes just the
    // refused statement, so the change to s1 disappears only if the whole call is one transaction.
    saveCommitted("s2", 2);
    // A failing write in the middle of the call, on the store's own connection.
    await(_scope->execute("CREATE TEMP TRIGGER refuse_s2 BEFORE UPDATE ON scan_events WHEN OLD.client_scan_id = 's2' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const auto before = tableLines(_scope, "scan_events", {"client_scan_id", "sync_status", "authority", "message"});

    QVERIFY_THROWS_EXCEPTION(DatabaseError, apply({typedResult("s1", "accepted", "admission"),
                                                   typedResult("s2", "accepted", "admission")}));
    QCOMPARE(tableLines(_scope, "scan_events", {"client_scan_id", "sync_status", "authority", "message"}), before);
    await(_scope->execute("DROP TRIGGER refuse_s2"));
}

void TestServerOutcomes::aLongReplyIsSeenWholeOrNotAtAll()
{
    // A batch of uploads' verdicts: another connection to the file sees none
    // or all of them, and each result's writes reach the file.
    constexpr int results = 200;
    const auto verdicts = committedWithVerdicts(results);
    // The probe runs the task without blocking this function, so the loop can look at the file
    // between its steps.
    kr::test::TaskProbe<std::set<std::string>> applying(
        _store->applyServerOutcomes(verdicts, kScanSession, std::nullopt));
    std::set<int> seen;
    while (!applying.done()) {
        // The task makes progress through the event loop, and the file is read after each turn of
        // it.
        QCoreApplication::processEvents();
        seen.insert(committedSynced());
    }
    QCOMPARE(int(applying.value().size()), results);
    seen.insert(committedSynced());
    // The set must hold exactly 0 and 200. Zero has to be seen at least once before the commit,
    // and a partial count such as 57, or -1 from a failed read, would add a further member.
    QCOMPARE(seen, (std::set<int>{0, results}));
}

void TestServerOutcomes::verdictReMarksTheTicket()
{
    // Two admissions of one ticket, recognised by the equal payload hash. The second is saved as a
    // conflict of the first.
    for (const auto &[id, sequence] : {std::pair{"h1", 1}, std::pair{"h2", 2}}) {
        auto f = hostCommitFields(id, "host", 1, sequence);
        f.rawPayloadHash = "ticket-hash";
        await(_store->saveScan(ScanResultCardModel(f)));
    }
    QCOMPARE(field(scanRow(_scope, "h2"), "status"), "syncConflict");

    QCOMPARE(sorted(apply({typedResult("h2", "accepted", "admission")})), QStringList{"h2"});
    // The server's acceptance of h2 turns the roles round: h1 becomes the conflict and points to
    // h2. Its authority stays hostCommit, as no verdict named it. h2 keeps its own pointer to h1.
    QCOMPARE(tableLines(_scope, "scan_events", {"client_scan_id", "authority", "status", "duplicate_of_scan_id"}),
             (std::vector<std::string>{"h1|hostCommit|syncConflict|h2", "h2|serverReceipt|accepted|h1"}));
}

void TestServerOutcomes::aReplyAppliesItsResultsInTurn_data()
{
    // Results name "a" and "b" (two admissions of one ticket, "b" shown as a
    // conflict of "a") and "c" (a ticket of its own).
    QTest::addColumn<QString>("results"); // id:status:final, separated by spaces
    QTest::addColumn<QStringList>("settled");
    QTest::addColumn<QStringList>("rows"); // id|sync|authority|status|server status|duplicate of

    // The first result leaves the row failed, which still counts as unsynced, so the second one
    // applies in full.
    QTest::newRow("one scan twice, first not final")
        << "c:accepted:no c:already_checked_in:yes" << QStringList{"c"}
        << QStringList{"a|pendingBackend|hostCommit|accepted|∅|∅", "b|pendingBackend|hostCommit|syncConflict|∅|a",
                       "c|synced|serverReceipt|alreadyCheckedIn|already_checked_in|∅"};
    // The first result syncs the row. The second finds a receipt saying accepted, does not agree
    // with it and changes nothing; c is still reported because of the first.
    QTest::newRow("one scan twice, both final: the second is compared with the first")
        << "c:accepted:yes c:already_checked_in:yes" << QStringList{"c"}
        << QStringList{"a|pendingBackend|hostCommit|accepted|∅|∅", "b|pendingBackend|hostCommit|syncConflict|∅|a",
                       "c|synced|serverReceipt|accepted|accepted|∅"};
    // Accepting b makes a the conflict. The later verdict on a syncs it and records its server
    // status but does not lift that conflict.
    QTest::newRow("one ticket's admissions, the later one accepted first")
        << "b:accepted:yes a:already_checked_in:yes" << QStringList{"a", "b"}
        << QStringList{"a|synced|serverReceipt|syncConflict|already_checked_in|b",
                       "b|synced|serverReceipt|accepted|accepted|a", "c|pendingBackend|hostCommit|accepted|∅|∅"};
    // With two acceptances the later one wins: a is shown as accepted and b becomes its conflict.
    // The result for c is not final, so c ends as failed and is not reported.
    QTest::newRow("one ticket's admissions, both accepted")
        << "b:accepted:yes a:accepted:yes c:accepted:no" << QStringList{"a", "b"}
        << QStringList{"a|synced|serverReceipt|accepted|accepted|b", "b|synced|serverReceipt|syncConflict|accepted|a",
                       "c|failed|hostCommit|accepted|accepted|∅"};
    // The early result for a only marks it failed, and its final one comes after b was accepted.
    // The rows end as if that early result had not been there.
    QTest::newRow("one ticket's admissions, the first not final")
        << "a:accepted:no b:accepted:yes a:already_checked_in:yes" << QStringList{"a", "b"}
        << QStringList{"a|synced|serverReceipt|syncConflict|already_checked_in|b",
                       "b|synced|serverReceipt|accepted|accepted|a", "c|pendingBackend|hostCommit|accepted|∅|∅"};
}

// What a result finds is what the results before it in the same reply left.
void TestServerOutcomes::aReplyAppliesItsResultsInTurn()
{
    QFETCH(QString, results);
    QFETCH(QStringList, settled);
    QFETCH(QStringList, rows);

    int sequence = 0;
    // Saved in this order with sequences 1 to 3, so b finds a already holding ticket-1 and starts
    // as its conflict.
    for (const auto &[id, ticket] : {std::pair{"a", "ticket-1"}, std::pair{"b", "ticket-1"}, std::pair{"c", "ticket-2"}}) {
        auto f = hostCommitFields(id, "host", 1, ++sequence);
        f.rawPayloadHash = ticket;
        await(_store->saveScan(ScanResultCardModel(f)));
    }
    std::vector<Json> reply;
    for (const auto &result : results.split(' ')) {
        const auto parts = result.split(':');
        // The third part sets both flags, in opposite directions: yes gives durable without
        // retryable, and no gives the reverse.
        auto verdict = typedResult(parts[0].toStdString(), parts[1].toStdString(), "admission");
        verdict["durable"] = parts[2] == "yes";
        verdict["retryable"] = parts[2] != "yes";
        reply.push_back(verdict);
    }

    QCOMPARE(sorted(apply(reply)), settled);
    const auto lines = tableLines(_scope, "scan_events",
                                  {"client_scan_id", "sync_status", "authority", "status", "server_status",
                                   "duplicate_of_scan_id"});
    QStringList actual;
    for (const auto &line : lines)
        actual << QString::fromStdString(line);
    QCOMPARE(actual, rows);
}

// No window system is needed; the QCoreApplication made here provides the event loop for the
// tasks.
QTEST_GUILESS_MAIN(TestServerOutcomes)
void TestServerOutcomes::signedReceiptsAreKeptCompact_data()
{
    // The compact form is for receipts that have the plain signed layout. A missing proof, or
    // anything added outside what was signed, keeps the receipt as text.
    QTest::addColumn<QString>("shape");
    QTest::addColumn<bool>("compact");

    QTest::newRow("signed receipt") << "signed" << true;
    QTest::newRow("signed receipt naming sealed guest details") << "capture" << true;
    QTest::newRow("unsigned receipt") << "unsigned" << false;
    QTest::newRow("a member after the proof") << "after" << false;
    QTest::newRow("a proof with a member more") << "wider" << false;
    QTest::newRow("a member the signed data lacks") << "unsigned member" << false;
}

// Written through the row writer and the verdicts alike, a receipt reads
// back as the text it came as, from the row and from the receipt feed.
void TestServerOutcomes::signedReceiptsAreKeptCompact()
{
    QFETCH(QString, shape);
    QFETCH(bool, compact);

    Json verdict = typedResult("s1", "accepted", "admission");
    verdict["receipt_uuid"] = "2b0c6f0e-1f43-4a57-9d1e-6a2f61b3d7c4";
    verdict["event_uuid"] = kScanEvent;
    verdict["session_uuid"] = kScanSession;
    verdict["admission_uuid"] = "adm-9";
    verdict["check_in_at"] = "2026-03-14T17:30:00.125000Z";
    // Only names an envelope; no capture is attached to the scan, and the verdict still settles
    // it.
    if (shape == "capture")
        verdict["capture_envelope_hash"] = std::string(64, 'e');
    // In the shapes below, members are added after signing, so they lie outside the signed data.
    Json result = shape == "unsigned" ? verdict : signedResult(_signer, "server_outcome", verdict, kScanSession, kScanEvent);
    if (shape == "after")
        result["note"] = "late";
    if (shape == "wider")
        result["relay_proof"]["certificate_pem"] = "pem";
    if (shape == "unsigned member") {
        // Assigning to the finished result would put the member at its end. Building a new object
        // places it in front, ahead of the signed members.
        Json reordered = Json::object({{"unsigned", true}});
        for (const auto &[key, value] : result.items())
            reordered[key] = value;
        result = reordered;
    }
    const std::string text = json::dump(result);

    saveCommitted("s1", 1);
    // The row is an unsynced host commit, which takes a verdict without a valid proof, so every
    // shape settles here and only the way of storing differs.
    QVERIFY(apply({result}).contains("s1"));
    // typeof and length look at the stored value itself, before the conversion to text that
    // reading the column brings. For a blob, length counts bytes.
    const auto stored = await(_scope->queryFirst(
        "SELECT typeof(server_receipt_json) AS kind, length(server_receipt_json) AS bytes FROM scan_events", {}));
    QCOMPARE(stored->at("kind").get<std::string>(), compact ? "blob" : "text");
    // Compact has to mean less than half the text, not merely another column type.
    if (compact)
        QCOMPARE_LT(stored->at("bytes").get<int64_t>(), int64_t(text.size()) / 2);
    QCOMPARE(field(scanRow(_scope, "s1"), "server_receipt_json"), QString::fromStdString(text));
    const auto feed = await(_store->loadReceiptChanges(kScanSession, 0));
    QCOMPARE(feed.size(), size_t(1));
    QCOMPARE(field(feed.front(), "server_receipt_json"), QString::fromStdString(text));

    // Saved again with its row, as a relayed copy is, it keeps its form.
    const auto row = scanRow(_scope, "s1");
    // The row read back carries the receipt as text, so this save sends it through the row writer
    // instead of the verdict path.
    await(_store->saveScan(ScanResultCardModel::fromSql(row), std::nullopt, {.masterSeq = 1, .commitPayload = {}}));
    QCOMPARE(field(scanRow(_scope, "s1"), "server_receipt_json"), QString::fromStdString(text));
}

void TestServerOutcomes::aChangedCompactReceiptReadsAsNone()
{
    saveCommitted("s1", 1);
    const Json result = signedResult(_signer, "server_outcome", typedResult("s1", "accepted", "admission"),
                                     kScanSession, kScanEvent);
    QVERIFY(apply({result}).contains("s1"));
    const auto stored = await(_scope->queryFirst("SELECT server_receipt_json FROM scan_events", {}));
    // Rows read the receipt as its text; SQL's hex gives the stored bytes.
    const auto hex = await(_scope->queryFirst("SELECT hex(server_receipt_json) AS h FROM scan_events", {}));
    QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(hex->at("h").get<std::string>()));
    QCOMPARE(stored->at("server_receipt_json").get<std::string>(), json::dump(result));
    // Covers the start, the middle and the last byte. Each turn copies the intact bytes first, so
    // exactly one bit differs from the original in each stored value.
    for (const qsizetype at : {qsizetype(1), qsizetype(8), bytes.size() / 2, bytes.size() - 1}) {
        QByteArray changed = bytes;
        changed[at] = char(changed[at] ^ 0x10);
        await(_scope->execute("UPDATE scan_events SET server_receipt_json = ?", {SqlValue(changed)}));
        // Never another receipt: the row holds no receipt text, and a verdict
        // for the synced row is not settled against it.
        QVERIFY(!scanRow(_scope, "s1").at("server_receipt_json").is_string());
        // The result is the very one that was stored, and server_status would match it. An
        // unreadable receipt must still not be treated like a NULL one, which would allow that
        // comparison.
        QVERIFY(!apply({result}).contains("s1"));
    }
}

#include "tst_server_outcomes.moc"

/*
 * Checks toUploadScan, which turns a stored scan row into the JSON record for upload, and
 * normalizeUploadTimestamp, which brings a time into UTC text. Most cases lay a few changes over
 * one stored admission, convert it with a fixed station id and look at the members named by the
 * case. Rows that break a rule must end in a FormatError instead of a record. A column may be
 * missing or null, and the cases treat these as separate inputs.
 */
#include "core/scan_upload_record.h"

#include "core/errors.h"
#include "support/json_compare.h"

#include <QTest>

using namespace kr;

namespace {

// Passed as this station's id. It differs from the dev-a in the stored row, so a record shows
// which of the two was used.
constexpr char kStation[] = "station-1";

// A stored contract-0 admission as the load gives it.
Json storedRow()
{
    // Contract 0 goes together with a null admission time; setting that time alone makes the row a
    // refusal. The three null guest columns at the end keep the optional parts out of the record.
    return Json::parse(R"({
        "client_scan_id": "scan-1", "session_uuid": "s1", "event_uuid": "e1",
        "device_id": "dev-a", "device_name": "Door A", "source": "externalInput",
        "payload_hash": "ph-1", "raw_payload": "GALA-001",
        "captured_at": "2026-03-14T18:00:00.000Z", "status": "accepted", "decision_status": "accepted",
        "record_kind": "admissionCommand", "authority": "hostCommit",
        "admission_uuid": "adm-1", "issued_ticket_uuid": "it-1", "guest_ticket_uuid": "gt-1",
        "participant_label": "Door A label", "scanner_user_id": "user-1", "scanner_name": "Ada",
        "master_seq": 7, "origin_sequence": 3, "commit_device_id": "dev-a", "commit_leader_term": 2,
        "commit_sequence": 7, "admission_time_contract_version": 0, "admission_check_in_at": null,
        "capture_envelope_hash": null, "capture_policy_json": null, "guest_confirmation_json": null,
        "sync_status": "pendingBackend"
    })");
}

// Works on its own copy of the row, so every case starts from the same stored values.
Json overlaid(Json row, const Json &changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value() == "<absent>")
            row.erase(it.key());
        else
            row[it.key()] = it.value();
    }
    return row;
}

} // namespace

class TestScanUploadRecord : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writesEveryKeyInOrder();
    void records_data();
    void records();
    void refusals_data();
    void refusals();
    void timestamps();
};

void TestScanUploadRecord::writesEveryKeyInOrder()
{
    // Some columns change their name: captured_at becomes scanned_at, payload_hash becomes
    // qr_payload_hash. device_id is used twice, also as origin_device_id, and local_status comes
    // from the decision. The session, the event and the sync status stay out of the record.
    KR_COMPARE_JSON(toUploadScan(storedRow(), kStation), Json::parse(R"({
        "client_scan_id": "scan-1", "intent": "admission", "source": "externalInput",
        "admission_uuid": "adm-1", "issued_ticket_uuid": "it-1", "guest_ticket_uuid": "gt-1",
        "qr_payload": "GALA-001", "qr_payload_hash": "ph-1", "scanned_at": "2026-03-14T18:00:00.000Z",
        "local_status": "accepted", "device_id": "dev-a", "origin_device_id": "dev-a",
        "origin_device_name": "Door A", "participant_label": "Door A label", "scanner_user_id": "user-1",
        "scanner_name": "Ada", "master_seq": 7, "origin_sequence": 3, "commit_device_id": "dev-a",
        "commit_leader_term": 2, "commit_sequence": 7
    })"));

    // Contract 1 and every optional part lead the record, in their order.
    const Json full = toUploadScan(
        overlaid(storedRow(), Json::parse(R"({
            "admission_time_contract_version": 1, "admission_check_in_at": "2026-03-14T19:00:05.000+01:00",
            "capture_policy_json": "{\"mode\":\"optional\",\"revision\":2}",
            "capture_envelope_hash": "env-hash", "capture_envelope_json": "{\"version\":1,\"kid\":\"k1\"}",
            "guest_confirmation_json": "{\"guest_uuid\":\"g-9\",\"guest_confirmation\":\"c-1\"}"
        })")),
        kStation);
    // Seven keys are enough: six for the optional parts, then client_scan_id, which shows that the
    // ordinary members start right after them.
    std::vector<std::string> keys;
    for (auto it = full.begin(); it != full.end() && keys.size() < 7; ++it)
        keys.push_back(it.key());
    QCOMPARE(keys, (std::vector<std::string>{"admission_time_contract_version", "check_in_at", "capture_policy",
                                             "capture_envelope", "guest_confirmation", "guest_uuid",
                                             "client_scan_id"}));
    // 19:00:05 at +01:00 is 18:00:05 in UTC, five seconds after the capture, so the order of times
    // that contract 1 demands is kept.
    KR_COMPARE_JSON(full["check_in_at"], "2026-03-14T18:00:05.000Z");
    KR_COMPARE_JSON(full["capture_policy"], Json::parse(R"({"mode":"optional","revision":2})"));
    KR_COMPARE_JSON(full["capture_envelope"], Json::parse(R"({"version":1,"kid":"k1"})"));
    // The stored confirmation is one object, but the record spreads it over two members: the token
    // under guest_confirmation and the guest id beside it. The policy and the envelope stay whole
    // objects.
    KR_COMPARE_JSON(full["guest_confirmation"], "c-1");
    KR_COMPARE_JSON(full["guest_uuid"], "g-9");
}

void TestScanUploadRecord::records_data()
{
    QTest::addColumn<QByteArray>("changes"); // laid over the stored row; "<absent>" removes a column
    QTest::addColumn<QByteArray>("expected"); // members the record must carry
    QTest::addColumn<QStringList>("missing"); // members it must not carry

    const QStringList none;
    const QStringList contractKeys{"admission_time_contract_version", "check_in_at"};
    // Without a kind the status decides, as it does when a row is written by toSql: provisional
    // counts as an admission, wrongEvent as an observation.
    QTest::newRow("no kind, provisional") << QByteArray(R"({"record_kind":"<absent>","status":"provisional"})")
                                          << QByteArray(R"({"intent":"admission"})") << none;
    QTest::newRow("null kind, wrong event") << QByteArray(R"({"record_kind":null,"status":"wrongEvent"})")
                                            << QByteArray(R"({"intent":"observation"})") << none;
    QTest::newRow("observation kind wins over status")
        << QByteArray(R"({"record_kind":"observation","status":"accepted"})")
        << QByteArray(R"({"intent":"observation"})") << none;
    // The default here is camera, whereas ScanResultCardModel::fromSql reads a missing source as
    // manualInput.
    QTest::newRow("no source") << QByteArray(R"({"source":"<absent>"})") << QByteArray(R"({"source":"camera"})")
                               << none;
    QTest::newRow("no device id: this station's")
        << QByteArray(R"({"device_id":null})")
        << QByteArray(R"({"device_id":"station-1","origin_device_id":"station-1"})") << none;
    QTest::newRow("offset time in UTC") << QByteArray(R"({"captured_at":"2026-03-14T10:00:00+01:00"})")
                                        << QByteArray(R"({"scanned_at":"2026-03-14T09:00:00.000Z"})") << none;
    QTest::newRow("microseconds kept") << QByteArray(R"({"captured_at":"2026-03-14T18:00:00.123456Z"})")
                                       << QByteArray(R"({"scanned_at":"2026-03-14T18:00:00.123456Z"})") << none;
    // An empty capture time is sent as null under contract 0. Contract 1 refuses the same value,
    // see refusals_data.
    QTest::newRow("empty capture time") << QByteArray(R"({"captured_at":""})")
                                        << QByteArray(R"({"scanned_at":null})") << none;
    QTest::newRow("contract 1") << QByteArray(R"({"admission_time_contract_version":1,
                                                  "admission_check_in_at":"2026-03-14T18:00:02.5Z"})")
                                << QByteArray(R"({"admission_time_contract_version":1,
                                                  "check_in_at":"2026-03-14T18:00:02.500Z"})")
                                << none;
    QTest::newRow("contract 0 carries neither") << QByteArray("{}") << QByteArray("{}") << contractKeys;
    QTest::newRow("absent version is 0") << QByteArray(R"({"admission_time_contract_version":"<absent>"})")
                                         << QByteArray("{}") << contractKeys;
    // The label falls back from participant to scanner to device. The fallback fills the label
    // alone: in the next case scanner_name itself is still sent as null.
    QTest::newRow("label from the scanner name")
        << QByteArray(R"({"participant_label":null})") << QByteArray(R"({"participant_label":"Ada"})") << none;
    QTest::newRow("label from the device name")
        << QByteArray(R"({"participant_label":null,"scanner_name":null})")
        << QByteArray(R"({"participant_label":"Door A","scanner_name":null})") << none;
    QTest::newRow("status when no decision") << QByteArray(R"({"decision_status":null,"status":"provisional"})")
                                             << QByteArray(R"({"local_status":"provisional"})") << none;
    // An empty confirmation object still puts both members into the record as null. A null column,
    // as in the stored row, leaves them out.
    QTest::newRow("confirmation without its members")
        << QByteArray(R"({"guest_confirmation_json":"{}"})")
        << QByteArray(R"({"guest_confirmation":null,"guest_uuid":null})") << none;
    QTest::newRow("no optional parts") << QByteArray("{}") << QByteArray(R"({"qr_payload":"GALA-001"})")
                                       << QStringList{"capture_policy", "capture_envelope", "guest_confirmation",
                                                      "guest_uuid"};
}

void TestScanUploadRecord::records()
{
    QFETCH(QByteArray, changes);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, missing);
    const Json record = toUploadScan(overlaid(storedRow(), Json::parse(changes.toStdString())), kStation);
    const Json wanted = Json::parse(expected.toStdString());
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        QVERIFY2(record.contains(it.key()), it.key().c_str());
        // Compares just the members the case names; other members of the record may hold anything.
        KR_COMPARE_JSON(record.at(it.key()), it.value());
    }
    for (const QString &key : missing)
        QVERIFY2(!record.contains(key.toStdString()), qPrintable(key));
}

void TestScanUploadRecord::refusals_data()
{
    QTest::addColumn<QByteArray>("changes");
    QTest::addColumn<QString>("message"); // empty: any format error

    // The hash announces an envelope, so the row must carry its text. Without the hash, as in the
    // stored row, a missing envelope is fine.
    QTest::newRow("envelope missing") << QByteArray(R"({"capture_envelope_hash":"env-hash"})")
                                      << "Encrypted guest details are missing.";
    QTest::newRow("envelope not text")
        << QByteArray(R"({"capture_envelope_hash":"env-hash","capture_envelope_json":null})")
        << "Encrypted guest details are missing.";
    QTest::newRow("confirmation not an object") << QByteArray(R"({"guest_confirmation_json":"[1]"})") << "";
    // The admission time has to be compared with the capture time, so contract 1 cannot do without
    // it.
    QTest::newRow("contract 1 without a capture time")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"",
                          "admission_check_in_at":"2026-03-14T18:00:02.000Z"})")
        << "";
    // The capture is at 18:00:00Z and the admission at 17:59:59Z. An admission cannot come before
    // its own scan, so a single second is enough to refuse it.
    QTest::newRow("contract 1 admitted before capture")
        << QByteArray(R"({"admission_time_contract_version":1,"admission_check_in_at":"2026-03-14T17:59:59.000Z"})")
        << "The device clock changed before admission. Correct the clock and scan again.";
    QTest::newRow("contract 0 with an admission time")
        << QByteArray(R"({"admission_check_in_at":"2026-03-14T18:00:02.000Z"})") << "Unexpected legacy admission time.";
    QTest::newRow("unknown contract") << QByteArray(R"({"admission_time_contract_version":2})")
                                      << "Update Korimbet Raruze to read this admission command.";
    QTest::newRow("time that does not parse") << QByteArray(R"({"captured_at":"yesterday"})") << "";
}

void TestScanUploadRecord::refusals()
{
    QFETCH(QByteArray, changes);
    QFETCH(QString, message);
    try {
        toUploadScan(overlaid(storedRow(), Json::parse(changes.toStdString())), kStation);
        QFAIL("the row was sent");
    } catch (const FormatError &error) {
        // An empty message in the table accepts any FormatError; otherwise the wording must match
        // exactly. Errors of other types are not caught and fail the test.
        if (!message.isEmpty())
            QCOMPARE(QString::fromStdString(error.message()), message);
    }
}

void TestScanUploadRecord::timestamps()
{
    // Null, an empty text and a value that is not text all mean no time and give null. A text that
    // is there but cannot be read throws instead, so a damaged time is not sent as a missing one.
    KR_COMPARE_JSON(normalizeUploadTimestamp(Json()), Json());
    KR_COMPARE_JSON(normalizeUploadTimestamp(Json("")), Json());
    KR_COMPARE_JSON(normalizeUploadTimestamp(Json(42)), Json());
    // A text without a zone is the station's local time.
    const Timestamp local = Timestamp::local(2026, 3, 14, 18, 30, 0, 250000);
    // The expected value is computed from the same local time, so this check holds in whatever
    // zone the test runs.
    KR_COMPARE_JSON(normalizeUploadTimestamp(Json(local.toIso8601())), local.toUtc().toIso8601());
    QVERIFY(QString::fromStdString(local.toUtc().toIso8601()).endsWith(".250Z"));
    QVERIFY_THROWS_EXCEPTION(FormatError, normalizeUploadTimestamp(Json("14/03/2026")));
}

QTEST_GUILESS_MAIN(TestScanUploadRecord)
#include "tst_scan_upload_record.moc"

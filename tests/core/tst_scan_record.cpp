/*
 * Checks how a ScanResultCardModel is written to a JSON row with toSql, read back with fromSql,
 * changed with copyWith and turned into a CaptureBinding. The writing and copying tests start from
 * Fields values built by the helpers, the reading tests from a small valid row with a patch laid
 * over it. Rows that can be read are written out again and compared as text, so these cases
 * exercise both directions at once; rows that cannot be read are judged by the type name of the
 * error. The slots share no mutable state, so their order does not matter.
 */
#include "core/scan_record.h"

#include "support/json_compare.h"

#include <QTest>

using namespace kr;

namespace {

// Local times are Europe/Berlin (the test environment's zone): UTC+1 in March.
ScanResultCardModel::Fields fullFields()
{
    // id and clientScanId are equal on purpose: a row has no id column, and fromSql fills both
    // from client_scan_id, so differing values could not survive a round trip. status and
    // localVerdict differ, which tells a stored verdict apart from one derived from the status.
    return ScanResultCardModel::Fields{
        .id = "c-1",
        .clientScanId = "c-1",
        .source = ScanSource::camera,
        .rawPayloadHash = "ph",
        .status = ScanStatus::accepted,
        .eventUuid = "e-1",
        .sessionUuid = "s-1",
        .guestTicketUuid = "g-1",
        .issuedTicketUuid = "i-1",
        .admissionUuid = "a-1",
        .recordKind = ScanRecordKind::admissionCommand,
        .localVerdict = ScanStatus::provisional,
        .decisionStatus = ScanStatus::accepted,
        .authority = ScanAuthority::hostCommit,
        .originSequence = 4,
        .commitDeviceId = "d-host",
        .commitLeaderTerm = 2,
        .commitSequence = 9,
        .ticketName = "VIP",
        .ticketHolderName = "Zoë Adé",
        .quantity = 2,
        .checkInTime = Timestamp::local(2026, 3, 14, 17, 30, 0),
        .admissionTimeContractVersion = 1,
        .admissionCheckInAt = Timestamp::local(2026, 3, 14, 18, 0, 0, 250000),
        .capturedAt = Timestamp::local(2026, 3, 14, 18, 0, 0, 123456),
        .latestSeenAt = Timestamp::local(2026, 3, 14, 18, 0, 1),
        .repeatCount = 3,
        .deviceId = "d-1",
        .deviceName = "Gate 1",
        .scannerUserId = "u-1",
        .scannerName = "Ada",
        .message = "Welcome · VIP",
        .duplicateOfScanId = "c-0",
        .syncStatus = SyncStatus::synced,
        .participantLabel = "Front door",
        .uploadedAt = Timestamp::utc(2026, 3, 14, 17, 5, 0),
        .serverStatus = "accepted",
        .lastUploadAttemptAt = Timestamp::utc(2026, 3, 14, 17, 4, 59),
        .uploadAttemptCount = 1,
        .feedbackDismissedAt = Timestamp::local(2026, 3, 14, 18, 2, 0),
        .note = "Bring ID",
        .capturePolicy = Json::parse(R"({"mode":"required","revision":2})"),
        .captureEnvelopeHash = "eh",
        .captureRecord = Json::parse(R"({"capture_envelope":{},"local_key_wrap":null})"),
        .guestConfirmation = Json::parse(R"({"guest_uuid":"gu-1","guest_confirmation":"tok"})"),
    };
}

// What a row read back can hold: the fields the row form carries, times as
// the row form writes them.
ScanResultCardModel::Fields storableFields()
{
    auto f = fullFields();
    // Under contract 1 the row holds this time in UTC: 18:00:00.123456 in Berlin comes back as
    // 17:00:00.123456Z. checkInTime and latestSeenAt are written as local times, so they need no
    // change here.
    f.capturedAt = f.capturedAt.toUtc();
    f.admissionCheckInAt = f.admissionCheckInAt->toUtc();
    // toSql writes no repeat_count, feedback_dismissed_at or capture_record, so a record read back
    // has 0 repeats and neither of the other two. Leaving any of them set would make the equality
    // check in roundTrips fail.
    f.repeatCount = 0;
    f.feedbackDismissedAt.reset();
    f.captureRecord.reset();
    return f;
}

// Sets the ids, the hash and the two times; everything else keeps the defaults of Fields, which
// rowFormOfFreshCard pins down in the text it expects.
ScanResultCardModel::Fields freshCard()
{
    return ScanResultCardModel::Fields{
        .id = "c-2",
        .clientScanId = "c-2",
        .rawPayloadHash = "ph",
        .capturedAt = Timestamp::local(2026, 3, 14, 18, 0, 0),
        .latestSeenAt = Timestamp::local(2026, 3, 14, 18, 0, 0),
    };
}

// Holds exactly the five keys fromSql insists on; unreadableRows_data takes each one away in turn
// and expects a TypeError. The times carry no zone, so they read as local times.
Json minimalRow()
{
    return Json::parse(R"({"client_scan_id":"s-1","payload_hash":"h","status":"accepted",)"
                       R"("captured_at":"2026-03-14T18:00:00.000","resolved_at":"2026-03-14T18:00:01.000"})");
}

// The minimal row with the patch's members set (null included) or, for the
// text "<absent>", removed.
Json patched(const QByteArray &patch)
{
    Json row = minimalRow();
    const Json changes = Json::parse(patch.toStdString());
    for (const auto &[key, value] : changes.items()) {
        // A null in the patch is not a removal: the key stays with a null value. The two are
        // separate cases for fromSql, so tests need to be able to ask for either.
        if (value == "<absent>")
            row.erase(key);
        else
            row[key] = value;
    }
    return row;
}

QString dumped(const Json &value)
{
    // Comparing text instead of values makes key order and number form count. A quantity of 2.0
    // has to come back as 2, and the two differ once written out.
    return QString::fromStdString(json::dump(value));
}

// Turns the result of a call into a text that can be compared. "ok" matches no expected error
// name, so a row that is wrongly accepted fails the comparison. An exception not derived from
// Error passes through and fails the test by itself.
std::string outcomeOf(const std::function<void()> &call)
{
    try {
        call();
        return "ok";
    } catch (const Error &error) {
        return error.typeName();
    }
}

} // namespace

// Qt Test calls a slot ending in _data first and then runs the slot of the same name once for each
// row it added. Both must stay declared as private slots to be found.
class TestScanRecord : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rowFormOfFullScan();
    void rowFormOfFreshCard();
    void readRow_data();
    void readRow();
    void readOnlyAndUnstoredFields();
    void unreadableRows_data();
    void unreadableRows();
    void unknownContractMessage();
    void roundTrips_data();
    void roundTrips();
    void copyMovesDecisionWithStatus();
    void copyKeepsWhatIsNotGiven();
    void copyCaptureRecord();
    void captureBinding_data();
    void captureBinding();
    void bindingNeedsEventSessionAndTicket();
};

// The row form is signed inside host commits: keys, order and time texts are fixed.
void TestScanRecord::rowFormOfFullScan()
{
    // The raw payload is not part of the record, which keeps just its hash; the caller hands the
    // payload to toSql, and it lands in raw_payload.
    const ScanResultCardModel scan(fullFields());
    // Fractions take three digits unless microseconds need six: .250000 becomes .250, while
    // .123456 stays whole. The policy and the confirmation are stored as JSON text inside a
    // string, hence the doubled escaping.
    QCOMPARE(dumped(scan.toSql("KR-123")),
             QString::fromUtf8(
                 "{\"note\":\"Bring ID\","
                 "\"capture_policy_json\":\"{\\\"mode\\\":\\\"required\\\",\\\"revision\\\":2}\","
                 "\"capture_envelope_hash\":\"eh\","
                 "\"guest_confirmation_json\":\"{\\\"guest_uuid\\\":\\\"gu-1\\\",\\\"guest_confirmation\\\":\\\"tok\\\"}\","
                 "\"client_scan_id\":\"c-1\",\"session_uuid\":\"s-1\",\"event_uuid\":\"e-1\","
                 "\"device_id\":\"d-1\",\"device_name\":\"Gate 1\",\"scanner_user_id\":\"u-1\",\"scanner_name\":\"Ada\","
                 "\"source\":\"camera\",\"payload_hash\":\"ph\",\"raw_payload\":\"KR-123\","
                 "\"captured_at\":\"2026-03-14T17:00:00.123456Z\",\"resolved_at\":\"2026-03-14T18:00:01.000\","
                 "\"status\":\"accepted\",\"guest_ticket_uuid\":\"g-1\",\"issued_ticket_uuid\":\"i-1\","
                 "\"admission_uuid\":\"a-1\",\"record_kind\":\"admissionCommand\","
                 "\"local_verdict\":\"provisional\",\"decision_status\":\"accepted\","
                 "\"authority\":\"hostCommit\",\"origin_sequence\":4,\"commit_device_id\":\"d-host\","
                 "\"commit_leader_term\":2,\"commit_sequence\":9,"
                 "\"ticket_name\":\"VIP\",\"ticket_holder_name\":\"Zoë Adé\",\"quantity\":2,"
                 "\"check_in_time\":\"2026-03-14T17:30:00.000\","
                 "\"admission_time_contract_version\":1,\"admission_check_in_at\":\"2026-03-14T17:00:00.250Z\","
                 "\"duplicate_of_scan_id\":\"c-0\",\"message\":\"Welcome · VIP\",\"sync_status\":\"synced\","
                 "\"participant_label\":\"Front door\","
                 "\"uploaded_at\":\"2026-03-14T17:05:00.000Z\",\"server_status\":\"accepted\","
                 "\"last_upload_attempt_at\":\"2026-03-14T17:04:59.000Z\",\"upload_attempt_count\":1}"));
}

// A card as the scan engine starts it: contract 0 leaves out the version key,
// the record kind and verdicts derive from the status, local times stay local.
void TestScanRecord::rowFormOfFreshCard()
{
    // Without an argument raw_payload is null. Unset optional fields are written as null and plain
    // empty texts as "", but admission_check_in_at is left out altogether when unset, unlike
    // check_in_time.
    const ScanResultCardModel card(freshCard());
    QCOMPARE(dumped(card.toSql()),
             QString::fromUtf8(
                 "{\"note\":null,\"capture_policy_json\":null,\"capture_envelope_hash\":null,"
                 "\"guest_confirmation_json\":null,\"client_scan_id\":\"c-2\",\"session_uuid\":null,"
                 "\"event_uuid\":null,\"device_id\":\"\",\"device_name\":\"\",\"scanner_user_id\":null,"
                 "\"scanner_name\":\"\",\"source\":\"manualInput\",\"payload_hash\":\"ph\",\"raw_payload\":null,"
                 "\"captured_at\":\"2026-03-14T18:00:00.000\",\"resolved_at\":\"2026-03-14T18:00:00.000\","
                 "\"status\":\"loading\",\"guest_ticket_uuid\":null,\"issued_ticket_uuid\":null,"
                 "\"admission_uuid\":null,\"record_kind\":\"observation\",\"local_verdict\":\"loading\","
                 "\"decision_status\":\"loading\",\"authority\":\"provisional\",\"origin_sequence\":0,"
                 "\"commit_device_id\":null,\"commit_leader_term\":null,\"commit_sequence\":null,"
                 "\"ticket_name\":null,\"ticket_holder_name\":null,\"quantity\":null,\"check_in_time\":null,"
                 "\"duplicate_of_scan_id\":null,\"message\":\"\",\"sync_status\":\"pendingBackend\","
                 "\"participant_label\":null,\"uploaded_at\":null,\"server_status\":null,"
                 "\"last_upload_attempt_at\":null,\"upload_attempt_count\":0}"));
}

// Each row is the minimal row with a patch; `expected` lists members of the
// row written back from what was read ("<absent>": the key is not written).
void TestScanRecord::readRow_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("expected");

    // A row without a device name reads as "This device", yet that default does not serve as a
    // label: participant_label stays null because the row itself offers nothing to fall back on.
    QTest::newRow("minimal row defaults")
        << QByteArray("{}")
        << QByteArray(R"({"source":"manualInput","authority":"provisional","sync_status":"pendingBackend",)"
                      R"("device_id":"","device_name":"This device","scanner_name":"","message":"",)"
                      R"("participant_label":null,"origin_sequence":0,"upload_attempt_count":0,)"
                      R"("admission_time_contract_version":"<absent>","admission_check_in_at":"<absent>",)"
                      R"("capture_policy_json":null,"raw_payload":null})");
    // The status decides the kind when none is stored: accepted and provisional give
    // admissionCommand, a refusal such as alreadyCheckedIn gives observation. Both verdicts take
    // the status as it stands.
    QTest::newRow("accepted without record kind is an admission")
        << QByteArray(R"({"record_kind":null})")
        << QByteArray(R"({"record_kind":"admissionCommand","local_verdict":"accepted","decision_status":"accepted"})");
    QTest::newRow("provisional without record kind is an admission")
        << QByteArray(R"({"status":"provisional"})") << QByteArray(R"({"record_kind":"admissionCommand"})");
    QTest::newRow("refusal without record kind is an observation")
        << QByteArray(R"({"status":"alreadyCheckedIn"})")
        << QByteArray(R"({"record_kind":"observation","local_verdict":"alreadyCheckedIn"})");
    QTest::newRow("stored record kind wins over the status")
        << QByteArray(R"({"status":"alreadyCheckedIn","record_kind":"admissionCommand"})")
        << QByteArray(R"({"record_kind":"admissionCommand"})");
    // A text that is present but unknown is not treated like null. With null, the accepted status
    // of this row would give admissionCommand; the wrongly capitalised text gives observation
    // instead.
    QTest::newRow("unmatched record kind is an observation")
        << QByteArray(R"({"record_kind":"AdmissionCommand"})") << QByteArray(R"({"record_kind":"observation"})");
    // Surrounding spaces are dropped, and underscores or hyphens are joined into camel case, so "
    // already_checked_in " becomes alreadyCheckedIn. Letter case is not forgiven, as the next case
    // shows.
    QTest::newRow("status text normalised")
        << QByteArray(R"({"status":" already_checked_in "})") << QByteArray(R"({"status":"alreadyCheckedIn"})");
    // An unknown text is not an error: it reads as invalidTicket, so the row stays readable but
    // does not count as an admission. A status that is not text at all throws.
    QTest::newRow("unknown status") << QByteArray(R"({"status":"Accepted"})")
                                    << QByteArray(R"({"status":"invalidTicket"})");
    QTest::newRow("stored verdicts kept")
        << QByteArray(R"({"local_verdict":"provisional","decision_status":"sync-conflict"})")
        << QByteArray(R"({"status":"accepted","local_verdict":"provisional","decision_status":"syncConflict"})");
    QTest::newRow("authority null") << QByteArray(R"({"authority":null})")
                                    << QByteArray(R"({"authority":"provisional"})");
    // Unknown and null authority both end as provisional, so a misspelt hostCommit is not taken
    // for a host commit.
    QTest::newRow("authority unknown") << QByteArray(R"({"authority":"HostCommit"})")
                                       << QByteArray(R"({"authority":"provisional"})");
    QTest::newRow("authority known") << QByteArray(R"({"authority":"serverReceipt"})")
                                     << QByteArray(R"({"authority":"serverReceipt"})");
    // The trailing space is enough to miss the match, because this column is not trimmed the way
    // status is. The result is pendingBackend, the same value a fresh card starts with.
    QTest::newRow("sync status unknown") << QByteArray(R"({"sync_status":"synced "})")
                                         << QByteArray(R"({"sync_status":"pendingBackend"})");
    QTest::newRow("source capitalised") << QByteArray(R"({"source":"Camera"})")
                                        << QByteArray(R"({"source":"manualInput"})");
    QTest::newRow("source known") << QByteArray(R"({"source":"guestSearch"})")
                                  << QByteArray(R"({"source":"guestSearch"})");
    // The fallback goes by null, not by emptiness. scanner_name is present as "", so it becomes
    // the label and the device name is not reached.
    QTest::newRow("empty scanner name is the label")
        << QByteArray(R"({"participant_label":null,"scanner_name":"","device_name":"Gate 2"})")
        << QByteArray(R"({"participant_label":"","device_name":"Gate 2"})");
    // The order is participant label, scanner name, device name. Here the first two are missing
    // from the row, so "Gate 2" is used.
    QTest::newRow("device name is the last label")
        << QByteArray(R"({"device_name":"Gate 2"})") << QByteArray(R"({"participant_label":"Gate 2"})");
    QTest::newRow("own label first")
        << QByteArray(R"({"participant_label":"Door","scanner_name":"Ada","device_name":"Gate 2"})")
        << QByteArray(R"({"participant_label":"Door","scanner_name":"Ada"})");
    // Truncation is towards zero, not downwards: 7.9 gives 7 and -1.5 gives -1, where rounding
    // down would give -2.
    QTest::newRow("fractions truncated")
        << QByteArray(R"({"origin_sequence":7.9,"quantity":2.0,"commit_leader_term":3.5,"commit_sequence":-1.5,)"
                      R"("upload_attempt_count":1.0})")
        << QByteArray(R"({"origin_sequence":7,"quantity":2,"commit_leader_term":3,"commit_sequence":-1,)"
                      R"("upload_attempt_count":1})");
    // Both inputs lack a zone and are therefore Berlin time: the capture at 18:00 is written as
    // 17:00Z and the admission at 19:00 as 18:00Z.
    QTest::newRow("contract 1 writes capture time in UTC")
        << QByteArray(R"({"admission_time_contract_version":1,"admission_check_in_at":"2026-03-14T19:00:00.000"})")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T17:00:00.000Z",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:00.000Z"})");
    // Version 0 is the default and is not written, so a row that stored 0 loses the key on the way
    // back. The capture time keeps the zone it was read with, here UTC.
    QTest::newRow("contract 0 keeps a UTC capture time")
        << QByteArray(R"({"admission_time_contract_version":0,"captured_at":"2026-03-14T17:00:00.000Z"})")
        << QByteArray(R"({"admission_time_contract_version":"<absent>","captured_at":"2026-03-14T17:00:00.000Z"})");
    // admission_check_in_at is written in UTC even without contract 1: 17:00 at +02:00 becomes
    // 15:00Z. Whether it is written depends on the time being set, not on the version.
    QTest::newRow("admission time without contract still written")
        << QByteArray(R"({"admission_check_in_at":"2026-03-14T17:00:00.000+02:00"})")
        << QByteArray(R"({"admission_time_contract_version":"<absent>","admission_check_in_at":"2026-03-14T15:00:00.000Z"})");
    // A text with an offset becomes a UTC time, so 16:00:00.5 at +01:00 is written as
    // 15:00:00.500Z. A text without a zone stays local and gets no Z.
    QTest::newRow("microseconds and offsets")
        << QByteArray(R"({"captured_at":"2026-03-14T18:00:00.123456","resolved_at":"2026-03-14T18:00:01Z",)"
                      R"("check_in_time":"2026-03-14T16:00:00.5+01:00"})")
        << QByteArray(R"({"captured_at":"2026-03-14T18:00:00.123456","resolved_at":"2026-03-14T18:00:01.000Z",)"
                      R"("check_in_time":"2026-03-14T15:00:00.500Z"})");
    // Ordinary literals: these texts hold backslashes.
    QTest::newRow("JSON columns re-encoded compactly")
        << QByteArray("{\"capture_policy_json\":\" { \\\"mode\\\" : \\\"optional\\\", \\\"revision\\\" : 3.0 } \","
                      "\"guest_confirmation_json\":\"{\\\"b\\\":1,\\\"a\\\":[]}\"}")
        << QByteArray("{\"capture_policy_json\":\"{\\\"mode\\\":\\\"optional\\\",\\\"revision\\\":3.0}\","
                      "\"guest_confirmation_json\":\"{\\\"b\\\":1,\\\"a\\\":[]}\"}");
    // These two columns hold JSON as text. A value of another type reads as none without an error,
    // whereas a text that does not parse to an object throws a FormatError.
    QTest::newRow("JSON column given as an object is dropped")
        << QByteArray(R"({"capture_policy_json":{"mode":"off","revision":0},"guest_confirmation_json":7})")
        << QByteArray(R"({"capture_policy_json":null,"guest_confirmation_json":null})");
    // An empty text is a value of its own here: session_uuid "" must not turn into null.
    QTest::newRow("optional texts kept, empty ones too")
        << QByteArray(R"({"event_uuid":"e","session_uuid":"","note":"n","server_status":"ok","scanner_user_id":"u"})")
        << QByteArray(R"({"event_uuid":"e","session_uuid":"","note":"n","server_status":"ok","scanner_user_id":"u"})");
}

void TestScanRecord::readRow()
{
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, expected);
    // The expected members describe the row after both steps, so a derived value may come from
    // either of them. readOnlyAndUnstoredFields looks at the record in between.
    const Json written = ScanResultCardModel::fromSql(patched(patch)).toSql();
    const Json members = Json::parse(expected.toStdString());
    for (const auto &[key, value] : members.items()) {
        // A missing key and a null one are told apart: an expected null needs the key to be there
        // with null as its value.
        if (value == "<absent>") {
            QVERIFY2(!written.contains(key), key.c_str());
        } else {
            QVERIFY2(written.contains(key), key.c_str());
            QCOMPARE(dumped(written.at(key)), dumped(value));
        }
    }
}

void TestScanRecord::readOnlyAndUnstoredFields()
{
    // With the kind and both verdicts missing, the record keeps them unset although the status is
    // accepted. Deriving them is left to toSql, so code that reads the record must be ready for
    // empty values.
    const auto scan = ScanResultCardModel::fromSql(
        patched(R"({"feedback_dismissed_at":"2026-03-14T18:05:00.000","record_kind":null})"));
    QCOMPARE(scan.id(), std::string("s-1"));
    QCOMPARE(scan.clientScanId(), std::string("s-1"));
    QVERIFY(!scan.recordKind());
    QVERIFY(!scan.localVerdict());
    QVERIFY(!scan.decisionStatus());
    QCOMPARE(scan.repeatCount(), int64_t(0));
    QVERIFY(!scan.captureRecord());
    // This time is read from a row but not written by toSql, so reading a record and writing it
    // back drops it.
    QCOMPARE(scan.feedbackDismissedAt(), std::optional(Timestamp::local(2026, 3, 14, 18, 5, 0)));
    QCOMPARE(scan.admissionTimeContractVersion(), 0);
    QVERIFY(!scan.participantLabel());

    // Neither the read-only time nor the travelling capture record is written.
    const Json written = ScanResultCardModel(fullFields()).toSql();
    // Every name checked from here on must stay out of the row form. The upload record takes
    // master_seq from the stored row, so that number has to get there by another way than toSql.
    QVERIFY(!written.contains("feedback_dismissed_at"));
    QVERIFY(!written.contains("id"));
    QVERIFY(!written.contains("repeat_count"));
    QVERIFY(!written.contains("capture_record"));
    QVERIFY(!written.contains("master_seq"));
    QVERIFY(!written.contains("server_receipt_json"));
}

void TestScanRecord::unreadableRows_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("error");

    // Builds two patches for each required key, for example {"status":"<absent>"} and
    // {"status":null}. Both must throw, since these columns have no default.
    for (const char *key : {"client_scan_id", "payload_hash", "status", "captured_at", "resolved_at"}) {
        const std::string name(key);
        QTest::addRow("%s missing", key) << QByteArray(("{\"" + name + "\":\"<absent>\"}").c_str())
                                         << QByteArray("TypeError");
        QTest::addRow("%s null", key) << QByteArray(("{\"" + name + "\":null}").c_str()) << QByteArray("TypeError");
    }
    QTest::newRow("status as number") << QByteArray(R"({"status":1})") << QByteArray("TypeError");
    QTest::newRow("device id as number") << QByteArray(R"({"device_id":5})") << QByteArray("TypeError");
    QTest::newRow("source as number") << QByteArray(R"({"source":0})") << QByteArray("TypeError");
    QTest::newRow("note as object") << QByteArray(R"({"note":{}})") << QByteArray("TypeError");
    QTest::newRow("record kind as bool") << QByteArray(R"({"record_kind":true})") << QByteArray("TypeError");
    QTest::newRow("origin sequence as text") << QByteArray(R"({"origin_sequence":"3"})") << QByteArray("TypeError");
    // 1e300 is a valid JSON number but has no 64-bit integer value. It has to be refused before
    // conversion, because C++ leaves such a cast from a double undefined.
    QTest::newRow("quantity beyond 64 bits") << QByteArray(R"({"quantity":1e300})") << QByteArray("TypeError");
    QTest::newRow("captured at not a date") << QByteArray(R"({"captured_at":"14/03/2026"})")
                                            << QByteArray("FormatError");
    // The text has the right shape, but February has no 30th day. It must not roll over into
    // March.
    QTest::newRow("resolved at impossible date") << QByteArray(R"({"resolved_at":"2026-02-30T10:00:00.000"})")
                                                 << QByteArray("FormatError");
    QTest::newRow("upload time as number") << QByteArray(R"({"uploaded_at":1773511200})") << QByteArray("TypeError");
    QTest::newRow("dismissal not a date") << QByteArray(R"({"feedback_dismissed_at":"soon"})")
                                          << QByteArray("FormatError");
    // "[1]" is valid JSON but not an object, and the column must hold an object. An empty text
    // fails as well, while null simply means no value.
    QTest::newRow("policy text is a list") << QByteArray(R"({"capture_policy_json":"[1]"})")
                                           << QByteArray("FormatError");
    QTest::newRow("policy text not JSON") << QByteArray(R"({"capture_policy_json":"{"})") << QByteArray("FormatError");
    QTest::newRow("confirmation text empty") << QByteArray(R"({"guest_confirmation_json":""})")
                                             << QByteArray("FormatError");
    QTest::newRow("contract 2") << QByteArray(R"({"admission_time_contract_version":2})") << QByteArray("FormatError");
    // The version is read more strictly than other numbers: a quantity of 2.0 is accepted as 2,
    // but a version of 1.0 is refused. A text gives a FormatError here, not the TypeError that
    // origin_sequence gives.
    QTest::newRow("contract 1.0") << QByteArray(R"({"admission_time_contract_version":1.0})")
                                  << QByteArray("FormatError");
    QTest::newRow("contract as text") << QByteArray(R"({"admission_time_contract_version":"1"})")
                                      << QByteArray("FormatError");
}

void TestScanRecord::unreadableRows()
{
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, error);
    // The patch is applied outside the call under test, so an error while building the row cannot
    // pass for the error expected from fromSql.
    const Json row = patched(patch);
    QCOMPARE(QByteArray::fromStdString(outcomeOf([&] { ScanResultCardModel::fromSql(row); })), error);
}

void TestScanRecord::unknownContractMessage()
{
    try {
        // QFAIL is reached when nothing was thrown. toUploadScan refuses an unknown contract with
        // the same message, so a change of wording concerns both tests.
        ScanResultCardModel::fromSql(patched(R"({"admission_time_contract_version":2})"));
        QFAIL("a row of contract 2 was read");
    } catch (const FormatError &error) {
        QCOMPARE(QString::fromStdString(error.message()), "Update Korimbet Raruze to read this admission command.");
    }
}

void TestScanRecord::roundTrips_data()
{
    QTest::addColumn<int>("which");
    QTest::newRow("every stored field set") << 0;
    QTest::newRow("fresh card with derived values set") << 1;
    QTest::newRow("contract 0 with local times") << 2;
}

void TestScanRecord::roundTrips()
{
    QFETCH(int, which);
    // Case 0 uses these fields as they are; the others replace or adjust them before the record is
    // built.
    ScanResultCardModel::Fields f = storableFields();
    // toSql fills in the kind and the verdicts, and fromSql then reads them as set. The starting
    // record must carry them already to compare equal. The label is "" because the empty scanner
    // name is written and then taken as the label.
    if (which == 1) {
        f = freshCard();
        f.recordKind = ScanRecordKind::observation;
        f.localVerdict = ScanStatus::loading;
        f.decisionStatus = ScanStatus::loading;
        f.participantLabel = "";
    } else if (which == 2) {
        f.admissionTimeContractVersion = 0;
        // A single microsecond needs all six digits, 18:00:00.000001. Cutting to milliseconds
        // anywhere on the way would break the equality.
        f.capturedAt = Timestamp::local(2026, 3, 14, 18, 0, 0, 1);
        f.capturePolicy = Json::parse(R"({"revision":3.0,"mode":"optional","proof":{"z":[1,2.5]}})");
    }
    const ScanResultCardModel scan(f);
    const Json row = scan.toSql("raw");
    const auto back = ScanResultCardModel::fromSql(row);
    // Equal fields do not prove an equal text: the policy of case 2 has revision before mode and a
    // number 3.0, and both must look the same after a second writing.
    QVERIFY(back == scan);
    // The row written from the read-back record is the same text.
    QCOMPARE(dumped(back.toSql("raw")), dumped(row));
}

void TestScanRecord::copyMovesDecisionWithStatus()
{
    const ScanResultCardModel scan(fullFields());

    // A new status takes the decision with it, but the local verdict stays provisional: it records
    // what was decided on the device.
    const auto moved = scan.copyWith({.status = ScanStatus::syncConflict});
    QCOMPARE(moved.status(), ScanStatus::syncConflict);
    QCOMPARE(moved.decisionStatus(), std::optional(ScanStatus::syncConflict));
    QCOMPARE(moved.localVerdict(), std::optional(ScanStatus::provisional));

    // A decision given in the same call wins over the one that would follow from the status.
    const auto both = scan.copyWith({.status = ScanStatus::syncConflict, .decisionStatus = ScanStatus::accepted});
    QCOMPARE(both.status(), ScanStatus::syncConflict);
    QCOMPARE(both.decisionStatus(), std::optional(ScanStatus::accepted));

    // The link runs one way: changing the decision leaves the status at accepted.
    const auto decisionOnly = scan.copyWith({.decisionStatus = ScanStatus::alreadyCheckedIn});
    QCOMPARE(decisionOnly.status(), ScanStatus::accepted);
    QCOMPARE(decisionOnly.decisionStatus(), std::optional(ScanStatus::alreadyCheckedIn));

    // An unset decision follows the status too, so the row no longer falls back.
    const auto fresh = ScanResultCardModel(freshCard()).copyWith({.status = ScanStatus::wrongEvent});
    // The copy fills in the decision but not the kind, so toSql still derives the kind from the
    // status when the row is written.
    QCOMPARE(fresh.decisionStatus(), std::optional(ScanStatus::wrongEvent));
    QVERIFY(!fresh.recordKind());
}

void TestScanRecord::copyKeepsWhatIsNotGiven()
{
    const ScanResultCardModel scan(fullFields());
    QVERIFY(scan.copyWith({}) == scan);

    // Values given as none keep the old ones: optional fields cannot be cleared.
    ScanResultCardModel::Changes none;
    none.note = std::nullopt;
    none.capturePolicy = std::nullopt;
    QVERIFY(scan.copyWith(none) == scan);

    // A change counts as given by being present, not by its value: version 0 and an empty object
    // replace the old 1 and the old confirmation.
    const auto changed = scan.copyWith({
        .commitDeviceId = "d-2",
        .commitLeaderTerm = 5,
        .commitSequence = 1,
        .admissionTimeContractVersion = 0,
        .latestSeenAt = Timestamp::local(2026, 3, 14, 19, 0, 0),
        .deviceName = "Gate 9",
        .syncStatus = SyncStatus::failed,
        .feedbackDismissedAt = Timestamp::local(2026, 3, 14, 19, 1, 0),
        .guestConfirmation = Json::object(),
    });
    // Starts from the complete fields and alters just the ones passed above, so a change that
    // spills over to another field fails the comparison. No status was given, so the decision must
    // stay too.
    auto expected = fullFields();
    expected.commitDeviceId = "d-2";
    expected.commitLeaderTerm = 5;
    expected.commitSequence = 1;
    expected.admissionTimeContractVersion = 0;
    expected.latestSeenAt = Timestamp::local(2026, 3, 14, 19, 0, 0);
    expected.deviceName = "Gate 9";
    expected.syncStatus = SyncStatus::failed;
    expected.feedbackDismissedAt = Timestamp::local(2026, 3, 14, 19, 1, 0);
    expected.guestConfirmation = Json::object();
    QVERIFY(changed.fields() == expected);
}

void TestScanRecord::copyCaptureRecord()
{
    const ScanResultCardModel scan(fullFields());
    const Json other = Json::parse(R"({"capture_envelope":{"kid":"k"},"final_result":{}})");

    // The new capture record replaces the old one as a whole. Nothing is merged: local_key_wrap
    // from the old record is gone.
    QCOMPARE(scan.copyWith({.captureRecord = other}).captureRecord(), std::optional(other));
    QVERIFY(!scan.copyWith({.clearCaptureRecord = true}).captureRecord());
    // Clearing wins when a new record is given in the same call.
    QVERIFY(!scan.copyWith({.captureRecord = other, .clearCaptureRecord = true}).captureRecord());
    // Clearing touches nothing else.
    auto expected = fullFields();
    expected.captureRecord.reset();
    QVERIFY(scan.copyWith({.clearCaptureRecord = true}).fields() == expected);
}

void TestScanRecord::captureBinding_data()
{
    QTest::addColumn<QByteArray>("policy"); // empty: no policy
    QTest::addColumn<qint64>("revision");
    QTest::newRow("integer revision") << QByteArray(R"({"mode":"required","revision":2})") << qint64(2);
    QTest::newRow("revision 3.0") << QByteArray(R"({"mode":"optional","revision":3.0})") << qint64(3);
    // The revision is cut like the numbers of a row, 4.9 to 4. A missing or null revision counts
    // as 0, which makes it equal to having no policy.
    QTest::newRow("fraction truncated") << QByteArray(R"({"revision":4.9})") << qint64(4);
    QTest::newRow("no revision") << QByteArray(R"({"mode":"off"})") << qint64(0);
    QTest::newRow("null revision") << QByteArray(R"({"revision":null})") << qint64(0);
    QTest::newRow("no policy") << QByteArray() << qint64(0);
}

void TestScanRecord::captureBinding()
{
    QFETCH(QByteArray, policy);
    QFETCH(qint64, revision);
    auto f = fullFields();
    f.capturePolicy = policy.isEmpty() ? std::nullopt : std::optional(Json::parse(policy.toStdString()));
    const CaptureBinding binding = ScanResultCardModel(f).captureBinding();
    // The extra parentheses are needed: without them the preprocessor would split the braced list
    // at its commas and see several macro arguments.
    QVERIFY((binding == CaptureBinding{"e-1", "s-1", "c-1", "i-1", revision}));
    // The bytes are a compact JSON array with the fixed name first and the revision as a bare
    // integer, so a policy with 3.0 ends in ,3]. A space or another order would give different
    // bytes for the same binding.
    QCOMPARE(binding.bytes(), QByteArray("[\"korimbet.guest-capture.v1\",\"e-1\",\"s-1\",\"c-1\",\"i-1\",") +
                                  QByteArray::number(revision) + "]");
}

void TestScanRecord::bindingNeedsEventSessionAndTicket()
{
    for (int missing = 0; missing < 3; ++missing) {
        // Each pass removes one of the three ids and leaves the other two set. The conditional
        // below yields a reference into f, so reset acts on the field itself. guestTicketUuid
        // stays set and does not stand in for the issued ticket.
        auto f = fullFields();
        (missing == 0 ? f.eventUuid : missing == 1 ? f.sessionUuid : f.issuedTicketUuid).reset();
        QVERIFY_THROWS_EXCEPTION(FormatError, ScanResultCardModel(f).captureBinding());
    }
}

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it or the link fails. The tests need no GUI application.
QTEST_GUILESS_MAIN(TestScanRecord)
#include "tst_scan_record.moc"

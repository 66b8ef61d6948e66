/*
 * Checks how BackendScanResult::fromJson reads a server's answer to one scan, both in the legacy
 * form, where everything is worked out from the status text, and in the typed form, which states
 * disposition, durable and retryable itself. Each _data slot fills a table and Qt Test runs the
 * slot of the same name once per row. The verdict rows pin which answers count as durable; the
 * remaining slots pin which texts are kept and which member types make parsing throw.
 */
#include "core/backend_scan_result.h"

#include <QTest>

using namespace kr;

class TestBackendScanResult : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void verdicts_data();
    void verdicts();
    void keepsTexts();
    void mistypedMembers_data();
    void mistypedMembers();
};

void TestBackendScanResult::verdicts_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("scanStatus"); // empty: none
    QTest::addColumn<QString>("disposition"); // null QString: none
    QTest::addColumn<bool>("durable");

    // A null QString stands for an absent disposition. An empty literal would not do, because
    // verdicts() tells the two apart with isNull().
    const QString none;
    // The status is matched after trimming and without regard to case, so the padded text still
    // finds alreadyCheckedIn.
    QTest::newRow("legacy padded mixed case")
        << QByteArray(R"({"client_scan_id":"s1","status":"  Already_Checked_In "})") << "alreadyCheckedIn"
        << "admission" << true;
    QTest::newRow("legacy accepted") << QByteArray(R"({"client_scan_id":"s1","status":"accepted"})") << "accepted"
                                     << "admission" << true;
    QTest::newRow("legacy rejected") << QByteArray(R"({"client_scan_id":"s1","status":"rejected"})")
                                     << "syncConflict" << "rejected" << true;
    QTest::newRow("legacy wrong event") << QByteArray(R"({"client_scan_id":"s1","status":"WRONG_EVENT"})")
                                        << "wrongEvent" << "rejected" << true;
    // A durable answer need not have a scan status: observed yields none, yet it is settled as an
    // observation.
    QTest::newRow("legacy observed") << QByteArray(R"({"client_scan_id":"s1","status":"observed"})") << ""
                                     << "observation" << true;
    QTest::newRow("legacy duplicate") << QByteArray(R"({"client_scan_id":"s1","status":"duplicate_offline_scan"})")
                                      << "duplicateOfflineScan" << "observation" << true;
    // The legacy form gives this status the disposition rejected but leaves it open, so the scan
    // can be sent again.
    QTest::newRow("legacy awaiting guest")
        << QByteArray(R"({"client_scan_id":"s1","status":"awaiting_guest_confirmation"})") << "" << "rejected"
        << false;
    QTest::newRow("legacy unknown") << QByteArray(R"({"client_scan_id":"s1","status":"teleported"})") << "" << none
                                    << false;
    // Matching folds case but not punctuation: wrong-event is unknown although WRONG_EVENT is
    // known.
    QTest::newRow("legacy kebab is unknown") << QByteArray(R"({"client_scan_id":"s1","status":"wrong-event"})")
                                             << "" << none << false;
    // Without a usable id the status is still read, but the answer is not durable. An absent, a
    // null and an empty id all end the same way.
    QTest::newRow("legacy without id") << QByteArray(R"({"status":"accepted"})") << "accepted" << "admission"
                                       << false;
    QTest::newRow("legacy null id") << QByteArray(R"({"client_scan_id":null,"status":"accepted"})") << "accepted"
                                    << "admission" << false;
    QTest::newRow("legacy empty id") << QByteArray(R"({"client_scan_id":"","status":"accepted"})") << "accepted"
                                     << "admission" << false;
    QTest::newRow("legacy without status") << QByteArray(R"({"client_scan_id":"s1"})") << "" << none << false;

    // In the typed form a durable answer needs durable true, retryable false, and a status that
    // fits the disposition. The rows below break one of these conditions at a time.
    QTest::newRow("typed final")
        << QByteArray(R"({"client_scan_id":"s1","status":"accepted","disposition":"admission",)"
                      R"("durable":true,"retryable":false})")
        << "accepted" << "admission" << true;
    QTest::newRow("typed retryable")
        << QByteArray(R"({"client_scan_id":"s1","status":"accepted","disposition":"admission",)"
                      R"("durable":true,"retryable":true})")
        << "accepted" << "admission" << false;
    // An absent retryable is not taken as false, so the answer stays open.
    QTest::newRow("typed retryable missing")
        << QByteArray(R"({"client_scan_id":"s1","status":"accepted","disposition":"admission","durable":true})")
        << "accepted" << "admission" << false;
    // The text "true" does not count as the boolean, and unlike a mistyped id or status it does
    // not throw.
    QTest::newRow("typed durable as text")
        << QByteArray(R"({"client_scan_id":"s1","status":"accepted","disposition":"admission",)"
                      R"("durable":"true","retryable":false})")
        << "accepted" << "admission" << false;
    // Both members are reported as sent, but accepted does not fit observation, so the pair is not
    // durable.
    QTest::newRow("typed accepted as observation")
        << QByteArray(R"({"client_scan_id":"s1","status":"accepted","disposition":"observation",)"
                      R"("durable":true,"retryable":false})")
        << "accepted" << "observation" << false;
    // Of the rows with pending_capture only this one is durable; the same disposition with
    // accepted or rejected is not.
    QTest::newRow("typed awaiting guest")
        << QByteArray(R"({"client_scan_id":"s1","status":"awaiting_guest_confirmation",)"
                      R"("disposition":"pending_capture","durable":true,"retryable":false})")
        << "" << "pending_capture" << true;
    QTest::newRow("typed awaiting guest admitted")
        << QByteArray(R"({"client_scan_id":"s1","status":"awaitingguestconfirmation",)"
                      R"("disposition":"admission","durable":true,"retryable":false})")
        << "" << "admission" << false;
    QTest::newRow("typed pending capture accepted")
        << QByteArray(R"({"client_scan_id":"s1","status":"accepted","disposition":"pending_capture",)"
                      R"("durable":true,"retryable":false})")
        << "accepted" << "pending_capture" << false;
    QTest::newRow("typed pending capture rejected")
        << QByteArray(R"({"client_scan_id":"s1","status":"rejected","disposition":"pending_capture",)"
                      R"("durable":true,"retryable":false})")
        << "syncConflict" << "pending_capture" << false;
    // One typed member is enough to switch off the legacy reading. The same status alone would
    // give the disposition rejected and be durable; here neither is derived.
    QTest::newRow("typed only retryable") << QByteArray(R"({"client_scan_id":"s1","status":"rejected","retryable":false})")
                                          << "syncConflict" << none << false;
    // Presence of the key decides, not its value: with durable null, observed no longer yields an
    // observation.
    QTest::newRow("typed null durable counts as typed")
        << QByteArray(R"({"client_scan_id":"s1","status":"observed","durable":null})") << "" << none << false;
    // An unknown disposition is passed through as text but cannot make the answer durable.
    QTest::newRow("typed unknown disposition")
        << QByteArray(R"({"client_scan_id":"s1","status":"rejected","disposition":"refused",)"
                      R"("durable":true,"retryable":false})")
        << "syncConflict" << "refused" << false;
    QTest::newRow("typed unknown status")
        << QByteArray(R"({"client_scan_id":"s1","status":"later","disposition":"rejected",)"
                      R"("durable":true,"retryable":false})")
        << "" << "rejected" << false;
}

void TestBackendScanResult::verdicts()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, scanStatus);
    QFETCH(QString, disposition);
    QFETCH(bool, durable);
    const BackendScanResult result = BackendScanResult::fromJson(Json::parse(json.toStdString()));
    // A missing scan status becomes a null QString, which compares equal to the empty string in
    // the table.
    QCOMPARE(result.scanStatus() ? QString::fromUtf8(writtenForm(*result.scanStatus())) : QString(), scanStatus);
    QCOMPARE(result.disposition().has_value(), !disposition.isNull());
    if (result.disposition())
        QCOMPARE(QString::fromStdString(*result.disposition()), disposition);
    QCOMPARE(result.durable(), durable);
    // retryable() is expected to be the opposite of durable(), not the member as sent. An accepted
    // status with pending_capture sends retryable false, yet the result must be retryable.
    QCOMPARE(result.retryable(), !durable);
}

void TestBackendScanResult::keepsTexts()
{
    // The id keeps its spaces, since it has to match the sender's own. The status loses its outer
    // whitespace but keeps its case. In the raw string \t and \n are JSON escapes, decoded by the
    // parser.
    const BackendScanResult result = BackendScanResult::fromJson(
        Json::parse(R"({"client_scan_id":" s-9 ","status":"\t Already_Checked_In\n","reason":"seen at door 2"})"));
    QCOMPARE(QString::fromStdString(result.clientScanId()), QString(" s-9 "));
    QCOMPARE(QString::fromStdString(result.status()), QString("Already_Checked_In"));
    QCOMPARE(result.reason(), std::optional<std::string>("seen at door 2"));

    // An empty object is valid input and gives empty texts and no optionals, rather than an
    // exception.
    const BackendScanResult empty = BackendScanResult::fromJson(Json::object());
    QCOMPARE(QString::fromStdString(empty.clientScanId()), QString());
    QCOMPARE(QString::fromStdString(empty.status()), QString());
    QVERIFY(!empty.reason() && !empty.disposition() && !empty.scanStatus());
}

void TestBackendScanResult::mistypedMembers_data()
{
    QTest::addColumn<QByteArray>("json");
    // A member that is present with the wrong type throws, whereas a null id in the verdict rows
    // is accepted.
    QTest::newRow("numeric id") << QByteArray(R"({"client_scan_id":12,"status":"accepted"})");
    QTest::newRow("numeric status") << QByteArray(R"({"client_scan_id":"s1","status":1})");
    QTest::newRow("list disposition") << QByteArray(R"({"client_scan_id":"s1","status":"accepted","disposition":[]})");
    QTest::newRow("object reason") << QByteArray(R"({"client_scan_id":"s1","status":"accepted","reason":{}})");
    // The text is a valid JSON string, so parsing succeeds and the TypeError has to come from
    // fromJson.
    QTest::newRow("not an object") << QByteArray(R"("accepted")");
}

void TestBackendScanResult::mistypedMembers()
{
    QFETCH(QByteArray, json);
    QVERIFY_THROWS_EXCEPTION(TypeError, BackendScanResult::fromJson(Json::parse(json.toStdString())));
}

QTEST_GUILESS_MAIN(TestBackendScanResult)
#include "tst_backend_scan_result.moc"

/*
 * Pins down how admission times in scanner commands are versioned, validated, compared, grouped
 * and matched to receipts. Most data rows hold raw JSON text that parse() turns into a Json value
 * inside the test, so an absent member, a null and a value of the wrong type stay distinct inputs.
 * Failures are compared by message: formatFailure() turns a thrown FormatError into its text and a
 * pass into a null text, so one column can hold either outcome. Times without a zone are read as
 * local time, and the rows that mix them with UTC text need a local zone of UTC+1 on that date.
 */
#include "core/admission_time_contract.h"

#include <QTest>

using namespace kr;

namespace {

// These texts are compared whole with the thrown messages, so a change of wording has to be made
// here as well.
const QString clockChanged = "The device clock changed before admission. Correct the clock and scan again.";
const QString aheadOfHost = "The admission time is ahead of the host clock. Correct the device clock.";
const QString updateApp = "Update Korimbet Raruze to read this admission command.";
const QString legacyTime = "Unexpected legacy admission time.";

Json parse(const QByteArray &text)
{
    return Json::parse(text.toStdString());
}

// Runs `call` and returns the FormatError's message, or a null text when it passed.
template <typename Call>
QString formatFailure(Call call)
{
    // Only FormatError is caught. An exception of another type leaves the helper and so cannot
    // pass for an expected message.
    try {
        call();
        return QString();
    } catch (const FormatError &error) {
        return QString::fromStdString(error.message());
    }
}

} // namespace

// Qt Test runs a slot once for each row that its _data() partner adds; the slots without a partner
// run once.
class TestAdmissionTimeContract : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void contractVersion_data();
    void contractVersion();
    void validation_data();
    void validation();
    void sameTimes_data();
    void sameTimes();
    void receiptMatch_data();
    void receiptMatch();
    void grouping();
    void groupingStopsAtFirstBadCommand();
    void contractRejection_data();
    void contractRejection();
    void backendHoldFailure();
};

void TestAdmissionTimeContract::contractVersion_data()
{
    QTest::addColumn<QByteArray>("value"); // the member's JSON value; empty: member absent
    QTest::addColumn<int>("expected");     // -1: fails
    QTest::newRow("absent") << QByteArray() << 0;
    QTest::newRow("null") << QByteArray("null") << 0;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("one") << QByteArray("1") << 1;
    // The version has to be a JSON integer: 1.0 and "1" are refused although both could be
    // converted to 1.
    QTest::newRow("fraction") << QByteArray("1.0") << -1;
    QTest::newRow("text") << QByteArray("\"1\"") << -1;
    QTest::newRow("two") << QByteArray("2") << -1;
    QTest::newRow("negative") << QByteArray("-1") << -1;
    // In C++ true converts to 1, so the JSON type has to be checked before the value is read as a
    // number.
    QTest::newRow("boolean") << QByteArray("true") << -1;
    // This is 2^64 - 1, the largest unsigned 64-bit number. It has to end in the ordinary version
    // failure, not in a wrapped value that might look valid.
    QTest::newRow("huge") << QByteArray("18446744073709551615") << -1;
}

void TestAdmissionTimeContract::contractVersion()
{
    QFETCH(QByteArray, value);
    QFETCH(int, expected);
    Json command = Json::object();
    command["captured_at"] = "2026-03-14T18:00:00.000";
    // An empty column leaves the member out altogether, which is a different input from the "null"
    // row, though both have to give version 0.
    if (!value.isEmpty())
        command["admission_time_contract_version"] = parse(value);
    // A bare value cannot be absent, so a default-built Json takes its place in the "absent" row.
    const Json bare = value.isEmpty() ? Json() : parse(value);
    if (expected < 0) {
        // The lookup in a command and the check of a bare value have to agree on each row, in the
        // failure text as well as in the number.
        QCOMPARE(formatFailure([&] { admissionTimeContractVersion(command); }), updateApp);
        QCOMPARE(formatFailure([&] { admissionTimeContractVersionValue(bare); }), updateApp);
    } else {
        QCOMPARE(admissionTimeContractVersion(command), expected);
        QCOMPARE(admissionTimeContractVersionValue(bare), expected);
    }
}

void TestAdmissionTimeContract::validation_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("now"); // empty: no current time
    QTest::addColumn<QString>("failure"); // null: passes

    const QString passes;
    // Europe/Berlin is UTC+1 in March: 18:00 local is 17:00Z.
    QTest::newRow("v1 equal times")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:00.000"})")
        << "" << passes;
    // The capture is 1 us later than the admission. Comparing in milliseconds would make the two
    // equal and let the command pass.
    QTest::newRow("v1 one microsecond early")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000001",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:00.000"})")
        << "" << clockChanged;
    // 17:00Z is 18:00 local, the very instant of the capture. A comparison of the texts would put
    // "17" before "18" and wrongly refuse it.
    QTest::newRow("v1 same instant across zones")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T17:00:00.000Z"})")
        << "" << passes;
    // The reverse trap: 17:30Z is 18:30 local, ten minutes after the admission at 18:20, although
    // its text reads earlier.
    QTest::newRow("v1 local later than utc text")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T17:30:00.000Z",)"
                      R"("admission_check_in_at":"2026-03-14T18:20:00.000"})")
        << "" << clockChanged;
    // Version 1 needs both times. A missing, non-text or unreadable one gives the same message as
    // a clock that ran backwards, as this row and the next three show.
    QTest::newRow("v1 missing admission")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000"})") << ""
        << clockChanged;
    QTest::newRow("v1 missing capture")
        << QByteArray(R"({"admission_time_contract_version":1,"admission_check_in_at":"2026-03-14T18:00:00.000"})")
        << "" << clockChanged;
    QTest::newRow("v1 numeric admission")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":1773507600000})")
        << "" << clockChanged;
    QTest::newRow("v1 unparsable capture")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"at six",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:00.000"})")
        << "" << clockChanged;
    // The admission may be up to 300 s ahead of the current time, limit included: 18:05:00 less
    // 18:00:00 is exactly 300 s and passes.
    QTest::newRow("v1 exactly 300 s ahead")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:05:00.000"})")
        << "2026-03-14T18:00:00.000" << passes;
    // One microsecond over the limit fails, so the difference must not be rounded to seconds or
    // milliseconds before it is checked.
    QTest::newRow("v1 300 s and a microsecond ahead")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:05:00.000001"})")
        << "2026-03-14T18:00:00.000" << aheadOfHost;
    // The current time is the same instant as in the row above, 17:00Z being 18:00 local, so the
    // outcome has to be the same.
    QTest::newRow("v1 ahead against a utc now")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:05:00.000001"})")
        << "2026-03-14T17:00:00.000Z" << aheadOfHost;
    // Without a current time there is nothing to be ahead of: an admission one hour after its
    // capture passes.
    QTest::newRow("v1 ahead without now")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T19:00:00.000"})")
        << "" << passes;
    // Both rules are broken: 19:00 is before the capture at 20:00 and an hour ahead of the current
    // 18:00. The message shows that the order of the two command times is checked first.
    QTest::newRow("v1 early beats ahead")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T20:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T19:00:00.000"})")
        << "2026-03-14T18:00:00.000" << clockChanged;
    // A version 0 command may not carry an admission time, not even one that would be valid under
    // version 1.
    QTest::newRow("v0 with admission")
        << QByteArray(R"({"captured_at":"2026-03-14T18:00:00.000","admission_check_in_at":"2026-03-14T18:00:00.000"})")
        << "" << legacyTime;
    // The member's type makes no difference here: false is not null, so it counts as an unexpected
    // time.
    QTest::newRow("v0 with odd admission")
        << QByteArray(R"({"admission_time_contract_version":0,"admission_check_in_at":false})") << "" << legacyTime;
    // Null counts as absent for both members, which gives a version 0 command without an admission
    // time.
    QTest::newRow("v0 with null admission")
        << QByteArray(R"({"admission_time_contract_version":null,"admission_check_in_at":null})") << "" << passes;
    // For version 0 the capture time is not judged, so text that is no time passes even when a
    // current time is given.
    QTest::newRow("v0 bare") << QByteArray(R"({"captured_at":"garbage"})") << "2026-03-14T18:00:00.000" << passes;
    // Both times would pass under version 1, so the failure can come only from the version being
    // text.
    QTest::newRow("unknown version")
        << QByteArray(R"({"admission_time_contract_version":"1","captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:00.000"})")
        << "" << updateApp;
}

void TestAdmissionTimeContract::validation()
{
    QFETCH(QByteArray, command);
    QFETCH(QString, now);
    QFETCH(QString, failure);
    const Json object = parse(command);
    // An empty column becomes no current time at all rather than some default time, which leaves
    // out the ahead-of-host check.
    const std::optional<Timestamp> current =
        now.isEmpty() ? std::nullopt : std::optional(Timestamp::parse(now.toStdString()));
    QCOMPARE(formatFailure([&] { validateAdmissionTime(object, current); }), failure);
}

void TestAdmissionTimeContract::sameTimes_data()
{
    QTest::addColumn<QByteArray>("retained");
    QTest::addColumn<QByteArray>("copy");
    QTest::addColumn<bool>("same");
    // The copy names the same instants: 17:00Z is 18:00 local, and 19:30:01.500+02:30 is
    // 17:00:01.500Z, which is 18:00:01.500 local.
    QTest::newRow("v1 same instants in other zones")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:01.500"})")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T17:00:00.000Z",)"
                      R"("admission_check_in_at":"2026-03-14T19:30:01.500+02:30"})")
        << true;
    QTest::newRow("v1 other admission")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:01.500"})")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:01.501"})")
        << false;
    // The admissions agree and the captures differ by 1 ms: both times count in the comparison.
    QTest::newRow("v1 other capture")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:01.500"})")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.001",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:01.500"})")
        << false;
    // Text that cannot be read as a time is treated like no time at all, so "soon" equals a
    // missing member.
    QTest::newRow("v1 unparsable equals missing")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"soon"})")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000"})") << true;
    // A readable time against none is a difference. Together with the row above, this shows that
    // two missing times are equal but one missing time is not.
    QTest::newRow("v1 time against missing")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:01.500"})")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000"})") << false;
    // Commands of different versions differ even though their capture times are equal.
    QTest::newRow("v0 against v1")
        << QByteArray(R"({"captured_at":"2026-03-14T18:00:00.000"})")
        << QByteArray(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                      R"("admission_check_in_at":"2026-03-14T18:00:00.000"})")
        << false;
    // Version 0 commands are the same whatever their capture times say, here a time against
    // "later". An explicit 0 equals an absent version, and a null admission equals an absent one.
    QTest::newRow("v0 copies") << QByteArray(R"({"captured_at":"2026-03-14T18:00:00.000"})")
                               << QByteArray(R"({"admission_time_contract_version":0,"captured_at":"later",)"
                                             R"("admission_check_in_at":null})")
                               << true;
    // Both are version 0, but one carries an admission time that the other lacks, and that is
    // enough to tell them apart.
    QTest::newRow("v0 copy with admission")
        << QByteArray(R"({"captured_at":"2026-03-14T18:00:00.000"})")
        << QByteArray(R"({"captured_at":"2026-03-14T18:00:00.000","admission_check_in_at":"2026-03-14T18:00:00.000"})")
        << false;
}

void TestAdmissionTimeContract::sameTimes()
{
    QFETCH(QByteArray, retained);
    QFETCH(QByteArray, copy);
    QFETCH(bool, same);
    QCOMPARE(sameAdmissionTime(parse(retained), parse(copy)), same);
}

void TestAdmissionTimeContract::receiptMatch_data()
{
    QTest::addColumn<QString>("expected"); // empty: none
    QTest::addColumn<QByteArray>("receipt");
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("matches");
    const QString admitted = "2026-03-14T18:00:01.250";
    // A version 0 scan has no admission time to confirm, so even an empty receipt and no expected
    // time count as a match.
    QTest::newRow("v0 ignores the receipt") << QString() << QByteArray("{}") << 0 << true;
    // 17:00:01.250Z is 18:00:01.250 local: instants are compared, not texts.
    QTest::newRow("same instant in utc")
        << admitted << QByteArray(R"({"admission_time_contract_version":1,"check_in_at":"2026-03-14T17:00:01.250Z"})")
        << 1 << true;
    // The digits are those of the expected time, but the Z makes it 19:00:01.250 local, an hour
    // too late.
    QTest::newRow("other instant")
        << admitted << QByteArray(R"({"admission_time_contract_version":1,"check_in_at":"2026-03-14T18:00:01.250Z"})")
        << 1 << false;
    // The receipt itself is right; the scan's own version 2 is what rules out a match.
    QTest::newRow("unknown scan version")
        << admitted << QByteArray(R"({"admission_time_contract_version":1,"check_in_at":"2026-03-14T18:00:01.250"})")
        << 2 << false;
    // Under version 1 a missing expected time is a mismatch, whereas version 0 accepts it.
    QTest::newRow("no expected time")
        << QString() << QByteArray(R"({"admission_time_contract_version":1,"check_in_at":"2026-03-14T18:00:01.250"})")
        << 1 << false;
    // The receipt's version is read as strictly as a command's, but a bad one gives false here
    // instead of a FormatError.
    QTest::newRow("receipt version text")
        << admitted << QByteArray(R"({"admission_time_contract_version":"1","check_in_at":"2026-03-14T18:00:01.250"})")
        << 1 << false;
    QTest::newRow("receipt version fraction")
        << admitted << QByteArray(R"({"admission_time_contract_version":1.0,"check_in_at":"2026-03-14T18:00:01.250"})")
        << 1 << false;
    QTest::newRow("receipt without version") << admitted << QByteArray(R"({"check_in_at":"2026-03-14T18:00:01.250"})")
                                             << 1 << false;
    QTest::newRow("numeric check-in") << admitted
                                      << QByteArray(R"({"admission_time_contract_version":1,"check_in_at":5})") << 1
                                      << false;
    QTest::newRow("unparsable check-in")
        << admitted << QByteArray(R"({"admission_time_contract_version":1,"check_in_at":"noon"})") << 1 << false;
    // A receipt of another JSON type has to give false as well; looking up members in an array
    // must not throw.
    QTest::newRow("receipt not an object") << admitted << QByteArray("[1]") << 1 << false;
}

void TestAdmissionTimeContract::receiptMatch()
{
    QFETCH(QString, expected);
    QFETCH(QByteArray, receipt);
    QFETCH(int, version);
    QFETCH(bool, matches);
    const std::optional<Timestamp> time =
        expected.isEmpty() ? std::nullopt : std::optional(Timestamp::parse(expected.toStdString()));
    QCOMPARE(receiptMatchesAdmissionTime(time, parse(receipt), version), matches);
}

void TestAdmissionTimeContract::grouping()
{
    // No commands give no groups, rather than empty ones.
    QVERIFY(groupByAdmissionTimeContract({}).empty());

    const Json first = parse(R"({"id":"a","admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:00.000",)"
                             R"("admission_check_in_at":"2026-03-14T18:00:00.000"})");
    const Json legacy = parse(R"({"id":"b","captured_at":"2026-03-14T18:00:01.000"})");
    const Json second = parse(R"({"id":"c","admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:02.000",)"
                              R"("admission_check_in_at":"2026-03-14T18:00:03.000"})");
    // The input mixes the versions and starts with version 1, so the result shows that groups are
    // ordered by version and not by first appearance.
    const auto groups = groupByAdmissionTimeContract({first, legacy, second});
    QCOMPARE(groups.size(), size_t(2));
    QCOMPARE(groups[0].version, 0);
    QCOMPARE(groups[0].commands, std::vector<Json>{legacy});
    QCOMPARE(groups[1].version, 1);
    // Commands keep their input order within a group. The extra parentheses stop the macro from
    // splitting its arguments at the comma inside the braces.
    QCOMPARE(groups[1].commands, (std::vector<Json>{first, second}));

    // A version without commands gets no group, so index 0 is not bound to version 0.
    const auto timedOnly = groupByAdmissionTimeContract({second});
    QCOMPARE(timedOnly.size(), size_t(1));
    QCOMPARE(timedOnly[0].version, 1);
}

void TestAdmissionTimeContract::groupingStopsAtFirstBadCommand()
{
    const Json early = parse(R"({"admission_time_contract_version":1,"captured_at":"2026-03-14T18:00:01.000",)"
                             R"("admission_check_in_at":"2026-03-14T18:00:00.000"})");
    const Json unknown = parse(R"({"admission_time_contract_version":3})");
    const Json legacy = parse(R"({"captured_at":"2026-03-14T18:00:01.000"})");
    // The commands are validated in input order and the first bad one decides the message. With
    // the bad two swapped, as in the next check, the unknown version is met first.
    QCOMPARE(formatFailure([&] { groupByAdmissionTimeContract({legacy, early, unknown}); }), clockChanged);
    QCOMPARE(formatFailure([&] { groupByAdmissionTimeContract({legacy, unknown, early}); }), updateApp);
}

void TestAdmissionTimeContract::contractRejection_data()
{
    QTest::addColumn<int>("status"); // 0: no reply status
    QTest::addColumn<QByteArray>("body");
    // Tells a reply without a body from one whose body is empty.
    QTest::addColumn<bool>("hasBody");
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("rejection");
    // The capitals show that the text is matched without regard to case. The code is a general
    // one, so the message has to be searched too.
    const QByteArray capitals = R"({"code":"bad_request","message":"UNSUPPORTED CONTRACT for this scanner"})";
    QTest::newRow("capitals") << 400 << capitals << true << 1 << true;
    // The same reply counts as a contract rejection only when the scan was sent under the
    // contract; version 0 rules it out.
    QTest::newRow("legacy version") << 400 << capitals << true << 0 << false;
    // The status has to be 400: the same body under 422, or without a status, does not count.
    QTest::newRow("other status") << 422 << capitals << true << 1 << false;
    QTest::newRow("no status") << 0 << capitals << true << 1 << false;
    // The body need not be JSON, since plain text is searched as well.
    QTest::newRow("invalid session text") << 400 << QByteArray("Invalid Session_UUID") << true << 1 << true;
    QTest::newRow("invalid session code") << 400 << QByteArray(R"({"code":"INVALID_SESSION_UUID"})") << true << 1
                                          << true;
    QTest::newRow("unsupported admission") << 400 << QByteArray("unsupported admission time") << true << 1 << true;
    // Status 400 alone is not enough; the body has to name the contract or the session.
    QTest::newRow("other failure") << 400 << QByteArray(R"({"code":"invalid_payload"})") << true << 1 << false;
    QTest::newRow("no body") << 400 << QByteArray() << false << 1 << false;
}

void TestAdmissionTimeContract::contractRejection()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, hasBody);
    QFETCH(int, version);
    QFETCH(bool, rejection);
    // The string_view passed below points into this string, so the string has to outlive the call.
    const std::string text = body.toStdString();
    QCOMPARE(isAdmissionTimeContractRejection(status ? std::optional(status) : std::nullopt,
                                              hasBody ? std::optional<std::string_view>(text) : std::nullopt,
                                              version),
             rejection);
}

void TestAdmissionTimeContract::backendHoldFailure()
{
    try {
        // The error is thrown from the returned value and caught as the base type, and it has to
        // keep its own type name on the way.
        throw admissionTimeBackendUnavailable();
    } catch (const Error &error) {
        QCOMPARE(QByteArray(error.typeName()), QByteArray("AdmissionTimeBackendUnavailable"));
        QCOMPARE(QString::fromStdString(error.message()),
                 QString("Admission times are queued until the backend supports this scanner version."));
    }
}

// Starts a QCoreApplication, so no display is needed. The moc include after it is required because
// the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestAdmissionTimeContract)
#include "tst_admission_time_contract.moc"

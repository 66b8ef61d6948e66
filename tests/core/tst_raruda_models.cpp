/*
 * Checks the model layer that turns stored or received text and JSON into typed values. The text
 * readers are run from tables and compared through writtenForm, and a separate loop feeds written
 * forms back into the readers. Event tests start from JSON, either complete, minimal with
 * additions or deliberately malformed, and then follow the value through copyWith. The remaining
 * tests cover authority ranking, session expiry against a fake clock, new device identities and
 * the sentence that sums up a sync.
 */
#include "core/raruda_models.h"

#include "support/fake_clock.h"

#include <QRegularExpression>
#include <QTest>

using namespace kr;

namespace {

// Copies the view by explicit length, so it need not end in a null character. QCOMPARE can print a
// QByteArray, which makes a mismatch readable.
QByteArray bytes(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// The separate flag keeps absent apart from present but empty, which a QByteArray alone would not
// express reliably. The returned view points into the caller's bytes, so text has to outlive the
// result.
std::optional<std::string_view> optionalText(const QByteArray &text, bool present)
{
    return present ? std::optional<std::string_view>(std::string_view(text.constData(), size_t(text.size())))
                   : std::nullopt;
}

// Holds just the three members that an event cannot be read without: event_uuid, name and
// starts_at. Each call parses a new object, so a test may add members without affecting another.
Json baseEvent()
{
    return Json::parse(R"({"event_uuid":"e-1","name":"Gala","starts_at":"2026-03-14T18:00:00.000"})");
}

} // namespace

class TestRarudaModels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scanStatusReader_data();
    void scanStatusReader();
    void rarudaStatusReader_data();
    void rarudaStatusReader();
    void wordReaders_data();
    void wordReaders();
    void accountRoles();
    void exactNameReaders_data();
    void exactNameReaders();
    void writtenFormsReadBack();
    void authorityPrecedence();
    void sessionValidity();
    void freshDeviceIdentity();
    void eventFromFullJson();
    void eventDefaults_data();
    void eventDefaults();
    void eventReadFailures_data();
    void eventReadFailures();
    void eventCopyWith();
    void syncSummary_data();
    void syncSummary();
};

void TestRarudaModels::scanStatusReader_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    // Snake case and kebab case both lead to the camel case name after trimming. Text that matches
    // no status gives invalidTicket, so the reader has a result for unknown words too.
    QTest::newRow("padded snake case") << QByteArray(" already_checked_in\t") << QByteArray("alreadyCheckedIn");
    QTest::newRow("kebab case") << QByteArray("duplicate-offline-scan") << QByteArray("duplicateOfflineScan");
    QTest::newRow("camel case") << QByteArray("syncConflict") << QByteArray("syncConflict");
    QTest::newRow("upper case is not folded") << QByteArray("ACCEPTED") << QByteArray("invalidTicket");
    // The letter after a separator has to be lower case. A capital there makes the whole word
    // unknown, and the fallback applies.
    QTest::newRow("capital after underscore") << QByteArray("sync_Pending") << QByteArray("invalidTicket");
    // Both blanks take several bytes in UTF-8, so trimming only ASCII white space would leave them
    // attached and turn this row into invalidTicket.
    QTest::newRow("unicode blanks trimmed") << QByteArray("\u00a0wrong_event\u3000") << QByteArray("wrongEvent");
    QTest::newRow("empty") << QByteArray("") << QByteArray("invalidTicket");
    QTest::newRow("unknown") << QByteArray("vanished") << QByteArray("invalidTicket");
}

void TestRarudaModels::scanStatusReader()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    // Comparing written names instead of enum values lets a failure show the status in words.
    QCOMPARE(bytes(writtenForm(parseScanStatus(text.toStdString()))), expected);
}

void TestRarudaModels::rarudaStatusReader_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("snake case") << QByteArray("not_requested") << QByteArray("notRequested");
    QTest::newRow("kebab case") << QByteArray("not-requested") << QByteArray("notRequested");
    QTest::newRow("plain") << QByteArray(" revoked ") << QByteArray("revoked");
    // Letter case counts here. The fallback is notRequested, so a word the reader does not know is
    // not taken for an approval.
    QTest::newRow("capitalised") << QByteArray("Approved") << QByteArray("notRequested");
    QTest::newRow("unknown") << QByteArray("granted") << QByteArray("notRequested");
}

void TestRarudaModels::rarudaStatusReader()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(bytes(writtenForm(parseRarudaStatus(text.toStdString()))), expected);
}

void TestRarudaModels::wordReaders_data()
{
    // Selects the function that wordReaders calls. Names other than "role" and "lifecycle" go to
    // the visibility reader, so a new reader needs its own branch there as well as rows here.
    QTest::addColumn<QByteArray>("reader");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    // Unlike the status readers, these fold case: CO-HOST matches co_host with the hyphen treated
    // as an underscore.
    QTest::newRow("role co-host upper") << QByteArray("role") << true << QByteArray("CO-HOST") << QByteArray("co_host");
    QTest::newRow("role host padded") << QByteArray("role") << true << QByteArray(" Host ") << QByteArray("host");
    // An unknown role and an absent one both end up as admin, so a caller cannot tell from the
    // result which of them occurred.
    QTest::newRow("role owner") << QByteArray("role") << true << QByteArray("owner") << QByteArray("admin");
    QTest::newRow("role absent") << QByteArray("role") << false << QByteArray() << QByteArray("admin");
    QTest::newRow("lifecycle padded mixed") << QByteArray("lifecycle") << true << QByteArray("  Recently-Concluded ")
                                            << QByteArray("recently_concluded");
    QTest::newRow("lifecycle ongoing") << QByteArray("lifecycle") << true << QByteArray("ONGOING")
                                       << QByteArray("ongoing");
    // Folding case does not put back the missing separator, so the camel case spelling stays
    // unknown and reads as upcoming.
    QTest::newRow("lifecycle camel") << QByteArray("lifecycle") << true << QByteArray("recentlyConcluded")
                                     << QByteArray("upcoming");
    QTest::newRow("lifecycle absent") << QByteArray("lifecycle") << false << QByteArray() << QByteArray("upcoming");
    // Visibility is written in capitals but read in either case.
    QTest::newRow("visibility lower") << QByteArray("visibility") << true << QByteArray("private")
                                      << QByteArray("PRIVATE");
    // An unknown word becomes PUBLIC, the same result as an absent member.
    QTest::newRow("visibility other") << QByteArray("visibility") << true << QByteArray("hidden")
                                      << QByteArray("PUBLIC");
    QTest::newRow("visibility absent") << QByteArray("visibility") << false << QByteArray() << QByteArray("PUBLIC");
}

void TestRarudaModels::wordReaders()
{
    QFETCH(QByteArray, reader);
    QFETCH(bool, present);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    const auto input = optionalText(text, present);
    std::string_view actual;
    if (reader == "role")
        actual = writtenForm(parseEffectiveEventRole(input));
    else if (reader == "lifecycle")
        actual = writtenForm(parseEventLifecycle(input));
    else
        actual = writtenForm(parseEventVisibility(input));
    QCOMPARE(bytes(actual), expected);
}

void TestRarudaModels::accountRoles()
{
    QCOMPARE(AccountRoleValue::tryParse(" Host "), std::optional(AccountRole::host));
    QCOMPARE(AccountRoleValue::tryParse("CO-host"), std::optional(AccountRole::coHost));
    // A space between the words does not stand in for a hyphen or underscore. tryParse answers
    // with an empty optional where parseEffectiveEventRole would fall back to admin.
    QVERIFY(!AccountRoleValue::tryParse("co host"));
    QVERIFY(!AccountRoleValue::tryParse(""));

    // Unknown words are dropped and duplicates keep their first position: co-host gives coHost,
    // owner is skipped, ADMIN gives admin, co_host and " admin" are repeats, and host comes last.
    const std::vector<AccountRole> roles =
        AccountRoleValue::parseAll({"co-host", "owner", "ADMIN", "co_host", " admin", "host"});
    QCOMPARE(roles, (std::vector<AccountRole>{AccountRole::coHost, AccountRole::admin, AccountRole::host}));
}

void TestRarudaModels::exactNameReaders_data()
{
    // These readers accept only the exact written name, with no trimming, case folding or change
    // of separators. Other text gives a default that differs from type to type.
    QTest::addColumn<QByteArray>("reader");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("source capitalised") << QByteArray("source") << QByteArray("Camera") << QByteArray("manualInput");
    QTest::newRow("source padded") << QByteArray("source") << QByteArray("camera ") << QByteArray("manualInput");
    QTest::newRow("source exact") << QByteArray("source") << QByteArray("guestSearch") << QByteArray("guestSearch");
    // The snake case spelling is not converted as it would be for a scan status, so the kind falls
    // back to observation.
    QTest::newRow("kind snake") << QByteArray("kind") << QByteArray("admission_command") << QByteArray("observation");
    // The fallback is the lowest rank in authorityPrecedence, so an unknown word does not raise a
    // record's authority.
    QTest::newRow("authority unknown") << QByteArray("authority") << QByteArray("server") << QByteArray("provisional");
    // One wrong capital is enough to miss the name, which leaves the record at pendingBackend.
    QTest::newRow("sync lower") << QByteArray("sync") << QByteArray("localonly") << QByteArray("pendingBackend");
    QTest::newRow("role upper") << QByteArray("role") << QByteArray("MASTER") << QByteArray("peer");
    QTest::newRow("role exact") << QByteArray("role") << QByteArray("backup") << QByteArray("backup");
}

void TestRarudaModels::exactNameReaders()
{
    QFETCH(QByteArray, reader);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    // Keeps the characters alive for the whole function, whichever reader receives them.
    const std::string input = text.toStdString();
    std::string_view actual;
    if (reader == "source")
        actual = writtenForm(scanSourceByName(input));
    else if (reader == "kind")
        actual = writtenForm(scanRecordKindByName(input));
    else if (reader == "authority")
        actual = writtenForm(scanAuthorityByName(input));
    else if (reader == "sync")
        actual = writtenForm(syncStatusByName(input));
    else
        actual = writtenForm(sessionRoleByName(input));
    QCOMPARE(bytes(actual), expected);
}

// Every value survives its written form, so stored rows read back unchanged.
void TestRarudaModels::writtenFormsReadBack()
{
    // This loop and those below rely on enumerators numbered from zero without gaps and on the
    // named one being last. A value added after it is not covered until the bound is moved.
    for (int i = 0; i <= int(ScanStatus::processingFailed); ++i)
        QCOMPARE(parseScanStatus(writtenForm(ScanStatus(i))), ScanStatus(i));
    for (int i = 0; i <= int(RarudaStatus::revoked); ++i)
        QCOMPARE(parseRarudaStatus(writtenForm(RarudaStatus(i))), RarudaStatus(i));
    // tryParse has no fallback value, so the expected role is wrapped in an optional and a failed
    // read shows up as an empty one.
    for (int i = 0; i <= int(AccountRole::coHost); ++i)
        QCOMPARE(AccountRoleValue::tryParse(writtenForm(AccountRole(i))), std::optional(AccountRole(i)));
    for (int i = 0; i <= int(EffectiveEventRole::coHost); ++i)
        QCOMPARE(parseEffectiveEventRole(writtenForm(EffectiveEventRole(i))), EffectiveEventRole(i));
    for (int i = 0; i <= int(EventLifecycle::recentlyConcluded); ++i)
        QCOMPARE(parseEventLifecycle(writtenForm(EventLifecycle(i))), EventLifecycle(i));
    // The underscore is there because private is a C++ keyword. It does not belong to the written
    // form, which is PRIVATE.
    for (int i = 0; i <= int(EventVisibility::private_); ++i)
        QCOMPARE(parseEventVisibility(writtenForm(EventVisibility(i))), EventVisibility(i));
    for (int i = 0; i <= int(ScanSource::guestSearch); ++i)
        QCOMPARE(scanSourceByName(writtenForm(ScanSource(i))), ScanSource(i));
    for (int i = 0; i <= int(ScanRecordKind::observation); ++i)
        QCOMPARE(scanRecordKindByName(writtenForm(ScanRecordKind(i))), ScanRecordKind(i));
    for (int i = 0; i <= int(ScanAuthority::serverReceipt); ++i)
        QCOMPARE(scanAuthorityByName(writtenForm(ScanAuthority(i))), ScanAuthority(i));
    for (int i = 0; i <= int(SyncStatus::failed); ++i)
        QCOMPARE(syncStatusByName(writtenForm(SyncStatus(i))), SyncStatus(i));
    for (int i = 0; i <= int(SessionRole::peer); ++i)
        QCOMPARE(sessionRoleByName(writtenForm(SessionRole(i))), SessionRole(i));
}

void TestRarudaModels::authorityPrecedence()
{
    // The ranking is expressed with <, rising from provisional through hostCommit to
    // serverReceipt. For a plain enum this follows the underlying values, so reordering the
    // enumerators would change which authority counts as higher.
    QVERIFY(ScanAuthority::provisional < ScanAuthority::hostCommit);
    QVERIFY(ScanAuthority::hostCommit < ScanAuthority::serverReceipt);
}

void TestRarudaModels::sessionValidity()
{
    // Time stands still at 18:00 local until advance is called, so each expiry below can be placed
    // exactly at, before or after now.
    test::FakeClock clock(Timestamp::local(2026, 3, 14, 18, 0, 0));
    // Only the expiry varies between the sessions; the other members are fixed, so they cannot
    // account for a different result.
    const auto session = [&](Timestamp expiresAt) {
        return AuthSession({.scannerUserId = "u-1",
                            .displayName = "Event operator",
                            .email = "op@example.org",
                            .expiresAt = expiresAt,
                            .roles = {AccountRole::host}});
    };
    // The limit is exclusive: a session that expires at this very instant is already invalid.
    QVERIFY(!session(clock.now()).isValid(clock));
    // The same instant kept in UTC is no later.
    QVERIFY(!session(clock.now().toUtc()).isValid(clock));
    // One microsecond is enough to make the session valid, so the comparison must not round to
    // milliseconds or seconds.
    QVERIFY(session(clock.now().addMicros(1)).isValid(clock));
    QVERIFY(!session(clock.now().addMicros(-1)).isValid(clock));
    // Now is 1000 microseconds past 18:00 and the expiry below is at 500. A comparison in whole
    // seconds would see the two as equal, and the finer one sees the expiry as past.
    clock.advance(std::chrono::milliseconds(1));
    QVERIFY(!session(Timestamp::local(2026, 3, 14, 18, 0, 0, 500)).isValid(clock));
}

void TestRarudaModels::freshDeviceIdentity()
{
    // Passing the time in lets createdAt be compared exactly. Using the same time for both
    // identities shows that the id is not derived from it alone.
    const Timestamp created = Timestamp::local(2026, 3, 14, 9, 30, 0);
    const DeviceIdentity first = DeviceIdentity::createNew(created);
    const DeviceIdentity second = DeviceIdentity::createNew(created);
    // Besides the grouping, this demands lower-case hex, the version digit 4 and a variant digit
    // of 8, 9, a or b, as a random UUID has.
    const QRegularExpression uuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    QVERIFY(uuidV4.match(QString::fromStdString(first.deviceId())).hasMatch());
    QVERIFY(first.deviceId() != second.deviceId());
    QVERIFY(QString::fromStdString(first.deviceName()).endsWith(" scanner"));
    // Something has to stand before the suffix, so a device without a usable name must not end up
    // as the bare " scanner".
    QVERIFY(first.deviceName().size() > std::string(" scanner").size());
#if defined(Q_OS_MACOS)
    QCOMPARE(bytes(first.platform()), QByteArray("macos"));
#else
    // Taken on each target other than macOS, so supporting a further platform means adding a
    // branch here.
    QCOMPARE(bytes(first.platform()), QByteArray("linux"));
#endif
    QCOMPARE(bytes(first.appVersion()), QByteArray("1.0.0"));
    QVERIFY(first.hostCapable());
    QCOMPARE(first.createdAt(), created);
}

void TestRarudaModels::eventFromFullJson()
{
    // The times mix three notations on purpose: Z, a numeric offset and no zone at all. The two
    // manifest hashes differ so that a mix-up between them would be noticed.
    const Json object = Json::parse(R"({
        "event_uuid": "7b1f", "name": "Spring Gala",
        "starts_at": "2026-04-01T19:00:00.000Z", "ends_at": "2026-04-01T23:30:00.000+02:00",
        "venue_summary": "  Hall 3, Berlin  ", "raruda_status": "approved",
        "lifecycle": "ongoing", "effective_role": "co_host", "visibility": "PRIVATE",
        "offline_ready": true, "manifest_hash": "m-2", "cached_manifest_hash": "m-1",
        "last_manifest_download_at": "2026-03-31T10:00:00.000",
        "last_server_refresh_at": "2026-03-31T10:05:00.123456"})");
    const EventSummary event = EventSummary::fromJson(object);
    QCOMPARE(bytes(event.eventUuid()), QByteArray("7b1f"));
    QCOMPARE(bytes(event.name()), QByteArray("Spring Gala"));
    QCOMPARE(event.startsAt(), Timestamp::utc(2026, 4, 1, 19));
    // 23:30 at an offset of +02:00 is 21:30 in UTC.
    QCOMPARE(event.endsAt(), std::optional(Timestamp::utc(2026, 4, 1, 21, 30)));
    // Only the outer blanks go; the space after the comma stays.
    QCOMPARE(bytes(event.venueSummary()), QByteArray("Hall 3, Berlin"));
    QCOMPARE(event.rarudaStatus(), RarudaStatus::approved);
    QCOMPARE(event.lifecycle(), EventLifecycle::ongoing);
    QCOMPARE(event.effectiveRole(), EffectiveEventRole::coHost);
    QCOMPARE(event.visibility(), EventVisibility::private_);
    QVERIFY(event.offlineReady());
    QCOMPARE(event.manifestHash(), std::optional<std::string>("m-2"));
    QCOMPARE(event.cachedManifestHash(), std::optional<std::string>("m-1"));
    // Text without a zone is read as local time, so this expectation holds in whatever zone the
    // test runs.
    QCOMPARE(event.lastManifestDownloadAt(), std::optional(Timestamp::local(2026, 3, 31, 10)));
    // All six fractional digits survive: .123456 becomes 123456 microseconds, with no cut to
    // milliseconds.
    QCOMPARE(event.lastServerRefreshAt(), std::optional(Timestamp::local(2026, 3, 31, 10, 5, 0, 123456)));
}

void TestRarudaModels::eventDefaults_data()
{
    QTest::addColumn<QByteArray>("extra"); // members merged into the minimal event
    QTest::addColumn<QByteArray>("venue");
    QTest::addColumn<QByteArray>("raruda");
    QTest::newRow("nothing") << QByteArray("{}") << QByteArray("Venue pending") << QByteArray("notRequested");
    // A venue that is empty after trimming is treated like a missing one and gets the placeholder.
    QTest::newRow("blank venue") << QByteArray(R"({"venue_summary":" \t "})") << QByteArray("Venue pending")
                                 << QByteArray("notRequested");
    // For these optional members an explicit null means the same as leaving them out. The required
    // name is different: null there is an error, as eventReadFailures shows.
    QTest::newRow("nulls") << QByteArray(R"({"venue_summary":null,"raruda_status":null,"ends_at":null,)"
                                         R"("offline_ready":null,"lifecycle":null,"visibility":null})")
                           << QByteArray("Venue pending") << QByteArray("notRequested");
    QTest::newRow("kebab status") << QByteArray(R"({"raruda_status":" not-requested "})")
                                  << QByteArray("Venue pending") << QByteArray("notRequested");
    QTest::newRow("pending") << QByteArray(R"({"raruda_status":"pending","venue_summary":"Dock"})")
                             << QByteArray("Dock") << QByteArray("pending");
}

void TestRarudaModels::eventDefaults()
{
    QFETCH(QByteArray, extra);
    QFETCH(QByteArray, venue);
    QFETCH(QByteArray, raruda);
    Json object = baseEvent();
    // Adds the row's members to the minimal event; a key present in both would take the row's
    // value.
    object.update(Json::parse(extra.toStdString()));
    const EventSummary event = EventSummary::fromJson(object);
    QCOMPARE(bytes(event.venueSummary()), venue);
    QCOMPARE(bytes(writtenForm(event.rarudaStatus())), raruda);
    // No row sets these members to anything but null, so the remaining expectations are the same
    // for the whole table.
    QCOMPARE(event.lifecycle(), EventLifecycle::upcoming);
    QCOMPARE(event.effectiveRole(), EffectiveEventRole::admin);
    QCOMPARE(event.visibility(), EventVisibility::public_);
    QVERIFY(!event.offlineReady());
    QVERIFY(!event.endsAt());
    QVERIFY(!event.manifestHash() && !event.cachedManifestHash());
    QVERIFY(!event.lastManifestDownloadAt() && !event.lastServerRefreshAt());
}

void TestRarudaModels::eventReadFailures_data()
{
    QTest::addColumn<QByteArray>("json");
    // TypeError stands for a required member that is missing or a value of the wrong JSON type.
    // FormatError stands for a string that cannot be read as a time.
    QTest::addColumn<QByteArray>("errorType");
    QTest::newRow("missing id") << QByteArray(R"({"name":"G","starts_at":"2026-03-14T18:00:00.000"})")
                                << QByteArray("TypeError");
    QTest::newRow("null name") << QByteArray(R"({"event_uuid":"e","name":null,"starts_at":"2026-03-14"})")
                               << QByteArray("TypeError");
    QTest::newRow("numeric id") << QByteArray(R"({"event_uuid":7,"name":"G","starts_at":"2026-03-14"})")
                                << QByteArray("TypeError");
    QTest::newRow("missing start") << QByteArray(R"({"event_uuid":"e","name":"G"})") << QByteArray("TypeError");
    // A number is not converted to a time; the start has to be a string.
    QTest::newRow("numeric start") << QByteArray(R"({"event_uuid":"e","name":"G","starts_at":1700000000})")
                                   << QByteArray("TypeError");
    QTest::newRow("bad start") << QByteArray(R"({"event_uuid":"e","name":"G","starts_at":"tomorrow"})")
                               << QByteArray("FormatError");
    // The value is a string, so its type passes, but there is no month 13. An unreadable optional
    // time makes the whole read fail; it is not treated as absent.
    QTest::newRow("bad end") << QByteArray(R"({"event_uuid":"e","name":"G","starts_at":"2026-03-14",)"
                                           R"("ends_at":"2026-13-01T00:00:00"})")
                             << QByteArray("FormatError");
    // The text "true" is not converted to a boolean.
    QTest::newRow("string flag") << QByteArray(R"({"event_uuid":"e","name":"G","starts_at":"2026-03-14",)"
                                               R"("offline_ready":"true"})")
                                 << QByteArray("TypeError");
    QTest::newRow("numeric venue") << QByteArray(R"({"event_uuid":"e","name":"G","starts_at":"2026-03-14",)"
                                                 R"("venue_summary":3})")
                                   << QByteArray("TypeError");
    // An unknown word would quietly become upcoming, but a value that is not text is refused. The
    // fallback covers vocabulary, not type.
    QTest::newRow("numeric lifecycle") << QByteArray(R"({"event_uuid":"e","name":"G","starts_at":"2026-03-14",)"
                                                     R"("lifecycle":1})")
                                       << QByteArray("TypeError");
    QTest::newRow("bad refresh") << QByteArray(R"({"event_uuid":"e","name":"G","starts_at":"2026-03-14",)"
                                               R"("last_server_refresh_at":"yesterday"})")
                                 << QByteArray("FormatError");
    // The JSON itself is valid, so the error comes from reading the array as an event.
    QTest::newRow("not an object") << QByteArray(R"(["e"])") << QByteArray("TypeError");
}

void TestRarudaModels::eventReadFailures()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, errorType);
    try {
        EventSummary::fromJson(Json::parse(json.toStdString()));
        // Reached only when nothing was thrown. Without it, a row that reads successfully would
        // pass with no comparison made.
        QFAIL("the read succeeded");
    } catch (const Error &error) {
        // Both kinds of failure arrive as Error, so the type name is what separates them.
        QCOMPARE(QByteArray(error.typeName()), errorType);
    }
}

void TestRarudaModels::eventCopyWith()
{
    Json object = baseEvent();
    // These members are given values other than their defaults, so a copy that lost one would
    // differ visibly from the original.
    object["cached_manifest_hash"] = "old";
    object["offline_ready"] = true;
    object["last_manifest_download_at"] = "2026-03-10T08:00:00.000";
    const EventSummary event = EventSummary::fromJson(object);

    // A field left out of the change set means keep the current value, so an empty set has to give
    // an equal event.
    QCOMPARE(event.copyWith({}), event);

    const Timestamp refreshed = Timestamp::local(2026, 3, 14, 12);
    // Setting offlineReady to false has to count as a change. If false were taken for not given,
    // the copy would keep the original true.
    const EventSummary changed = event.copyWith(
        {.rarudaStatus = RarudaStatus::revoked, .lastServerRefreshAt = refreshed, .offlineReady = false});
    QCOMPARE(changed.rarudaStatus(), RarudaStatus::revoked);
    QCOMPARE(changed.lastServerRefreshAt(), std::optional(refreshed));
    QVERIFY(!changed.offlineReady());
    // The hash and the download time were not named in the change set, so they carry over.
    QCOMPARE(changed.cachedManifestHash(), std::optional<std::string>("old"));
    QCOMPARE(changed.lastManifestDownloadAt(), event.lastManifestDownloadAt());
    QCOMPARE(bytes(changed.name()), QByteArray("Gala"));
    // The original is untouched.
    QCOMPARE(event.rarudaStatus(), RarudaStatus::notRequested);
    QVERIFY(event.offlineReady());

    // Starts from the changed copy, not from the original, so the earlier revoked status has to
    // survive a second round of edits.
    const EventSummary rehashed =
        changed.copyWith({.cachedManifestHash = "new", .lastManifestDownloadAt = refreshed});
    QCOMPARE(rehashed.cachedManifestHash(), std::optional<std::string>("new"));
    QCOMPARE(rehashed.lastManifestDownloadAt(), std::optional(refreshed));
    QCOMPARE(rehashed.rarudaStatus(), RarudaStatus::revoked);
}

void TestRarudaModels::syncSummary_data()
{
    // uploaded, alreadyAccepted, conflicted, pending, failed, receipts, awaiting a host
    QTest::addColumn<QList<qint64>>("counts");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    // A null QString, which syncSummary turns into an absent message. An empty but non-null string
    // would be passed on as a message.
    const QString none;
    // A message replaces the counted text altogether, even though this row has uploaded,
    // conflicted and pending scans.
    QTest::newRow("message wins") << QList<qint64>{3, 0, 1, 2, 0, 0} << QString("The event is closed.")
                                  << QString("The event is closed.");
    QTest::newRow("all zero") << QList<qint64>{0, 0, 0, 0, 0, 0} << none
                              << QString("All check-ins are up to date.");
    // Pending receipts on their own do not keep the summary from reporting that everything is up
    // to date.
    QTest::newRow("only receipts") << QList<qint64>{0, 0, 0, 0, 0, 4} << none
                                   << QString("All check-ins are up to date.");
    // Parts appear in the order sent, waiting, attention, joined by a middle dot with one full
    // stop at the end. Each part picks singular or plural from its own number, including the verb
    // in needs or need.
    QTest::newRow("three parts") << QList<qint64>{1, 0, 0, 2, 1, 0} << none
                                 << QString::fromUtf8("1 check-in sent \u00b7 2 check-ins still waiting \u00b7 "
                                                      "1 check-in needs attention.");
    QTest::newRow("sent adds accepted") << QList<qint64>{0, 1, 0, 0, 0, 0} << none
                                        << QString("1 check-in sent.");
    // 2 uploaded + 3 already accepted = 5 sent; the 9 receipts add nothing.
    QTest::newRow("sent plural") << QList<qint64>{2, 3, 0, 0, 0, 9} << none << QString("5 check-ins sent.");
    // 2 conflicted + 1 failed = 3 needing attention, while the single pending one is listed as
    // waiting. The sent part is zero and is left out.
    QTest::newRow("attention adds conflicts") << QList<qint64>{0, 0, 2, 1, 1, 0} << none
                                              << QString::fromUtf8("1 check-in still waiting \u00b7 "
                                                                   "3 check-ins need attention.");
    QTest::newRow("only awaiting a host") << QList<qint64>{0, 0, 0, 0, 0, 0, 4} << none
                                          << QString("4 check-ins still waiting.");
    // 2 pending + 1 awaiting a host = 3 waiting, so the two counts share one part of the sentence.
    QTest::newRow("waiting adds awaiting a host") << QList<qint64>{1, 0, 0, 2, 0, 0, 1} << none
                                                  << QString::fromUtf8("1 check-in sent \u00b7 "
                                                                       "3 check-ins still waiting.");
}

void TestRarudaModels::syncSummary()
{
    QFETCH(QList<qint64>, counts);
    QFETCH(QString, message);
    QFETCH(QString, expected);
    // Most rows list six numbers. value(6) gives 0 when the seventh is missing, where counts[6]
    // would read out of range; the first six have to be present in each row.
    const SyncOutcome outcome({.uploaded = counts[0],
                               .alreadyAccepted = counts[1],
                               .conflicted = counts[2],
                               .pending = counts[3],
                               .failed = counts[4],
                               .pendingReceipts = counts[5],
                               .awaitingHost = counts.value(6),
                               .message = message.isNull() ? std::nullopt
                                                           : std::optional(message.toStdString())});
    QCOMPARE(QString::fromStdString(outcome.summary()), expected);
}

// The moc output is included after this because the Q_OBJECT class is defined in a source file,
// not in a header, and the generated code needs to see its definition.
QTEST_GUILESS_MAIN(TestRarudaModels)
#include "tst_raruda_models.moc"

/*
 * Exercises the JSON that a scanner session puts into its pairing text and the JSON that roster
 * entries travel in, along with the calls that derive a changed copy of either record. Two
 * builders, hostedSession() and fullEntry(), hand out filled field sets that a test may alter
 * before it makes a record from them. The roster tests pass parsed JSON to RosterEntry::fromJson
 * and then compare the fields, the error raised or the text that toJson writes back. Comparing
 * dumped text makes member order and number form part of what is checked. The tests share no
 * changing state, so they can run singly or in any order.
 */
#include "core/session_records.h"

#include "support/fake_clock.h"

#include <QTest>

using namespace kr;

namespace {

// At 64 characters this stays far below the 1,024-byte bound at which a roster entry drops a
// fingerprint, so entries that hold it come back from a round trip unchanged.
const std::string kFingerprint(64, 'a');

// Returns the fields and not a finished session, so a test can change one of them first, as
// pairingTextWritesUtcExpiry does with the expiry. Term 2 and protocol version 3 differ from the
// defaults of 1, so a value that never reached the output would show.
ScannerSession::Fields hostedSession()
{
    // Designated initialisers have to stand in the order in which Fields declares its members, and
    // a member left out takes its default.
    return ScannerSession::Fields{
        .sessionUuid = "s-1",
        .eventUuid = "e-1",
        .manifestHash = "mh",
        .role = SessionRole::master,
        .leaderTerm = 2,
        .startedAt = Timestamp::local(2026, 3, 14, 17, 0, 0),
        .localIp = "192.168.1.20",
        .localPort = 48123,
        .joinToken = "jt",
        .joinTokenExpiresAt = Timestamp::local(2026, 3, 14, 18, 15, 0),
        .sessionSecret = "very-secret",
        .pairingProtocolVersion = 3,
        .masterDeviceId = "d-host",
        .hostCertificateFingerprint = kFingerprint,
        .participantLabel = "Front desk",
    };
}

// Fills the optional fields too, so the wire form made from this has no null in it. Backup and
// term 3 differ from the defaults, peer and 1, and the index is not 0, so a reader that fell back
// to defaults would fail the round trip. The last timestamp argument counts microseconds: 250 is
// written as .000250.
RosterEntry::Fields fullEntry()
{
    return RosterEntry::Fields{
        .sessionUuid = "s-1",
        .eventUuid = "e-1",
        .deviceId = "d-2",
        .deviceName = "Gate 2",
        .platform = "linux",
        .hostCapable = true,
        .role = SessionRole::backup,
        .leaderTerm = 3,
        .lastSeenAt = Timestamp::local(2026, 3, 14, 18, 0, 0, 250),
        .lastLogIndex = 17,
        .currentIp = "192.168.1.21",
        .currentPort = 48200,
        .batteryLevel = 0.75,
        .isCharging = false,
        .participantLabel = "Side door",
        .scannerUserId = "u-2",
        .certificateFingerprint = kFingerprint,
    };
}

// Turns a value into a QString so that a failed QCOMPARE prints both texts. Text is also stricter
// than comparing values: 1 and 1.0 differ here, and so do objects with the same members in another
// order.
QString dumped(const Json &value)
{
    return QString::fromStdString(json::dump(value));
}

// Reduces a call to one word that a data row can hold: the type name of the Error it threw, or
// "ok" if it returned. The message plays no part in the comparison. Exceptions that are not an
// Error pass through and fail the test by themselves.
std::string outcomeOf(const std::function<void()> &call)
{
    try {
        call();
        return "ok";
    } catch (const Error &error) {
        return error.typeName();
    }
}

// Repeats a whole string, which std::string(count, char) cannot do for characters that take
// several bytes in UTF-8. A count of zero or less gives an empty string.
std::string repeated(const std::string &part, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

} // namespace

// QtTest finds the private slots through the meta-object and runs them in the order declared. A
// slot whose name ends in _data is not a test itself: it runs before the slot of the same name and
// supplies its rows, so the two have to be renamed together.
class TestSessionRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pairingTextOfHostedSession();
    void pairingTextWithoutJoinDetails();
    void pairingTextWritesUtcExpiry();
    void sessionCopy();
    void rosterEntryDefaults();
    void rosterReadValues_data();
    void rosterReadValues();
    void rosterReadFailures_data();
    void rosterReadFailures();
    void rosterWireForm();
    void rosterRoundTrip_data();
    void rosterRoundTrip();
    void markSeen();
    void displayLabel_data();
    void displayLabel();
};

// Neither the secret, the label nor the role reach the QR text.
void TestSessionRecords::pairingTextOfHostedSession()
{
    // The expected text fixes the order of the members as well as their values. The expiry was
    // built as local time, so it is written without a zone suffix.
    const std::string text = ScannerSession(hostedSession()).pairingPayload();
    QCOMPARE(QString::fromStdString(text),
             QString::fromStdString("{\"type\":\"korimbet_raruda_join\",\"protocol_version\":3,\"leader_term\":2,"
                                    "\"session_uuid\":\"s-1\",\"event_uuid\":\"e-1\",\"manifest_hash\":\"mh\","
                                    "\"host\":\"192.168.1.20\",\"port\":48123,\"master_device_id\":\"d-host\","
                                    "\"host_certificate_fingerprint\":\"" +
                                    kFingerprint +
                                    "\",\"join_token\":\"jt\",\"expires_at\":\"2026-03-14T18:15:00.000\"}"));
    QVERIFY(text.find("very-secret") == std::string::npos);
}

// Join details that were never set are written as null and not left out, so a reader finds the
// same twelve members in every case. The manifest hash is no optional: unset, it appears as an
// empty string. Term and protocol version fall back to 1.
void TestSessionRecords::pairingTextWithoutJoinDetails()
{
    const ScannerSession session(ScannerSession::Fields{
        .sessionUuid = "s-1",
        .eventUuid = "e-1",
        .startedAt = Timestamp::local(2026, 3, 14, 17, 0, 0),
        .sessionSecret = "very-secret",
    });
    const std::string text = session.pairingPayload();
    QCOMPARE(QString::fromStdString(text),
             QString("{\"type\":\"korimbet_raruda_join\",\"protocol_version\":1,\"leader_term\":1,"
                     "\"session_uuid\":\"s-1\",\"event_uuid\":\"e-1\",\"manifest_hash\":\"\",\"host\":null,"
                     "\"port\":null,\"master_device_id\":null,\"host_certificate_fingerprint\":null,"
                     "\"join_token\":null,\"expires_at\":null}"));
    // Counts the members after parsing, which also proves that the text is valid JSON.
    QCOMPARE(json::parse(text).size(), size_t(12));
    QVERIFY(text.find("very-secret") == std::string::npos);
}

// A UTC expiry carries a Z, unlike the local one in hostedSession(). The single microsecond shows
// that the fraction grows from three digits to six when milliseconds cannot hold it.
void TestSessionRecords::pairingTextWritesUtcExpiry()
{
    auto f = hostedSession();
    f.joinTokenExpiresAt = Timestamp::utc(2026, 3, 14, 17, 15, 0, 1);
    const Json payload = json::parse(ScannerSession(f).pairingPayload());
    QCOMPARE(dumped(payload.at("expires_at")), QString("\"2026-03-14T17:15:00.000001Z\""));
}

// Covers the three ways to call copyWith: with no changes, with changes that are explicitly empty,
// and with a new value for everything that can be changed.
void TestSessionRecords::sessionCopy()
{
    const ScannerSession session(hostedSession());
    QVERIFY(session.copyWith({}) == session);

    // An empty optional in Changes means "keep", not "clear": the session has an address and a
    // secret, and both must still be there in the copy.
    ScannerSession::Changes none;
    none.localIp = std::nullopt;
    none.sessionSecret = std::nullopt;
    QVERIFY(session.copyWith(none) == session);

    const auto joined = session.copyWith({
        .manifestHash = "mh-2",
        .role = SessionRole::peer,
        .leaderTerm = 4,
        .localIp = "10.0.0.5",
        .localPort = 40000,
        .joinToken = "jt-2",
        .joinTokenExpiresAt = Timestamp::utc(2026, 3, 14, 20, 0, 0),
        .sessionSecret = "secret-2",
        .pairingProtocolVersion = 2,
        .masterDeviceId = "d-other",
        .hostCertificateFingerprint = std::string(64, 'b'),
        .participantLabel = "Back",
    });
    // Session id, event id and start time were not among the changes and must come through
    // untouched, while the other twelve fields take their new values. The extra parentheses are
    // needed because QVERIFY is a macro, and the preprocessor would split its argument at the
    // commas inside the braces.
    QVERIFY((joined.fields() == ScannerSession::Fields{
                                    .sessionUuid = "s-1",
                                    .eventUuid = "e-1",
                                    .manifestHash = "mh-2",
                                    .role = SessionRole::peer,
                                    .leaderTerm = 4,
                                    .startedAt = Timestamp::local(2026, 3, 14, 17, 0, 0),
                                    .localIp = "10.0.0.5",
                                    .localPort = 40000,
                                    .joinToken = "jt-2",
                                    .joinTokenExpiresAt = Timestamp::utc(2026, 3, 14, 20, 0, 0),
                                    .sessionSecret = "secret-2",
                                    .pairingProtocolVersion = 2,
                                    .masterDeviceId = "d-other",
                                    .hostCertificateFingerprint = std::string(64, 'b'),
                                    .participantLabel = "Back",
                                }));
}

// Only the device id is required; everything else has a fallback. A missing last_seen_at is filled
// from the clock passed in, so the clock is fixed, and its 5 microseconds show that the time is
// taken over without rounding. The event id comes before the session id in the call, the reverse
// of their order in Fields.
void TestSessionRecords::rosterEntryDefaults()
{
    test::FakeClock clock(Timestamp::local(2026, 3, 14, 18, 30, 0, 5));
    const auto entry = RosterEntry::fromJson(Json::parse(R"({"device_id":"d-9"})"), "e-1", "s-1", clock);
    QVERIFY((entry.fields() == RosterEntry::Fields{
                                   .sessionUuid = "s-1",
                                   .eventUuid = "e-1",
                                   .deviceId = "d-9",
                                   .deviceName = "Device",
                                   .platform = "unknown",
                                   .hostCapable = false,
                                   .role = SessionRole::peer,
                                   .leaderTerm = 1,
                                   .lastSeenAt = Timestamp::local(2026, 3, 14, 18, 30, 0, 5),
                                   .lastLogIndex = 0,
                               }));
    // Nulls read as absent members.
    const auto nulls = RosterEntry::fromJson(
        Json::parse(R"({"device_id":"d-9","device_name":null,"platform":null,"host_capable":null,"role":null,)"
                    R"("leader_term":null,"last_seen_at":null,"last_log_index":null,"battery_level":null})"),
        "e-1", "s-1", clock);
    QVERIFY(nulls == entry);
}

// `expected` lists members of the entry written back from what was read.
void TestSessionRecords::rosterReadValues_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<QByteArray>("expected");

    // Puts the members behind a valid device id, so a row needs to name just the ones it is about.
    const auto row = [](const char *name, const char *members, const char *expected) {
        QTest::newRow(name) << QByteArray(R"({"device_id":"d-1",)") + members + "}" << QByteArray(expected);
    };
    row("role master", R"("role":"master")", R"({"role":"master"})");
    row("role backup", R"("role":"backup")", R"({"role":"backup"})");
    // Role names match exactly. A different case, a trailing blank or an unknown word reads as
    // peer and raises no error, so an entry with a role this code does not know can still be read.
    row("role capitalised", R"("role":"Master")", R"({"role":"peer"})");
    row("role with trailing blank", R"("role":"master ")", R"({"role":"peer"})");
    row("role unknown", R"("role":"host")", R"({"role":"peer"})");
    // Fractions lose their decimals and are not rounded: 48123.9 becomes 48123 and 7.5 becomes 7.
    row("port as fraction", R"("current_port":48123.9)", R"({"current_port":48123})");
    row("term and index as fractions", R"("leader_term":2.0,"last_log_index":7.5)",
        R"({"leader_term":2,"last_log_index":7})");
    // The level is held as a floating-point number, so a whole 1 is written back as 1.0.
    row("battery as integer", R"("battery_level":1)", R"({"battery_level":1.0})");
    row("battery as fraction", R"("battery_level":0.42)", R"({"battery_level":0.42})");
    row("flags", R"("host_capable":true,"is_charging":false)", R"({"host_capable":true,"is_charging":false})");
    row("seen in UTC", R"("last_seen_at":"2026-03-14T17:00:00Z")", R"({"last_seen_at":"2026-03-14T17:00:00.000Z"})");
    // A time with an offset is converted to UTC: 19:00 at +02:00 is 17:00Z, with the microsecond
    // kept.
    row("seen with offset", R"("last_seen_at":"2026-03-14T19:00:00.000001+02:00")",
        R"({"last_seen_at":"2026-03-14T17:00:00.000001Z"})");
    // An empty name stays empty, since the fallback "Device" is for absent or null members only.
    // Blanks around a label are kept as well; they are trimmed when displayLabel() is asked, not
    // on reading.
    row("texts kept", R"("device_name":"","platform":"macos","participant_label":" x ","scanner_user_id":"u")",
        R"({"device_name":"","platform":"macos","participant_label":" x ","scanner_user_id":"u"})");
    row("unknown members ignored", R"("protocol_version":3,"capabilities":[])", R"({"device_id":"d-1"})");

    // Entries go to every peer in every heartbeat: long texts are bounded.
    const auto text = [](const std::string &value) { return json::dump(Json(value)); };
    // Made so that the 1,024-byte bound falls inside a character: one byte for the "a" and two for
    // each accented letter.
    const std::string accented = "a" + repeated("\u00e9", 600); // 1,201 bytes
    // Each family is three emoji of four bytes and two joiners of three, 18 bytes in all, so fifty
    // of them stay below the bound and must not be cut.
    const std::string family = repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 50); // 900 bytes
    // Exactly at the bound. With one more byte the same text is dropped as an identifier.
    const std::string longest = std::string(1024, 'u');
    const auto bounded = [&](const char *name, const std::string &members, const std::string &expected) {
        QTest::newRow(name) << QByteArray::fromStdString(R"({"device_id":"d-1",)" + members + "}")
                            << QByteArray::fromStdString(expected);
    };
    // "a" and 511 letters make 1,023 bytes; the next letter would end at 1,025, so the cut moves
    // back to the last whole character and the text stays valid UTF-8.
    bounded("long name cut before a character", R"("device_name":)" + text(accented),
            R"({"device_name":)" + text("a" + repeated("\u00e9", 511)) + "}");
    bounded("long label and platform keep their start",
            R"("participant_label":)" + text(std::string(5000, 'L')) + R"(,"platform":)" + text(std::string(2000, 'p')),
            R"({"participant_label":)" + text(std::string(1024, 'L')) + R"(,"platform":)" +
                text(std::string(1024, 'p')) + "}");
    bounded("label of fifty family emoji kept", R"("participant_label":)" + text(family),
            R"({"participant_label":)" + text(family) + "}");
    // Identifiers are not shortened as names are, because the start of an identifier no longer
    // identifies the same thing. One that is too long becomes null, and the rest of the entry is
    // still read.
    bounded("long identifiers dropped",
            R"("scanner_user_id":)" + text(longest + "u") + R"(,"current_ip":)" + text(std::string(2000, '1')) +
                R"(,"certificate_fingerprint":)" + text(std::string(4096, 'a')),
            R"({"scanner_user_id":null,"current_ip":null,"certificate_fingerprint":null})");
    bounded("identifier at the bound kept", R"("scanner_user_id":)" + text(longest),
            R"({"scanner_user_id":)" + text(longest) + "}");
}

// Compares just the members a row lists, so a row without last_seen_at does not depend on the
// current time. at() throws if an expected member was not written.
void TestSessionRecords::rosterReadValues()
{
    QFETCH(QByteArray, object);
    QFETCH(QByteArray, expected);
    const Json written = RosterEntry::fromJson(Json::parse(object.toStdString()), "e-1", "s-1").toJson();
    const Json members = Json::parse(expected.toStdString());
    for (const auto &[key, value] : members.items())
        QCOMPARE(dumped(written.at(key)), dumped(value));
    // Matters for the row with unknown members: what is ignored on reading must not be passed on
    // when the entry is written.
    QVERIFY(!written.contains("protocol_version"));
}

// A member of the wrong type fails the whole entry; it is neither converted nor replaced by its
// default. Text that is a string but no valid time gives FormatError, everything else here
// TypeError.
void TestSessionRecords::rosterReadFailures_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<QByteArray>("error");

    // The device id has no fallback, so for this member absent and null are errors, unlike for the
    // others.
    QTest::newRow("no device id") << QByteArray(R"({"device_name":"Gate"})") << QByteArray("TypeError");
    QTest::newRow("null device id") << QByteArray(R"({"device_id":null})") << QByteArray("TypeError");
    QTest::newRow("numeric device id") << QByteArray(R"({"device_id":7})") << QByteArray("TypeError");
    const auto row = [](const char *name, const char *members, const char *error) {
        QTest::newRow(name) << QByteArray(R"({"device_id":"d-1",)") + members + "}" << QByteArray(error);
    };
    row("device name as number", R"("device_name":1)", "TypeError");
    row("platform as list", R"("platform":[])", "TypeError");
    row("host capable as text", R"("host_capable":"true")", "TypeError");
    row("host capable as number", R"("host_capable":1)", "TypeError");
    row("ip as number", R"("current_ip":3232235796)", "TypeError");
    row("port as text", R"("current_port":"48123")", "TypeError");
    // 1e30 is a number but fits no 64-bit integer, so it is refused, where 48123.9 would merely
    // lose its fraction.
    row("port beyond 64 bits", R"("current_port":1e30)", "TypeError");
    row("role as number", R"("role":0)", "TypeError");
    row("term as text", R"("leader_term":"2")", "TypeError");
    row("seen as number", R"("last_seen_at":1773511200)", "TypeError");
    row("seen malformed", R"("last_seen_at":"yesterday")", "FormatError");
    row("seen impossible", R"("last_seen_at":"2026-13-01T00:00:00")", "FormatError");
    // Booleans and numbers do not stand in for each other: false is no index 0, and the 0 for
    // is_charging below is no false.
    row("index as bool", R"("last_log_index":false)", "TypeError");
    row("battery as text", R"("battery_level":"0.5")", "TypeError");
    row("charging as number", R"("is_charging":0)", "TypeError");
    row("label as bool", R"("participant_label":true)", "TypeError");
    row("user as object", R"("scanner_user_id":{})", "TypeError");
    row("fingerprint as number", R"("certificate_fingerprint":1)", "TypeError");
    QTest::newRow("not an object") << QByteArray(R"(["d-1"])") << QByteArray("TypeError");
}

void TestSessionRecords::rosterReadFailures()
{
    QFETCH(QByteArray, object);
    QFETCH(QByteArray, error);
    const Json value = Json::parse(object.toStdString());
    QCOMPARE(QByteArray::fromStdString(outcomeOf([&] { RosterEntry::fromJson(value, "e-1", "s-1"); })), error);
}

// Pins the exact text, with its member order, once with everything set and once with the optional
// fields unset, which are written as null. Session and event id do not appear in either.
void TestSessionRecords::rosterWireForm()
{
    QCOMPARE(dumped(RosterEntry(fullEntry()).toJson()),
             QString::fromStdString("{\"device_id\":\"d-2\",\"device_name\":\"Gate 2\",\"platform\":\"linux\","
                                    "\"host_capable\":true,\"current_ip\":\"192.168.1.21\",\"current_port\":48200,"
                                    "\"role\":\"backup\",\"leader_term\":3,"
                                    "\"last_seen_at\":\"2026-03-14T18:00:00.000250\",\"last_log_index\":17,"
                                    "\"battery_level\":0.75,\"is_charging\":false,\"participant_label\":\"Side door\","
                                    "\"scanner_user_id\":\"u-2\",\"certificate_fingerprint\":\"" +
                                    kFingerprint + "\"}"));

    const RosterEntry bare(RosterEntry::Fields{
        .sessionUuid = "s-1",
        .eventUuid = "e-1",
        .deviceId = "d-3",
        .deviceName = "Gate 3",
        .platform = "macos",
        .lastSeenAt = Timestamp::utc(2026, 3, 14, 17, 0, 0),
    });
    QCOMPARE(dumped(bare.toJson()),
             QString("{\"device_id\":\"d-3\",\"device_name\":\"Gate 3\",\"platform\":\"macos\","
                     "\"host_capable\":false,\"current_ip\":null,\"current_port\":null,\"role\":\"peer\","
                     "\"leader_term\":1,\"last_seen_at\":\"2026-03-14T17:00:00.000Z\",\"last_log_index\":0,"
                     "\"battery_level\":null,\"is_charging\":null,\"participant_label\":null,"
                     "\"scanner_user_id\":null,\"certificate_fingerprint\":null}"));
}

void TestSessionRecords::rosterRoundTrip_data()
{
    QTest::addColumn<int>("which");
    QTest::newRow("every field set, local time") << 0;
    QTest::newRow("optional fields unset, UTC time") << 1;
    QTest::newRow("whole battery level") << 2;
}

// Writes an entry, passes it through text and reads it back, then checks both the record and a
// second writing. The trip through text matters because it is where number form and time precision
// could be lost.
void TestSessionRecords::rosterRoundTrip()
{
    QFETCH(int, which);
    auto f = fullEntry();
    if (which == 1) {
        f = RosterEntry::Fields{.sessionUuid = "s-1",
                                .eventUuid = "e-1",
                                .deviceId = "d-3",
                                .deviceName = "Gate 3",
                                .platform = "macos",
                                .role = SessionRole::master,
                                .lastSeenAt = Timestamp::utc(2026, 3, 14, 17, 0, 0, 999999)};
    } else if (which == 2) {
        // The whole level has to be written as 1.0 and read back as the same number, or the second
        // dump would differ.
        f.batteryLevel = 1.0;
        f.isCharging = true;
    }
    const RosterEntry entry(f);
    const Json wire = json::parse(json::dump(entry.toJson()));
    // The wire form leaves out the event and session ids, so the reader supplies them; they must
    // be those of the entry or the comparison below fails.
    const auto back = RosterEntry::fromJson(wire, "e-1", "s-1");
    QVERIFY(back == entry);
    QCOMPARE(dumped(back.toJson()), dumped(wire));
}

// markSeen returns a new entry and leaves its own as it was, which is why both calls can start
// from the same one. Given just a time, it changes nothing but lastSeenAt; the optional second
// argument replaces the fields it names.
void TestSessionRecords::markSeen()
{
    const RosterEntry entry(fullEntry());
    const Timestamp later = Timestamp::local(2026, 3, 14, 18, 5, 0);

    auto expected = fullEntry();
    expected.lastSeenAt = later;
    QVERIFY(entry.markSeen(later).fields() == expected);

    const auto moved = entry.markSeen(later, {.currentIp = "10.0.0.9", .lastLogIndex = 20, .role = SessionRole::peer});
    expected.currentIp = "10.0.0.9";
    expected.lastLogIndex = 20;
    expected.role = SessionRole::peer;
    QVERIFY(moved.fields() == expected);
}

void TestSessionRecords::displayLabel_data()
{
    // A separate flag is needed because a null QString and an empty one both convert to an empty
    // std::string, which would hide the difference between no label and an empty label.
    QTest::addColumn<bool>("hasLabel");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no label") << false << QString() << "Gate 2";
    QTest::newRow("empty label") << true << "" << "Gate 2";
    QTest::newRow("only blanks") << true << " \t\n " << "Gate 2";
    // Trimming goes beyond ASCII: the ideographic space, the no-break space and U+FEFF count as
    // blanks, though Unicode does not class the last as white space. A label made of nothing else
    // falls back to the device name.
    QTest::newRow("only wide blanks") << true << QString::fromUtf8("\u3000\u00a0\ufeff") << "Gate 2";
    QTest::newRow("surrounding blanks") << true << "  Side door  " << "Side door";
    QTest::newRow("inner blanks kept") << true << QString::fromUtf8("\u00a0Side  door\u2003") << "Side  door";
    QTest::newRow("plain label") << true << "Door" << "Door";
}

void TestSessionRecords::displayLabel()
{
    QFETCH(bool, hasLabel);
    QFETCH(QString, label);
    QFETCH(QString, expected);
    auto f = fullEntry();
    f.participantLabel = hasLabel ? std::optional(label.toStdString()) : std::nullopt;
    QCOMPARE(QString::fromStdString(RosterEntry(f).displayLabel()), expected);
}

// Runs the tests with a QCoreApplication and no GUI. The class is declared in a .cpp file, so the
// moc output has to be included after it.
QTEST_GUILESS_MAIN(TestSessionRecords)
#include "tst_session_records.moc"

/*
 * Checks how a pairing text is read back and how roster names are shown. One test sends a hosted
 * session's own payload through parsePairingPayload, another leaves optional fields out, and a
 * table of refusals changes one valid payload row by row and compares the error text. Time comes
 * from a FakeClock that each test makes for itself, and the same clock must build the payload and
 * read it, because expiry is judged against it. The last test covers display labels and needs no
 * clock.
 */
#include "lan/session_pairing.h"

#include "core/errors.h"
#include "core/json.h"
#include "support/fake_clock.h"

#include <QTest>

using namespace kr;

namespace {

// 64 lower-case characters pass as a fingerprint. The refusal rows show that both length and case
// count: 64 times 'A' and the short "abc" are each refused as outdated.
const std::string fingerprint(64, 'a');

// The baseline for the refusal rows. It has to parse by itself, or a row could be refused for a
// reason other than its own change. The expiry lies 600 s after the given clock, so the parser
// must get that same clock.
Json validPayload(const test::FakeClock &clock)
{
    return Json{
        {"type", "korimbet_raruda_join"},
        {"protocol_version", 3},
        {"leader_term", 4},
        {"session_uuid", "s-1"},
        {"event_uuid", "e-1"},
        {"manifest_hash", "hash-1"},
        {"host", "10.0.0.7"},
        {"port", 4711},
        {"master_device_id", "dev-master"},
        {"host_certificate_fingerprint", fingerprint},
        {"join_token", "abcdef123456"},
        {"expires_at", clock.now().addSeconds(600).toIso8601()},
    };
}

// Turns the outcome into a text that can be compared. Only FormatError is caught, so an exception
// of another type escapes and fails the test instead of passing as a refusal.
std::string failureOf(const std::string &text, const test::FakeClock &clock)
{
    try {
        parsePairingPayload(text, clock);
    } catch (const FormatError &error) {
        return error.what();
    }
    // Reached when nothing was thrown, so a payload that should have been refused shows up as
    // "accepted" in the failed comparison.
    return "accepted";
}

} // namespace

class TestSessionPairing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readsWhatTheHostWrites()
    {
        test::FakeClock clock;
        ScannerSession::Fields f;
        f.sessionUuid = "s-9";
        f.eventUuid = "e-9";
        f.manifestHash = "m-9";
        f.role = SessionRole::master;
        f.leaderTerm = 7;
        f.localIp = "192.168.1.20";
        f.localPort = 50123;
        f.joinToken = "0123456789ab";
        f.joinTokenExpiresAt = clock.now().addSeconds(600);
        f.sessionSecret = "secret";
        f.pairingProtocolVersion = 3;
        f.masterDeviceId = "dev-host";
        f.hostCertificateFingerprint = fingerprint;
        f.participantLabel = "Door";
        const ScannerSession hosted(f);

        // Moves the clock between writing and reading. The 600 s token still has 595 s left, and
        // startedAt can be checked against the moment of reading.
        clock.advance(std::chrono::seconds(5));
        const auto peer = parsePairingPayload(hosted.pairingPayload(), clock);
        QCOMPARE(peer.sessionUuid(), std::string("s-9"));
        QCOMPARE(peer.eventUuid(), std::string("e-9"));
        QCOMPARE(peer.manifestHash(), std::string("m-9"));
        // The host wrote its session as master; whoever reads the payload becomes a peer.
        QCOMPARE(peer.role(), SessionRole::peer);
        QCOMPARE(peer.leaderTerm(), int64_t(7));
        QCOMPARE(peer.startedAt(), clock.now());
        QCOMPARE(peer.localIp(), std::optional<std::string>("192.168.1.20"));
        QCOMPARE(peer.localPort(), std::optional<int64_t>(50123));
        QCOMPARE(peer.joinToken(), std::optional<std::string>("0123456789ab"));
        QCOMPARE(peer.joinTokenExpiresAt(), f.joinTokenExpiresAt);
        // The host had set both the secret and the label, yet neither reaches the reader through
        // the payload.
        QVERIFY(!peer.sessionSecret());
        QVERIFY(!peer.participantLabel());
        QCOMPARE(peer.pairingProtocolVersion(), int64_t(3));
        QCOMPARE(peer.masterDeviceId(), std::optional<std::string>("dev-host"));
        QCOMPARE(peer.hostCertificateFingerprint(), std::optional<std::string>(fingerprint));
    }

    // Leaves out or blanks the fields that may be missing. The term falls back to 1 and the
    // manifest hash to an empty string, while host, port and expiry stay without a value.
    void defaultsAndTrimming()
    {
        test::FakeClock clock;
        Json payload = validPayload(clock);
        // Spaces and tabs around the two ids are cut off on reading; an id with nothing else in it
        // is refused, as the "blank session" row shows.
        payload["session_uuid"] = "  s-1 \t";
        payload["event_uuid"] = " e-1 ";
        payload.erase("leader_term");
        payload.erase("expires_at");
        payload.erase("manifest_hash");
        // An explicit null must read the same as an absent key, which the port on the next line
        // stands for.
        payload["host"] = nullptr;
        payload.erase("port");
        payload["protocol_version"] = 3.7; // a fraction is truncated
        const auto peer = parsePairingPayload(json::dump(payload), clock);
        QCOMPARE(peer.sessionUuid(), std::string("s-1"));
        QCOMPARE(peer.eventUuid(), std::string("e-1"));
        QCOMPARE(peer.leaderTerm(), int64_t(1));
        QCOMPARE(peer.manifestHash(), std::string());
        QVERIFY(!peer.joinTokenExpiresAt());
        QVERIFY(!peer.localIp());
        QVERIFY(!peer.localPort());
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        // Three answers are told apart: wrong shape or wrong type, a payload from an outdated
        // pairing form, and one whose time has run out.
        const QString notOurs = notAPairingQrText;
        const QString outdated = outdatedPairingQrText;
        const QString expired = expiredPairingQrText;
        // Each change is a JSON object merged over the valid payload; "@text"
        // replaces the whole text; a null value removes the key.
        QTest::newRow("not json") << "@{not json" << notOurs;
        QTest::newRow("array") << "@[1,2]" << notOurs;
        QTest::newRow("other type") << R"({"type":"other_join"})" << notOurs;
        QTest::newRow("blank session") << R"({"session_uuid":"   "})" << notOurs;
        QTest::newRow("numeric event") << R"({"event_uuid":5})" << notOurs;
        // The type of the version is judged before its value: the text "3" is not a pairing code
        // at all, while the number 2 is an outdated one.
        QTest::newRow("text protocol") << R"({"protocol_version":"3"})" << notOurs;
        QTest::newRow("protocol 2") << R"({"protocol_version":2})" << outdated;
        QTest::newRow("protocol absent") << R"({"protocol_version":null})" << outdated;
        QTest::newRow("upper-case fingerprint")
            << QString(R"({"host_certificate_fingerprint":"%1"})").arg(QString(64, 'A')) << outdated;
        QTest::newRow("short fingerprint") << R"({"host_certificate_fingerprint":"abc"})" << outdated;
        QTest::newRow("no join token") << R"({"join_token":null})" << outdated;
        QTest::newRow("numeric master") << R"({"master_device_id":7})" << outdated;
        QTest::newRow("bad expiry") << R"({"expires_at":"soon"})" << notOurs;
        QTest::newRow("numeric expiry") << R"({"expires_at":12})" << notOurs;
        // Once read past the 64-bit range as a far future that never came.
        QTest::newRow("expiry beyond time") << R"({"expires_at":"-999999-01-01T00:00:00Z"})" << notOurs;
        // "#now" and "#past" are markers that refusals() turns into times, since the rows have no
        // clock. An expiry equal to the current time already counts as expired.
        QTest::newRow("expiry now") << "#now" << expired;
        QTest::newRow("expired") << "#past" << expired;
        QTest::newRow("numeric host") << R"({"host":12})" << notOurs;
        QTest::newRow("text port") << R"({"port":"4711"})" << notOurs;
        QTest::newRow("text term") << R"({"leader_term":"2"})" << notOurs;
        QTest::newRow("numeric hash") << R"({"manifest_hash":1})" << notOurs;
        // The first failing check decides: a bad type wins over a bad protocol.
        QTest::newRow("first check decides") << R"({"type":"x","protocol_version":2})" << notOurs;
    }
    // Builds the text for one row, either the literal text after "@" or the valid payload with the
    // row's change, and compares the refusal with the expected one.
    void refusals()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        test::FakeClock clock;
        std::string text;
        if (change.startsWith('@')) {
            text = change.mid(1).toStdString();
        } else {
            Json payload = validPayload(clock);
            if (change == "#now") {
                payload["expires_at"] = clock.now().toIso8601();
            } else if (change == "#past") {
                payload["expires_at"] = clock.now().addSeconds(-1).toIso8601();
            } else {
                const Json changes = json::parse(change.toStdString());
        for (const auto &[key, value] : changes.items()) {
                    // Null serves as the mark for removal, so a row written this way cannot place
                    // an explicit null in the payload.
                    if (value.is_null())
                        payload.erase(key);
                    else
                        payload[key] = value;
                }
            }
            text = json::dump(payload);
        }
        QCOMPARE(QString::fromStdString(failureOf(text, clock)), expected);
    }

    // A label is the trimmed participant label, or the device name if that is absent or blank.
    // Labels that occur twice get the start of the device id added, without hyphens and in upper
    // case, up to four characters: "ab12-cd34-0000" gives "AB12".
    void rosterLabels()
    {
        const auto entry = [](std::string deviceId, std::string name, std::optional<std::string> label) {
            RosterEntry::Fields f;
            f.deviceId = std::move(deviceId);
            f.deviceName = std::move(name);
            f.participantLabel = std::move(label);
            return RosterEntry(f);
        };
        const std::vector<RosterEntry> roster{
            entry("ab12-cd34-0000", "Mac 1", " Door "),
            entry("ef56-7788", "Door", std::nullopt),
            entry("x1", "Mac 3", "Bar"),
        };
        // The first entry's participant label collides with the second entry's device name, so
        // both get a suffix while "Bar" stays as it is.
        QCOMPARE(rosterDisplayLabels(roster), (std::vector<std::string>{"Door · AB12", "Door · EF56", "Bar"}));
        QVERIFY(hasDuplicateDisplayLabels(roster));

        const std::vector<RosterEntry> shortIds{entry("a-b", "Gate", "  "), entry("x1", "Gate", std::nullopt),
                                                entry("q", "Hall", std::nullopt)};
        // Ids shorter than four characters are used whole: "a-b" gives "AB" and "x1" gives "X1".
        QCOMPARE(rosterDisplayLabels(shortIds), (std::vector<std::string>{"Gate · AB", "Gate · X1", "Hall"}));

        const std::vector<RosterEntry> distinct{entry("a", "One", std::nullopt), entry("b", "Two", std::nullopt)};
        QCOMPARE(rosterDisplayLabels(distinct), (std::vector<std::string>{"One", "Two"}));
        QVERIFY(!hasDuplicateDisplayLabels(distinct));
        QVERIFY(rosterDisplayLabels({}).empty());
    }
};

// Runs the test class with a core application and no GUI. The moc include after it is needed
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestSessionPairing)
#include "tst_session_pairing.moc"

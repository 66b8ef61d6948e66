/*
 * Tests the steps from a discovered LAN beacon to a decision about which master to follow. A
 * beacon becomes a probe, the book decides when that probe may start, a health request goes out
 * over pinned TLS, and the answer is compared with the beacon before a host or peer acts on it.
 * The helpers build matching sessions, beacons and health documents, so a test changes just the
 * part it is about. Scheduling tests pass time in by hand, while the fetch tests talk to a local
 * TLS server and need a running event loop.
 */
#include "lan/coordinator/discovery_probes.h"

#include "support/await.h"
#include "core/errors.h"
#include "support/fake_clock.h"
#include "support/test_identity.h"
#include "support/tls_test_server.h"

#include <QTest>

using namespace kr;

namespace {

// A fixed 64-character fingerprint for tests that open no connection; the TLS tests take theirs
// from a generated identity instead.
const std::string pin(64, 'c');

// Session, event and protocol values agree with those in beacon() and health(), so a mismatch
// comes from the arguments or from a field the test alters. The address is left unset unless
// given, which is enough for tests that compare only term and master.
ScannerSession sessionOf(SessionRole role, int64_t term, std::string master, std::optional<std::string> ip = {},
                         std::optional<int64_t> port = {})
{
    ScannerSession::Fields f;
    f.sessionUuid = "s-1";
    f.eventUuid = "e-1";
    f.role = role;
    f.leaderTerm = term;
    f.masterDeviceId = std::move(master);
    f.localIp = std::move(ip);
    f.localPort = port;
    f.pairingProtocolVersion = 3;
    return ScannerSession(f);
}

DiscoveredSession beacon(std::string master, int64_t term, std::string host = "10.1.0.2", int port = 4000)
{
    DiscoveredSession d;
    d.sessionUuid = "s-1";
    d.eventUuid = "e-1";
    d.host = std::move(host);
    d.port = port;
    d.leaderTerm = term;
    d.masterDeviceId = std::move(master);
    d.protocolVersion = 3;
    return d;
}

// The session half is fixed to master "m" at term 1. Beacons name other masters, so a result
// showing "m-1" or "a" proves that the value was taken from the beacon and not from the session.
PendingDiscoveryProbe probeOf(DiscoveredSession discovered, uint64_t generation = 1)
{
    return PendingDiscoveryProbe{sessionOf(SessionRole::peer, 1, "m"), std::move(discovered), pin, generation};
}

// Renders each probe as master:port, for example "a:5002". The port tells two beacons of one
// master apart, and the list keeps the order of the queue.
QStringList mastersOf(const std::vector<PendingDiscoveryProbe> &probes)
{
    QStringList masters;
    for (const auto &p : probes)
        masters << QString::fromStdString(p.master()) + ":" + QString::number(p.discovered.port);
    return masters;
}

// The defaults match beacon("m-1", 2), so the unchanged document is the healthy case.
Json health(std::string master = "m-1", int64_t term = 2)
{
    return Json{{"ok", true},          {"protocol_version", 3}, {"session_uuid", "s-1"},
                {"event_uuid", "e-1"}, {"leader_term", term},   {"master_device_id", std::move(master)}};
}

// Content-Length is computed from the body, so a test can vary the size without making the message
// malformed. The reason phrase is a dummy; the cases differ by status number and body.
QByteArray httpResponse(int status, QByteArray body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

} // namespace

// Qt Test runs the private slots one by one, and a slot named with the suffix _data supplies the
// rows for the slot it is named after. Books and servers are local to each test, so no state
// passes between them.
class TestDiscoveryProbes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keyNamesEveryPart()
    {
        const auto probe = probeOf(beacon("m-1", 4, "10.1.0.9", 4711));
        QCOMPARE(probe.key(), "s-1|e-1|m-1|4|10.1.0.9|4711|" + pin);
        // Same beacon, different fingerprint: the two must not count as the same probe, because a
        // result obtained under one pin says nothing about the other.
        auto other = probe;
        other.fingerprint = std::string(64, 'd');
        QVERIFY(other.key() != probe.key());
    }

    void twoAtATimeOnePerMaster()
    {
        using Time = DiscoveryProbeBook::Time;
        const Time now{0};
        // Exactly one spacing after the first starts. Earlier beacons of "a" would be dropped for
        // coming too soon, and the waiting rule could not be seen.
        const Time later = now + DiscoveryProbeBook::probeSpacing;
        DiscoveryProbeBook book;
        QVERIFY(book.enqueue(probeOf(beacon("a", 1)), now, 1));
        QVERIFY(book.enqueue(probeOf(beacon("b", 1)), now, 1));
        // A third master waits; so do further beacons of a master in flight.
        QVERIFY(!book.enqueue(probeOf(beacon("c", 1)), now, 1));
        // "a" is still in flight, so 5001 waits behind "c". The next beacon, 5002, replaces it,
        // leaving two entries in the queue instead of three.
        QVERIFY(!book.enqueue(probeOf(beacon("a", 1, "10.1.0.2", 5001)), later, 1));
        QVERIFY(!book.enqueue(probeOf(beacon("a", 1, "10.1.0.2", 5002)), later, 1));
        QCOMPARE(book.inFlightCount(), 2);
        QCOMPARE(mastersOf(book.queued()), (QStringList{"c:4000", "a:5002"}));
        // The same probe while it runs is dropped.
        QVERIFY(!book.enqueue(probeOf(beacon("b", 1)), later, 1));
        QCOMPARE(book.queued().size(), size_t(2));

        // "a" ends: its newer waiting probe cannot run before "c", which waited first.
        book.finish(probeOf(beacon("a", 1)));
        // One slot is free and "b" holds the other, so the drain starts a single probe and
        // "a:5002" stays queued.
        QCOMPARE(mastersOf(book.drain(later, 1)), QStringList{"c:4000"});
        QCOMPARE(mastersOf(book.queued()), QStringList{"a:5002"});
        book.finish(probeOf(beacon("b", 1)));
        // "a" started at 0 and it is now one full spacing later, so its second probe may start. It
        // shares the two slots with "c".
        QCOMPARE(mastersOf(book.drain(later, 1)), QStringList{"a:5002"});
        QCOMPARE(book.inFlightCount(), 2);
        // Finishing twice changes nothing.
        book.finish(probeOf(beacon("b", 1)));
        QCOMPARE(book.inFlightCount(), 2);
    }

    // Beacons come every 2 s from a real master and as often as a forger
    // likes: a claimed master is probed at most every 1.5 s, whatever the
    // beacons say of term, address or port, and again right after that.
    void oneProbePerMasterEverySpacing()
    {
        using namespace std::chrono_literals;
        using Time = DiscoveryProbeBook::Time;
        DiscoveryProbeBook book;
        const Time start{1000000};
        const auto ended = [&](const PendingDiscoveryProbe &probe) { book.finish(probe); };
        // Generation 2 matches the current generation passed to the book below, so only the
        // spacing decides here.
        const auto first = probeOf(beacon("a", 1), 2);
        QVERIFY(book.enqueue(first, start, 2));
        ended(first);
        // The same beacon, a higher term and a new address are all refused at 1499 ms, one
        // millisecond short. They are not queued either, so a later drain has nothing to start.
        for (const auto &again : {probeOf(beacon("a", 1), 2), probeOf(beacon("a", 9), 2),
                                  probeOf(beacon("a", 1, "10.1.0.7", 4001), 2)}) {
            QVERIFY(!book.enqueue(again, start + 1499ms, 2));
            QVERIFY(book.queued().empty());
        }
        const auto next = probeOf(beacon("a", 9), 2);
        // The limit is inclusive: at 1500 ms the probe starts, and the next spacing counts from
        // here. That puts 1600 ms inside it, at 100 ms, and 3000 ms exactly on its end.
        QVERIFY(book.enqueue(next, start + 1500ms, 2));
        // While it runs, beacons within the spacing are dropped, later ones wait for it.
        QVERIFY(!book.enqueue(probeOf(beacon("a", 3), 2), start + 1600ms, 2));
        QVERIFY(book.queued().empty());
        QVERIFY(!book.enqueue(probeOf(beacon("a", 4), 2), start + 3000ms, 2));
        ended(next);
        QCOMPARE(book.drain(start + 3100ms, 2).size(), size_t(1));
        // Other masters are not held back by it.
        QVERIFY(book.enqueue(probeOf(beacon("b", 1), 2), start + 1700ms, 2));

        // A probe of an older generation never starts; it waits and is dropped by a drain.
        DiscoveryProbeBook stale;
        QVERIFY(!stale.enqueue(probeOf(beacon("a", 1), 1), start, 2));
        QCOMPARE(stale.queued().size(), size_t(1));
        QVERIFY(stale.drain(start, 2).empty());
        QVERIFY(stale.queued().empty());

        // At most 64 masters are remembered, the oldest start let go first.
        DiscoveryProbeBook many;
        // Each probe is finished at once to free its slot, otherwise the third enqueue would be
        // refused. Starts lie 1 ms apart, which makes "m0" the oldest.
        for (int i = 0; i < 65; ++i) {
            const auto probe = probeOf(beacon("m" + std::to_string(i), 1), 1);
            QVERIFY(many.enqueue(probe, start + std::chrono::milliseconds(i), 1));
            many.finish(probe);
        }
        QCOMPARE(many.rememberedMasters(), size_t(64));
        // At 100 ms both masters are well within the spacing, so the answer false for "m0" can
        // only mean that it was forgotten.
        QVERIFY(!many.probedLately("m0", start + 100ms));
        QVERIFY(many.probedLately("m1", start + 100ms));
    }

    // Each row is a JSON patch laid over the healthy document. A term of 2.9 still matches 2, so
    // the fraction is ignored, whereas a term given as text is refused.
    void health_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("healthy");
        QTest::newRow("matching") << "{}" << true;
        QTest::newRow("fractional term") << R"({"leader_term":2.9})" << true;
        QTest::newRow("not ok") << R"({"ok":false})" << false;
        QTest::newRow("ok as text") << R"({"ok":"true"})" << false;
        QTest::newRow("protocol 2") << R"({"protocol_version":2})" << false;
        QTest::newRow("other session") << R"({"session_uuid":"s-2"})" << false;
        QTest::newRow("other event") << R"({"event_uuid":"e-2"})" << false;
        QTest::newRow("other master") << R"({"master_device_id":"m-2"})" << false;
        QTest::newRow("other term") << R"({"leader_term":3})" << false;
        QTest::newRow("term as text") << R"({"leader_term":"2"})" << false;
        QTest::newRow("no term") << R"({"leader_term":null})" << false;
    }
    void health()
    {
        QFETCH(QString, change);
        QFETCH(bool, healthy);
        // The leading :: is needed because this slot has the same name and hides the helper inside
        // the class.
        Json document = ::health();
        const Json changes = json::parse(change.toStdString());
        // Keys are overwritten, not removed, so the "no term" row leaves leader_term present with
        // the value null.
        for (const auto &[key, value] : changes.items())
            document[key] = value;
        QCOMPARE(isHealthyProbe(document, beacon("m-1", 2)), healthy);
        QVERIFY(!isHealthyProbe(std::nullopt, beacon("m-1", 2)));
        // A list holding a healthy document is still unhealthy; the top level itself must be the
        // object.
        QVERIFY(!isHealthyProbe(Json::array({::health()}), beacon("m-1", 2)));
    }

    // A higher term wins, and at equal terms the smaller id does: "a-1" beats "m-5" while "z-9"
    // does not. Being trusted is required on top of that, and a host's own id or an empty one does
    // not count even at term 9.
    void newerMasterForAHost_data()
    {
        QTest::addColumn<QString>("master");
        QTest::addColumn<int>("term");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("newer");
        // This host is "m-5" at term 3.
        QTest::newRow("higher term") << "z-9" << 4 << true << true;
        QTest::newRow("same term, smaller id") << "a-1" << 3 << true << true;
        QTest::newRow("same term, larger id") << "z-9" << 3 << true << false;
        QTest::newRow("lower term") << "a-1" << 2 << true << false;
        QTest::newRow("untrusted") << "z-9" << 4 << false << false;
        QTest::newRow("itself") << "m-5" << 9 << true << false;
        QTest::newRow("no master") << "" << 9 << true << false;
    }
    void newerMasterForAHost()
    {
        QFETCH(QString, master);
        QFETCH(int, term);
        QFETCH(bool, trusted);
        QFETCH(bool, newer);
        const auto current = sessionOf(SessionRole::master, 3, "m-5");
        QCOMPARE(isNewerMaster(current, beacon(master.toStdString(), term), trusted, "m-5"), newer);
        auto otherSession = beacon(master.toStdString(), term);
        otherSession.sessionUuid = "s-2";
        // A beacon of another session is refused in every row, including those that would
        // otherwise win.
        QVERIFY(!isNewerMaster(current, otherSession, trusted, "m-5"));
    }

    // Rank comes first: an outranked or older master leads to no action even when the peer is
    // disconnected. For the master already followed, a changed port means retarget despite a live
    // connection, and the connection state matters only when the address is unchanged.
    void peerActions_data()
    {
        QTest::addColumn<QString>("master");
        QTest::addColumn<int>("term");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("action");
        const int none = int(PeerProbeAction::none), reconnect = int(PeerProbeAction::reconnect),
                  retarget = int(PeerProbeAction::retarget);
        // The peer follows "m-5" at term 3 on 10.1.0.2:4000.
        QTest::newRow("own host, disconnected") << "m-5" << 3 << 4000 << false << reconnect;
        QTest::newRow("own host, connected") << "m-5" << 3 << 4000 << true << none;
        QTest::newRow("own host, new port") << "m-5" << 3 << 4100 << true << retarget;
        QTest::newRow("higher term") << "z-9" << 4 << 4000 << true << retarget;
        QTest::newRow("outranking") << "a-1" << 3 << 5000 << true << retarget;
        QTest::newRow("outranked") << "z-9" << 3 << 5000 << false << none;
        QTest::newRow("lower term") << "a-1" << 2 << 5000 << false << none;
    }
    void peerActions()
    {
        QFETCH(QString, master);
        QFETCH(int, term);
        QFETCH(int, port);
        QFETCH(bool, connected);
        QFETCH(int, action);
        const auto current = sessionOf(SessionRole::peer, 3, "m-5", "10.1.0.2", 4000);
        QCOMPARE(int(peerProbeAction(current, beacon(master.toStdString(), term, "10.1.0.2", port), connected)),
                 action);
    }

    // The 404 row carries a valid object, so its empty result must come from the status. An
    // unusable answer yields no value, but an oversized one throws, and its row expects the error
    // text.
    void fetchOverPinnedTls_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("object") << httpResponse(200, QByteArray::fromStdString(json::dump(::health()))) << "object";
        QTest::newRow("not found") << httpResponse(404, "{}") << "none";
        QTest::newRow("list") << httpResponse(200, "[1]") << "none";
        QTest::newRow("not json") << httpResponse(200, "ok") << "none";
        QTest::newRow("too large") << httpResponse(200, QByteArray(9000, ' ')) << healthTooLargeText;
    }
    void fetchOverPinnedTls()
    {
        QFETCH(QByteArray, response);
        QFETCH(QString, outcome);
        const Timestamp now = Clock::system().now();
        // The validity starts a minute back and lasts an hour, so the certificate is current while
        // the test runs.
        const auto identity = test::makeLanIdentity(now.addSeconds(-60), now.addSeconds(3600));
        test::TlsTestServer server(identity);
        server.setResponse(response);
        QString seen;
        try {
            const auto result = test::await(fetchHealth("127.0.0.1", server.port(), identity.fingerprint()));
            seen = result ? (result->is_object() ? "object" : "other") : "none";
        } catch (const FormatError &error) {
            seen = error.what();
        }
        QCOMPARE(seen, outcome);
        QVERIFY(server.allReceived().startsWith("GET /health HTTP/1.1"));
    }

    // The server presents one identity while the client pins another made with a different key.
    // The empty receive log shows that the pin is checked before the request is written.
    void refusedCertificateSendsNothing()
    {
        const Timestamp now = Clock::system().now();
        const auto served = test::makeLanIdentity(now.addSeconds(-60), now.addSeconds(3600));
        const auto other = test::makeLanIdentity(now.addSeconds(-60), now.addSeconds(3600), test::testRsaKey(1));
        test::TlsTestServer server(served);
        QVERIFY_THROWS_EXCEPTION(TlsHandshakeError,
                                 test::await(fetchHealth("127.0.0.1", server.port(), other.fingerprint())));
        QCOMPARE(server.allReceived(), QByteArray());
    }

    void silentHostIsClosedInTime()
    {
        test::FakeClock clock(Clock::system().now());
        const auto identity = test::makeLanIdentity(clock.now().addSeconds(-60), clock.now().addSeconds(3600));
        test::TlsTestServer server(identity);
        server.setResponse({});
        bool done = false;
        std::exception_ptr failure;
        // The closure is kept in a named local because the coroutine reaches its captures through
        // it after suspending. Calling it runs up to the first suspension, and the outcome is
        // reported through done and failure.
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await fetchHealth("127.0.0.1", server.port(), identity.fingerprint(), clock);
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        };
        run();
        // Waiting for the handshake ensures that the fetch has reached the server before the fake
        // clock moves.
        QVERIFY(test::spinFor([&] { return server.handshakeCount() == 1; }));
        // The two steps bracket the deadline: still waiting at 4.9 s, finished once the clock
        // stands at 5.1 s.
        clock.advance(std::chrono::milliseconds(4900));
        QVERIFY(!done);
        clock.advance(std::chrono::milliseconds(200));
        QVERIFY(test::spinFor([&] { return done; }, std::chrono::seconds(3)));
        // Running out of time has to surface as an exception, not as an empty result like the one
        // a 404 gives.
        QVERIFY(failure);
    }
};

// Creates a QCoreApplication, which supplies the event loop for the network tests without needing
// a display. The moc include after it is required because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(TestDiscoveryProbes)
#include "tst_discovery_probes.moc"

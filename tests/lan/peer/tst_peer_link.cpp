// The peer link's life against a scripted host over real TLS on loopback:
// joining, refusals, the watchdog, reconnects and their back-off, retargets
// and close. Timers run on virtual time; sockets on real loopback.

#include "support/json_compare.h"
#include "support/peer_station.h"
#include "support/scripted_session_host.h"
#include "support/task_probe.h"
#include "support/tls_test_server.h"

#include <QSignalSpy>
#include <QTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {
constexpr const char *handshakeSentence = "The host did not complete the secure pairing handshake.";
} // namespace

class TestPeerLink : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void joinsWithHelloKeyProofAndWelcome()
    {
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        host.welcomeOverrides = {
            {"trusted_devices", {{{"device_id", peerDevice}, {"certificate_fingerprint", peerIdentity().fingerprint()}}}},
            {"trusted_commit_certificates",
             {{{"device_id", "device-b"}, {"certificate_fingerprint", otherIdentity().fingerprint()}}}}};
        auto &link = peer.make(sessionFor(host.port()));

        await(link.connect());
        QCOMPARE(link.state(), PeerConnectionState::connected);
        QCOMPARE(peer.seen, (std::vector{PeerConnectionState::connecting, PeerConnectionState::connected}));
        QCOMPARE(host.connectionCount(), 1);
        QCOMPARE(host.connection(0).authorization, QByteArray("Bearer join-token"));
        QVERIFY(host.connection(0).keyProofValid);

        const Json hello = host.connection(0).hello;
        std::vector<std::string> keys;
        for (const auto &item : hello.items())
            keys.push_back(item.key());
        QCOMPARE(keys, (std::vector<std::string>{"device_id", "device_name", "platform", "host_capable", "current_ip",
                                                 "current_port", "role", "leader_term", "last_seen_at", "last_log_index",
                                                 "battery_level", "is_charging", "participant_label", "scanner_user_id",
                                                 "certificate_fingerprint", "protocol_version", "capabilities",
                                                 "certificate_pem", "commit_vector"}));
        KR_COMPARE_JSON(hello["role"], Json("peer"));
        KR_COMPARE_JSON(hello["scanner_user_id"], Json("operator-1"));
        KR_COMPARE_JSON(hello["participant_label"], Json("Door 1"));
        KR_COMPARE_JSON(hello["certificate_fingerprint"], Json(peerIdentity().fingerprint()));
        KR_COMPARE_JSON(hello["current_ip"], Json(nullptr));
        KR_COMPARE_JSON(hello["capabilities"],
                        Json({"guest-capture-v1", "ticket-notes-v1", "admission-time-v1", "manifest-pages-v1"}));
        const auto proofs = host.dataOf(0, "key_proof");
        QCOMPARE(proofs.size(), size_t(1));
        std::vector<std::string> proofKeys;
        for (const auto &item : proofs[0].items())
            proofKeys.push_back(item.key());
        QCOMPARE(proofKeys, (std::vector<std::string>{"nonce", "key_proof"}));

        // The welcome's secret is what the link reconnects with, and the trust lists are kept.
        QVERIFY(!peer.store.savedSessions.empty());
        QCOMPARE(peer.store.savedSessions.back().sessionSecret(), std::optional<std::string>("session-secret"));
        QCOMPARE(link.session().sessionSecret(), std::optional<std::string>("session-secret"));
        QCOMPARE(peer.store.trustedDevices[sessionId].size(), size_t(1));
        QCOMPARE(peer.store.trustedCommitCertificates[sessionId].size(), size_t(1));
        QCOMPARE(link.masterDeviceId(), std::optional<std::string>(hostDevice));
        QVERIFY(link.hostCapabilities().contains("guest-capture-v1"));
        QVERIFY(!link.fatalError());
    }

    void refusedWelcomesAreFatal_data()
    {
        QTest::addColumn<QString>("override");
        QTest::addColumn<bool>("skipChallenge");
        QTest::newRow("no key proof on this socket") << "{}" << true;
        QTest::newRow("protocol version 2") << R"({"protocol_version": 2})" << false;
        QTest::newRow("another master") << R"({"master_device_id": "host-device-z"})" << false;
        QTest::newRow("empty secret") << R"({"session_secret": ""})" << false;
        QTest::newRow("no secret") << R"({"session_secret": null})" << false;
    }
    void refusedWelcomesAreFatal()
    {
        QFETCH(QString, override);
        QFETCH(bool, skipChallenge);
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        host.welcomeOverrides = json::parse(override.toStdString());
        if (skipChallenge) {
            host.answerHello = false;
            host.onMessage = [&](int index, const Json &message) {
                if (message["kind"] == "hello")
                    host.send(index, "welcome", host.welcomeData());
            };
        }
        auto &link = peer.make(sessionFor(host.port()));
        const auto failure = failureOf(link.connect());
        QCOMPARE(messageOf(failure), std::string(handshakeSentence));
        QCOMPARE(errorTypeName(failure), std::string("FormatError"));
        QCOMPARE(messageOf(link.fatalError()), std::string(handshakeSentence));
        QCOMPARE(link.state(), PeerConnectionState::disconnected);
        QVERIFY(peer.store.savedSessions.empty());
        // Fatal: nothing reconnects by itself, and connect fails at once.
        peer.advance(30s);
        QCOMPARE(host.connectionCount(), 1);
        QCOMPARE(messageOf(failureOf(link.connect())), std::string(handshakeSentence));
        QCOMPARE(host.connectionCount(), 1);
    }

    void rejectsEndTheLinkWithTheirSentence_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<int>("reason");
        QTest::newRow("session full") << R"({"reason": "session_full"})"
                                      << "This session already has the maximum number of devices."
                                      << int(SessionRejectReason::sessionFull);
        QTest::newRow("capture update") << R"({"reason": "capture_update_required"})"
                                        << "Update this scanner to collect guest details. Pending scans are retained."
                                        << int(SessionRejectReason::captureUpdateRequired);
        QTest::newRow("admission time capability")
            << R"({"reason": "capture_update_required", "required_capability": "admission-time-v1"})"
            << "Update every scanner to preserve admission times. Pending scans are retained."
            << int(SessionRejectReason::admissionTimeUpdateRequired);
        QTest::newRow("not master") << R"({"reason": "not_master"})"
                                    << "That device is no longer hosting the session." << int(SessionRejectReason::notMaster);
        QTest::newRow("unknown reason") << R"({"reason": "because"})"
                                        << "Pairing token is invalid or has expired. Ask the host for a fresh QR."
                                        << int(SessionRejectReason::badToken);
        QTest::newRow("no reason") << "{}" << "Pairing token is invalid or has expired. Ask the host for a fresh QR."
                                   << int(SessionRejectReason::badToken);
    }
    void rejectsEndTheLinkWithTheirSentence()
    {
        QFETCH(QString, data);
        QFETCH(QString, sentence);
        QFETCH(int, reason);
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        host.answerHello = false;
        host.onMessage = [&](int index, const Json &message) {
            if (message["kind"] == "hello")
                host.send(index, "reject", json::parse(data.toStdString()));
        };
        auto &link = peer.make(sessionFor(host.port()));
        const auto failure = failureOf(link.connect());
        QCOMPARE(QString::fromStdString(messageOf(failure)), sentence);
        QCOMPARE(errorTypeName(failure), std::string("FormatError"));
        QCOMPARE(link.rejectReason(), std::optional(SessionRejectReason(reason)));
        QCOMPARE(QString::fromStdString(messageOf(link.fatalError())), sentence);
        QCOMPARE(link.state(), PeerConnectionState::disconnected);
        QVERIFY(spinFor([&] { return !host.connection(0).open; }));
        peer.advance(30s);
        QCOMPARE(host.connectionCount(), 1);
    }

    void aWelcomeWithoutAdmissionTimesIsRejectedHere()
    {
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        host.welcomeOverrides = {{"capabilities", {"guest-capture-v1", "ticket-notes-v1"}}};
        auto &link = peer.make(sessionFor(host.port()));
        QCOMPARE(messageOf(failureOf(link.connect())),
                 std::string("Update every scanner to preserve admission times. Pending scans are retained."));
        QCOMPARE(link.rejectReason(), std::optional(SessionRejectReason::admissionTimeUpdateRequired));
        QVERIFY(peer.store.savedSessions.empty());
    }

    void framesOfAnotherSessionOrTermAreDropped_data()
    {
        QTest::addColumn<QString>("session");
        QTest::addColumn<int>("term");
        QTest::newRow("other session") << "5f0e7c1e-0000-4000-8000-00000000ffff" << 1;
        QTest::newRow("other term") << sessionId << 2;
    }
    void framesOfAnotherSessionOrTermAreDropped()
    {
        QFETCH(QString, session);
        QFETCH(int, term);
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        host.answerHello = false;
        host.onMessage = [&](int index, const Json &message) {
            if (message["kind"] == "hello") {
                host.sendEnvelope(index, session.toStdString(), term, "reject", {{"reason", "session_full"}});
                host.sendRaw(index, "not json");
                host.sendRaw(index, R"({"kind":"reject","session_uuid":"x","leader_term":1})");
                host.send(index, "key_challenge",
                          {{"nonce", "n-1"},
                           {"host_device_id", hostDevice},
                           {"expires_at", peer.clock.nowUtc().addSeconds(15).toIso8601()},
                           {"protocol_version", 3}});
            }
        };
        auto &link = peer.make(sessionFor(host.port()));
        auto probe = TaskProbe<void>(link.connect());
        QVERIFY(spinFor([&] { return host.countOf("key_proof") == 1; }));
        QVERIFY(!probe.done());
        QVERIFY(!link.rejectReason());
        host.send(0, "welcome", host.welcomeData());
        QVERIFY(spinFor([&] { return probe.done(); }));
        QVERIFY(!probe.failed());
        QCOMPARE(link.state(), PeerConnectionState::connected);
    }

    void challengesAreAnsweredOncePerSocket()
    {
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        host.answerKeyProof = false;
        host.onMessage = [&](int index, const Json &message) {
            if (message["kind"] == "hello") {
                host.send(index, "key_challenge",
                          {{"nonce", "second"},
                           {"host_device_id", hostDevice},
                           {"expires_at", peer.clock.nowUtc().addSeconds(15).toIso8601()},
                           {"protocol_version", 3}});
            }
        };
        auto &link = peer.make(sessionFor(host.port()));
        auto probe = TaskProbe<void>(link.connect());
        QVERIFY(spinFor([&] { return host.countOf("key_proof") >= 1; }));
        spinFor([] { return false; }, 100ms);
        QCOMPARE(host.countOf("key_proof"), 1);
        host.send(0, "welcome", host.welcomeData());
        QVERIFY(spinFor([&] { return probe.done(); }));
        QVERIFY(!probe.failed());
    }

    void badChallengesTimeTheHandshakeOut_data()
    {
        QTest::addColumn<QString>("challenge");
        QTest::newRow("other host") << R"({"nonce": "n", "host_device_id": "host-device-b", "expires_at": "2099-01-01T00:00:00.000Z", "protocol_version": 3})";
        QTest::newRow("protocol 2") << R"({"nonce": "n", "host_device_id": "host-device-a", "expires_at": "2099-01-01T00:00:00.000Z", "protocol_version": 2})";
        QTest::newRow("nonce not text") << R"({"nonce": 7, "host_device_id": "host-device-a", "expires_at": "2099-01-01T00:00:00.000Z", "protocol_version": 3})";
        QTest::newRow("no expiry") << R"({"nonce": "n", "host_device_id": "host-device-a", "protocol_version": 3})";
    }
    void badChallengesTimeTheHandshakeOut()
    {
        QFETCH(QString, challenge);
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        host.answerHello = false;
        host.onMessage = [&](int index, const Json &message) {
            if (message["kind"] == "hello")
                host.send(index, "key_challenge", json::parse(challenge.toStdString()));
        };
        auto &link = peer.make(sessionFor(host.port()));
        auto probe = TaskProbe<void>(link.connect());
        QVERIFY(spinFor([&] { return host.countOf("hello") == 1; }));
        spinFor([] { return false; }, 50ms);
        peer.advance(7999ms);
        QVERIFY(!probe.done());
        peer.advance(1ms);
        QVERIFY(spinFor([&] { return probe.done(); }));
        QCOMPARE(host.countOf("key_proof"), 0);
        QCOMPARE(errorTypeName(probe.error()), std::string("TimeoutError"));
        QCOMPARE(messageOf(probe.error()),
                 std::string("The host did not complete the secure pairing handshake. Ask the host to reopen Add more "
                             "device and scan the refreshed QR."));
        // Not fatal: the link tries again after 2 s.
        QVERIFY(!link.fatalError());
        QCOMPARE(link.state(), PeerConnectionState::disconnected);
        peer.advance(2000ms);
        QVERIFY(spinFor([&] { return host.countOf("hello") == 2; }));
    }

    // Two stations of one venue are never sure to have the same clock. The
    // host's key challenge shows its clock: a few minutes either way still
    // joins; further apart, the join is refused at once, naming the clock,
    // and the link does not try again by itself.
    void clocksThatDiffer_data()
    {
        QTest::addColumn<int>("hostAheadS");
        QTest::addColumn<bool>("joins");
        QTest::newRow("host 20 s ahead") << 20 << true;
        QTest::newRow("host 20 s behind") << -20 << true;
        QTest::newRow("host 4 min ahead") << 240 << true;
        QTest::newRow("host 4 min behind") << -240 << true;
        QTest::newRow("host 6 min ahead") << 360 << false;
        QTest::newRow("host 6 min behind") << -360 << false;
        QTest::newRow("host years behind") << -200000000 << false;
    }
    void clocksThatDiffer()
    {
        QFETCH(int, hostAheadS);
        QFETCH(bool, joins);
        Peer peer;
        FakeClock hostClock{peer.clock.now().addSeconds(hostAheadS)};
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, hostClock);
        auto &link = peer.make(sessionFor(host.port()));
        auto probe = TaskProbe<void>(link.connect());
        QVERIFY(spinFor([&] { return probe.done(); }));
        if (joins) {
            QVERIFY2(!probe.failed(), messageOf(probe.error()).c_str());
            QCOMPARE(link.state(), PeerConnectionState::connected);
            QVERIFY(link.hostClockOffset());
            QVERIFY(std::abs(link.hostClockOffset()->count() - int64_t(hostAheadS) * 1000000) < 1000000);
            return;
        }
        QCOMPARE(errorTypeName(probe.error()), std::string("ClockSkewError"));
        QCOMPARE(messageOf(probe.error()), std::string("This device’s clock is more than 5 minutes off the host’s. "
                                                       "Set the date and time on both, then join again."));
        QCOMPARE(host.countOf("key_proof"), 0);
        QVERIFY(link.fatalError());
        QCOMPARE(link.state(), PeerConnectionState::disconnected);
        peer.advance(30s);
        QCOMPARE(host.countOf("hello"), 1);
    }

    // Pinned to the host's very certificate, a station whose clock lies
    // before that certificate's start is told it is its clock.
    void aCertificateNotYetValidHereNamesTheClock()
    {
        Peer peer;
        const Timestamp now = Clock::system().nowUtc();
        const LanIdentity fresh = makeLanIdentity(now.addSeconds(3600), now.addSeconds(365 * 86400), testRsaKey(0));
        ScriptedSessionHost host(fresh, sessionId, 1, hostDevice, peer.clock);
        auto &link = peer.make(sessionFor(host.port(), fresh.fingerprint()));
        const auto error = failureOf(link.connect());
        QCOMPARE(errorTypeName(error), std::string("ClockSkewError"));
        QVERIFY(link.fatalError());
    }

    void incompleteHostsAreFatal_data()
    {
        QTest::addColumn<int>("missing");
        QTest::newRow("address") << 0;
        QTest::newRow("port") << 1;
        QTest::newRow("token") << 2;
    }
    void incompleteHostsAreFatal()
    {
        QFETCH(int, missing);
        Peer peer;
        auto fields = sessionFor(1).fields();
        if (missing == 0)
            fields.localIp.reset();
        if (missing == 1)
            fields.localPort.reset();
        if (missing == 2)
            fields.joinToken.reset();
        auto &link = peer.make(ScannerSession(fields));
        QCOMPARE(messageOf(failureOf(link.connect())), std::string("Saved host is incomplete."));
        QVERIFY(link.fatalError());
        peer.advance(30s);
        QVERIFY(peer.seen.empty() || peer.seen.back() == PeerConnectionState::disconnected);
        QVERIFY(std::find(peer.seen.begin(), peer.seen.end(), PeerConnectionState::connecting) == peer.seen.end());
    }

    void sessionsThatCannotJoinSecurelyAreRefused_data()
    {
        QTest::addColumn<int>("defect");
        QTest::newRow("protocol 2") << 0;
        QTest::newRow("bad fingerprint") << 1;
        QTest::newRow("no master") << 2;
    }
    void sessionsThatCannotJoinSecurelyAreRefused()
    {
        QFETCH(int, defect);
        Peer peer;
        auto fields = sessionFor(1).fields();
        if (defect == 0)
            fields.pairingProtocolVersion = 2;
        if (defect == 1)
            fields.hostCertificateFingerprint = "ABC";
        if (defect == 2)
            fields.masterDeviceId = "";
        auto &link = peer.make(ScannerSession(fields));
        const auto failure = failureOf(link.connect());
        QCOMPARE(messageOf(failure), std::string("Update and re-pair this session. Pending scans are retained."));
        QVERIFY(link.fatalError());
    }

    void aHostWithAnotherCertificateNeverSeesTheToken()
    {
        Peer peer;
        TlsTestServer impostor(otherIdentity());
        auto &link = peer.make(sessionFor(impostor.port()));
        const auto failure = failureOf(link.connect());
        QCOMPARE(errorTypeName(failure), std::string("TlsHandshakeError"));
        QCOMPARE(errorTypeName(link.fatalError()), std::string("TlsHandshakeError"));
        QVERIFY(impostor.connectionCount() > 0);
        spinFor([] { return false; }, 100ms);
        QCOMPARE(impostor.allReceived(), QByteArray());
        peer.advance(30s);
        QCOMPARE(impostor.connectionCount(), 1);
    }

    void refusedUpgradesAreFatalUnlessTheHostIsBusy()
    {
        Peer peer;
        TlsTestServer server(hostIdentity());
        server.setResponse("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        auto &link = peer.make(sessionFor(server.port()));
        QCOMPARE(errorTypeName(failureOf(link.connect())), std::string("WebSocketUpgradeError"));
        QVERIFY(link.fatalError());
        peer.advance(30s);
        QCOMPARE(server.connectionCount(), 1);
    }

    void busyHostsAreRetriedWithAGrowingPause_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::newRow("503") << QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("429") << QByteArray("HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("408") << QByteArray("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
    }
    void busyHostsAreRetriedWithAGrowingPause()
    {
        QFETCH(QByteArray, response);
        Peer peer;
        TlsTestServer server(hostIdentity());
        server.setResponse(response);
        auto &link = peer.make(sessionFor(server.port()));
        QCOMPARE(errorTypeName(failureOf(link.connect())), std::string("WebSocketUpgradeError"));
        QVERIFY(!link.fatalError());
        int attempts = 1;
        for (const int seconds : {2, 4, 6, 8, 10, 10}) {
            peer.advance(std::chrono::milliseconds(seconds * 1000 - 1));
            QCOMPARE(server.connectionCount(), attempts);
            peer.advance(1ms);
            ++attempts;
            QVERIFY2(spinFor([&] { return server.connectionCount() == attempts; }), qPrintable(QString::number(seconds)));
            // Let the attempt fail before the clock moves on.
            QVERIFY(spinFor([&] { return link.state() == PeerConnectionState::disconnected; }));
            spinFor([] { return false; }, 30ms);
        }
    }

    void aDroppedHostIsRejoinedWithTheSessionSecret()
    {
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        auto &link = peer.make(sessionFor(host.port()));
        await(link.connect());
        for (int round = 1; round <= 2; ++round) {
            host.abortConnection(round - 1);
            QVERIFY(spinFor([&] { return link.state() == PeerConnectionState::disconnected; }));
            // The pause starts at 2 s again after every accepted welcome.
            peer.advance(1999ms);
            QCOMPARE(host.connectionCount(), round);
            peer.advance(1ms);
            QVERIFY(spinFor([&] { return link.state() == PeerConnectionState::connected; }));
            QCOMPARE(host.connectionCount(), round + 1);
            QCOMPARE(host.last().authorization, QByteArray("Bearer session-secret"));
        }
    }

    // A host silent for 8 s is lost, and not retried by the link itself. A
    // station whose loop is held up (busy, or starved of the processor) fires
    // its watchdog late, before it reads what the host sent meanwhile: the
    // loop gets as long again to read it, and a host silent after that is
    // lost all the same.
    void aSilentHostIsReportedLostAndNotRetried_data()
    {
        QTest::addColumn<int>("beforeMs");
        QTest::addColumn<int>("heldUpMs");
        QTest::addColumn<int>("graceMs");
        QTest::newRow("a station that keeps its time") << 7999 << 0 << 1;
        QTest::newRow("a station held up past the watchdog's time by 2 s") << 6000 << 4000 << 2000;
    }

    void aSilentHostIsReportedLostAndNotRetried()
    {
        QFETCH(int, beforeMs);
        QFETCH(int, heldUpMs);
        QFETCH(int, graceMs);
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        auto &link = peer.make(sessionFor(host.port()));
        await(link.connect());
        peer.advance(std::chrono::milliseconds(beforeMs));
        peer.clock.skip(std::chrono::milliseconds(heldUpMs));
        peer.advance(std::chrono::milliseconds(graceMs - 1));
        QCOMPARE(link.state(), PeerConnectionState::connected);
        peer.advance(1ms);
        QCOMPARE(link.state(), PeerConnectionState::masterLost);
        QCOMPARE(peer.breadcrumbs, std::vector<std::string>{"peer.heartbeat_timed_out"});
        peer.advance(30s);
        QCOMPARE(host.connectionCount(), 1);
        QVERIFY(host.connection(0).open);
        // Only a new connect replaces the socket.
        QVERIFY(!link.send(SessionMessageKind::heartbeat, {{"last_log_index", 0}, {"relay_available", false}}));
        await(link.connect());
        QCOMPARE(host.connectionCount(), 2);
        QVERIFY(spinFor([&] { return !host.connection(0).open; }));
        QCOMPARE(host.connection(0).closeCode, std::optional<int>(1000));
    }

    void closeSaysByeAndEndsEverything()
    {
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        auto &link = peer.make(sessionFor(host.port()));
        await(link.connect());
        const auto seenBefore = peer.seen.size();
        await(link.close());
        QVERIFY(spinFor([&] { return !host.connection(0).open; }));
        QCOMPARE(host.countOf("bye"), 1);
        QCOMPARE(host.connection(0).closeCode, std::optional<int>(1000));
        QVERIFY(link.isClosed());
        QCOMPARE(peer.seen.size(), seenBefore + 1);
        QCOMPARE(peer.seen.back(), PeerConnectionState::disconnected);
        QVERIFY(!link.send(SessionMessageKind::bye, Json::object()));
        QVERIFY(!link.send(SessionMessageKind::heartbeat, Json::object()));
        const auto failure = failureOf(link.connect());
        QCOMPARE(messageOf(failure), std::string("Peer link is closed."));
        QCOMPARE(errorTypeName(failure), std::string("StateError"));
        peer.advance(30s);
        QCOMPARE(host.connectionCount(), 1);
    }

    void closeDuringPairingFailsTheAttempt()
    {
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        host.answerHello = false;
        auto &link = peer.make(sessionFor(host.port()));
        auto probe = TaskProbe<void>(link.connect());
        QVERIFY(spinFor([&] { return host.countOf("hello") == 1; }));
        await(link.close());
        QVERIFY(spinFor([&] { return probe.done(); }));
        QCOMPARE(messageOf(probe.error()), std::string("Peer link is closed."));
        QCOMPARE(host.countOf("bye"), 0);
    }

    void retargetsKeepTheBetterHost()
    {
        Peer peer;
        ScriptedSessionHost host(hostIdentity(), sessionId, 2, hostDevice, peer.clock);
        auto session = sessionFor(host.port()).copyWith({.leaderTerm = 2});
        auto &link = peer.make(session);
        await(link.connect());
        peer.store.trustedDevices[sessionId] = {
            {{"device_id", hostDevice}, {"certificate_fingerprint", hostIdentity().fingerprint()}},
            {{"device_id", "host-device-b"}, {"certificate_fingerprint", otherIdentity().fingerprint()}},
            {{"device_id", "host-device-0"}, {"certificate_fingerprint", otherIdentity().fingerprint()}}};

        const auto candidate = [&](std::string master, int64_t term, std::string fingerprint) {
            return session.copyWith({.leaderTerm = term, .masterDeviceId = master, .hostCertificateFingerprint = fingerprint});
        };
        // A lower term, or the same term and a device id that sorts later, changes nothing.
        await(link.retarget(candidate("host-device-0", 1, otherIdentity().fingerprint())));
        await(link.retarget(candidate("host-device-b", 2, otherIdentity().fingerprint())));
        QCOMPARE(link.state(), PeerConnectionState::connected);
        QCOMPARE(link.session().masterDeviceId(), std::optional<std::string>(hostDevice));
        QCOMPARE(host.connectionCount(), 1);
        // An untrusted fingerprint, or another session, is refused outright.
        QVERIFY_THROWS_EXCEPTION(LanIdentityUnavailable,
                                 await(link.retarget(candidate("host-device-b", 3, hostIdentity().fingerprint()))));
        QVERIFY_THROWS_EXCEPTION(LanIdentityUnavailable,
                                 await(link.retarget(candidate("host-device-unknown", 3, otherIdentity().fingerprint()))));
        QCOMPARE(link.state(), PeerConnectionState::connected);
    }

    void retargetMovesToTheNewHostAndBackOnFailure()
    {
        Peer peer;
        ScriptedSessionHost first(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
        ScriptedSessionHost second(otherIdentity(), sessionId, 2, "host-device-b", peer.clock);
        second.sessionSecret = "session-secret";
        auto &link = peer.make(sessionFor(first.port()));
        await(link.connect());
        peer.store.trustedDevices[sessionId] = {
            {{"device_id", "host-device-b"}, {"certificate_fingerprint", otherIdentity().fingerprint()}}};
        const auto target = link.session().copyWith({.leaderTerm = 2,
                                                     .localPort = second.port(),
                                                     .masterDeviceId = std::string("host-device-b"),
                                                     .hostCertificateFingerprint = otherIdentity().fingerprint()});
        await(link.retarget(target));
        QCOMPARE(link.state(), PeerConnectionState::connected);
        QCOMPARE(link.session().masterDeviceId(), std::optional<std::string>("host-device-b"));
        QCOMPARE(second.connectionCount(), 1);
        QCOMPARE(second.connection(0).authorization, QByteArray("Bearer session-secret"));
        QVERIFY(spinFor([&] { return !first.connection(0).open; }));

        // A target that refuses leaves the previous session in place and stored.
        ScriptedSessionHost third(hostIdentity(), sessionId, 3, "host-device-c", peer.clock);
        third.answerHello = false;
        third.onMessage = [&](int index, const Json &message) {
            if (message["kind"] == "hello")
                third.send(index, "reject", {{"reason", "not_master"}});
        };
        peer.store.trustedDevices[sessionId].push_back(
            {{"device_id", "host-device-c"}, {"certificate_fingerprint", hostIdentity().fingerprint()}});
        const auto refused = link.session().copyWith({.leaderTerm = 3,
                                                      .localPort = third.port(),
                                                      .masterDeviceId = std::string("host-device-c"),
                                                      .hostCertificateFingerprint = hostIdentity().fingerprint()});
        QCOMPARE(messageOf(failureOf(link.retarget(refused))), std::string("That device is no longer hosting the session."));
        QCOMPARE(link.session().masterDeviceId(), std::optional<std::string>("host-device-b"));
        QCOMPARE(peer.store.savedSessions.back().masterDeviceId(), std::optional<std::string>("host-device-b"));
        QVERIFY(!link.fatalError());
        // ... and the link finds its way back to it.
        peer.advance(2000ms);
        QVERIFY(spinFor([&] { return link.state() == PeerConnectionState::connected; }));
        QCOMPARE(second.connectionCount(), 2);
    }

    void identitiesMustMatchWhatTheSessionRecorded()
    {
        // A re-join whose trust list names another certificate for this station.
        {
            Peer peer;
            ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
            peer.store.trustedDevices[sessionId] = {
                {{"device_id", peerDevice}, {"certificate_fingerprint", otherIdentity().fingerprint()}}};
            auto &link = peer.make(sessionFor(host.port()).copyWith({.sessionSecret = std::string("session-secret")}));
            QVERIFY_THROWS_EXCEPTION(LanIdentityUnavailable, await(link.connect()));
            QCOMPARE(errorTypeName(link.fatalError()), std::string("LanIdentityUnavailable"));
            QCOMPARE(host.connectionCount(), 0);
        }
        // A first join by token with no identity stored makes one.
        {
            Peer peer(false);
            ScriptedSessionHost host(hostIdentity(), sessionId, 1, hostDevice, peer.clock);
            auto &link = peer.make(sessionFor(host.port()));
            await(link.connect(), 60s);
            QCOMPARE(link.state(), PeerConnectionState::connected);
            QVERIFY(host.connection(0).keyProofValid);
            QVERIFY(host.connection(0).hello["certificate_fingerprint"] != Json(peerIdentity().fingerprint()));
        }
    }
};

QTEST_GUILESS_MAIN(TestPeerLink)
#include "tst_peer_link.moc"

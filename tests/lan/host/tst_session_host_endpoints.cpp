// The session host's start, endpoints, upgrade authorisation, listener
// refresh and stop, against a real host over TLS on loopback.

#include "core/errors.h"
#include "lan/host/master_host.h"
#include "lan/session_protocol.h"
#include "lan/session_transport.h"
#include "support/await.h"
#include "support/descriptor_hog.h"
#include "support/host_bed.h"
#include "support/test_identity.h"

#include <QCoroAbstractSocket>
#include <QScopeGuard>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Parameters are taken by value so that they live in the coroutine frame across each co_await. The
// request goes out byte for byte, and the result is whatever arrived before the peer closed, the
// socket stayed silent for five seconds or a 101 head was complete. It may therefore be empty or
// cut short, and callers have to check it.
QCoro::Task<QByteArray> rawExchange(std::string fingerprint, quint16 port, QByteArray request)
{
    auto client = pinnedHttpClient(fingerprint);
    auto socket = co_await client->connectTo(QStringLiteral("127.0.0.1"), port);
    socket->write(request);
    QByteArray received;
    while (socket->state() == QAbstractSocket::ConnectedState) {
        // The limit applies to each wait, not to the whole exchange, so a long body may take
        // longer than five seconds as long as bytes keep coming. A false result still falls
        // through to readAll, which keeps bytes already buffered.
        const bool ready = co_await qCoro(socket.get()).waitForReadyRead(5000);
        received += socket->readAll();
        // An upgraded connection stays open: its head is the whole answer.
        if (!ready || (received.startsWith("HTTP/1.1 101") && received.contains("\r\n\r\n")))
            break;
    }
    // The peer may close right after its last bytes; the loop condition then fails before they are
    // read, so the buffer is drained once more.
    received += socket->readAll();
    co_return received;
}

// The header value is passed whole, scheme included, so that a row can send a wrong scheme or a
// missing blank. An empty value leaves the header out altogether.
QByteArray upgradeRequest(const QByteArray &authorization)
{
    QByteArray request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!authorization.isEmpty())
        request += "Authorization: " + authorization + "\r\n";
    return request + "\r\n";
}

// A missing token sends no Authorization header, while an empty one sends "Bearer " with nothing
// after it; the two are separate cases for the host. The reply is split by hand, without decoding
// any transfer encoding.
HttpResponse get(HostBed &bed, const QString &path, const std::optional<std::string> &token = std::nullopt)
{
    QByteArray request = "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: x\r\n";
    if (token)
        request += "Authorization: Bearer " + QByteArray::fromStdString(*token) + "\r\n";
    const auto reply = await(rawExchange(bed.identity().fingerprint(), bed.port(), request + "\r\n"));
    const auto split = reply.indexOf("\r\n\r\n");
    HttpResponse response;
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 404 Not Found" yields 404. An empty reply
    // yields 0, which no test expects, so a lost connection shows up as a wrong status.
    response.status = reply.mid(9, 3).toInt();
    response.body = split < 0 ? QByteArray() : reply.mid(split + 4);
    return response;
}

Json bodyOf(const HttpResponse &response)
{
    return json::parse(response.body.toStdString());
}

} // namespace

// Each test builds its own HostBed, so no host, store or clock state passes from one test or data
// row to the next. The slots ending in _data supply the rows for the slot of the same name.
class TestSessionHostEndpoints : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startPublishesTheHostedSession()
    {
        HostBed bed;
        const auto session = bed.start();
        QCOMPARE(session.role(), SessionRole::master);
        QCOMPARE(session.localIp(), std::optional<std::string>("127.0.0.1"));
        QCOMPARE(session.localPort(), std::optional<int64_t>(bed.port()));
        // Without this check the port comparison above would also pass if both sides were zero.
        QVERIFY(bed.port() != 0);
        QCOMPARE(session.masterDeviceId(), std::optional<std::string>(HostBed::hostDeviceId));
        QCOMPARE(session.hostCertificateFingerprint(), std::optional<std::string>(bed.identity().fingerprint()));
        QVERIFY(bed.host().isRunning());

        // The session is read back from the store, which shows that start saved the port it bound
        // and did not merely return it.
        const auto stored = await(bed.store().loadScannerSession(HostBed::sessionUuid));
        QVERIFY(stored);
        QCOMPARE(stored->localPort(), session.localPort());
        QCOMPARE(stored->sessionSecret(), std::optional<std::string>(HostBed::sessionSecret));
        const auto roster = await(bed.store().loadRoster(HostBed::sessionUuid));
        // With no peer connected the roster holds one entry, the host itself in the master role.
        QCOMPARE(roster.size(), size_t(1));
        QCOMPARE(roster[0].deviceId(), HostBed::hostDeviceId);
        QCOMPARE(roster[0].role(), SessionRole::master);
        QCOMPARE(roster[0].scannerUserId(), std::optional<std::string>("operator-1"));
        QCOMPARE(roster[0].certificateFingerprint(), std::optional<std::string>(bed.identity().fingerprint()));
    }

    void startRefusesAnOlderPairing()
    {
        HostBedOptions options;
        options.pairingProtocolVersion = 2;
        HostBed bed(options);
        bed.makeHost();
        // A try block is used because the message text is compared as well as the exception type.
        try {
            await(bed.host().start());
            QFAIL("start succeeded");
        } catch (const FormatError &error) {
            QCOMPARE(QString(error.what()), QString("Update and re-pair this session. Pending scans are retained."));
        }
        // A refused start must leave no port behind.
        QCOMPARE(bed.port(), quint16(0));
    }

    void startRefusesAnotherIdentityThanThePinnedOne()
    {
        HostBed bed;
        // Pins a fingerprint other than the bed's own to the host's device id. It has to be in the
        // store before start, which compares it with the identity in use.
        await(bed.store().saveTrustedDevices(
            HostBed::sessionUuid,
            Json::array({{{"device_id", HostBed::hostDeviceId}, {"certificate_fingerprint", std::string(64, 'a')}}})));
        bed.makeHost();
        QVERIFY_THROWS_EXCEPTION(LanIdentityUnavailable, await(bed.host().start()));
    }

    void healthNeedsNoToken()
    {
        HostBed bed;
        bed.start();
        const auto response = get(bed, "/health");
        QCOMPARE(response.status, 200);
        // Comparing the serialised text makes an extra or missing key fail as well as a wrong
        // value. The device_count of 1 is the host itself, as no peer has connected.
        QCOMPARE(json::dump(bodyOf(response)),
                 json::dump(Json{{"ok", true},
                                 {"session_uuid", HostBed::sessionUuid},
                                 {"event_uuid", HostBed::eventUuid},
                                 {"leader_term", 1},
                                 {"device_count", 1},
                                 {"max_devices", 15},
                                 {"protocol_version", 3},
                                 {"master_device_id", HostBed::hostDeviceId}}));
    }

    void otherPathsAreNotFound_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("unknown") << "/nothing";
        QTest::newRow("root") << "/";
        QTest::newRow("ws without upgrade") << "/ws";
        // Shows that the path is matched whole: a prefix match on /health would answer 200 here.
        QTest::newRow("health prefix") << "/healthz";
    }
    void otherPathsAreNotFound()
    {
        QFETCH(QString, path);
        HostBed bed;
        bed.start();
        // The valid secret is sent so that the 404 can only come from the path and not from a
        // missing token.
        const auto response = get(bed, path, HostBed::sessionSecret);
        QCOMPARE(response.status, 404);
        QCOMPARE(json::dump(bodyOf(response)), std::string("{\"error\":\"not_found\"}"));
    }

    void manifestNeedsAnAcceptedToken_data()
    {
        QTest::addColumn<std::optional<std::string>>("token");
        QTest::newRow("none") << std::optional<std::string>();
        QTest::newRow("empty") << std::optional<std::string>("");
        QTest::newRow("wrong") << std::optional<std::string>("nope");
        // If the host trimmed the blank at the end of the header value, this row would match the
        // secret and get 200 instead of 401.
        QTest::newRow("secret with a blank") << std::optional<std::string>(HostBed::sessionSecret + " ");
    }
    void manifestNeedsAnAcceptedToken()
    {
        QFETCH(std::optional<std::string>, token);
        HostBed bed;
        bed.start();
        const auto response = get(bed, "/manifest", token);
        QCOMPARE(response.status, 401);
        QCOMPARE(json::dump(bodyOf(response)), std::string("{\"error\":\"unauthorized\"}"));
    }

    void manifestForAnAcceptedToken_data()
    {
        QTest::addColumn<std::string>("token");
        QTest::newRow("session secret") << HostBed::sessionSecret;
        QTest::newRow("join token") << HostBed::joinToken;
    }
    void manifestForAnAcceptedToken()
    {
        QFETCH(std::string, token);
        HostBed bed;
        bed.start();
        const auto response = get(bed, "/manifest", token);
        QCOMPARE(response.status, 200);
        const Json body = bodyOf(response);
        QCOMPARE(json::dump(body), json::dump(manifestWire(bed.host().manifest())));
        // A plain GET carries the full manifest, so a delta key has no place in the answer.
        QVERIFY(!body.contains("delta"));
    }

    // A long list is written once, on a worker: until then it is asked for
    // again, and the answer is the whole list, sent as the socket drains.
    void aLongListIsAnsweredOnceWritten_data()
    {
        QTest::addColumn<int>("tickets");
        QTest::addColumn<bool>("busyFirst");
        // The two rows sit on either side of the limit: 9999 tickets are answered by the first
        // request, 10000 get a 503 first. Moving the limit in the host means moving both rows.
        QTest::newRow("short enough to write at once") << 9999 << false;
        QTest::newRow("written on a worker first") << 10000 << true;
    }
    void aLongListIsAnsweredOnceWritten()
    {
        QFETCH(int, tickets);
        QFETCH(bool, busyFirst);
        HostBedOptions options;
        options.manifest = bedTicketList(tickets);
        HostBed bed(options);
        bed.start();
        auto response = get(bed, "/manifest", HostBed::sessionSecret);
        if (busyFirst) {
            QCOMPARE(response.status, 503);
            QCOMPARE(json::dump(bodyOf(response)), std::string("{\"error\":\"busy\"}"));
            // Asked again a moment later, as a client told to come back does.
            QVERIFY(spinFor([&] {
                // The pause also runs the event loop, which lets the host get on with its work
                // between two requests.
                QTest::qWait(100);
                return (response = get(bed, "/manifest", HostBed::sessionSecret)).status != 503;
            }));
        }
        QCOMPARE(response.status, 200);
        // The whole body is compared, so a list cut off while the socket drains would fail here
        // even with status 200.
        QCOMPARE(response.body.toStdString(), json::dump(manifestWire(*options.manifest)));
    }

    void upgradeAuthorisation_data()
    {
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<int>("expiresInSeconds");
        QTest::addColumn<bool>("accepted");
        const QByteArray secret = QByteArray::fromStdString(HostBed::sessionSecret);
        const QByteArray join = QByteArray::fromStdString(HostBed::joinToken);
        QTest::newRow("session secret") << "Bearer " + secret << 600 << true;
        // The expiry belongs to the join token alone; the session secret is still accepted five
        // seconds past it.
        QTest::newRow("secret after the token expired") << "Bearer " + secret << -5 << true;
        QTest::newRow("join token before expiry") << "Bearer " + join << 600 << true;
        QTest::newRow("join token after expiry") << "Bearer " + join << -1 << false;
        QTest::newRow("no header") << QByteArray() << 600 << false;
        QTest::newRow("other scheme") << "Basic " + secret << 600 << false;
        QTest::newRow("no blank after Bearer") << "Bearer" + secret << 600 << false;
        // One character short of the secret, so a comparison that accepts a matching prefix would
        // let it through.
        QTest::newRow("truncated secret") << "Bearer " + secret.chopped(1) << 600 << false;
    }
    void upgradeAuthorisation()
    {
        QFETCH(QByteArray, authorization);
        QFETCH(int, expiresInSeconds);
        QFETCH(bool, accepted);
        HostBed bed;
        // The expiry is counted from the bed's clock, not the system's, and is set before start so
        // that the host begins with it.
        bed.setSession(bed.session().copyWith({.joinTokenExpiresAt = bed.clock().now().addSeconds(expiresInSeconds)}));
        bed.start();
        const auto reply = await(rawExchange(bed.identity().fingerprint(), bed.port(), upgradeRequest(authorization)));
        if (accepted) {
            QVERIFY2(reply.startsWith("HTTP/1.1 101"), reply.constData());
        } else {
            QVERIFY2(reply.startsWith("HTTP/1.1 401 Unauthorized\r\n"), reply.constData());
            // A refused upgrade has an empty body and ends the connection, so the blank line must
            // be the last thing received.
            QVERIFY(reply.endsWith("Content-Length: 0\r\nConnection: close\r\n\r\n"));
        }
    }

    void joinTokenWithoutExpiryStaysValid()
    {
        HostBed bed;
        // Built from scratch instead of copied from the bed's session, so that joinTokenExpiresAt
        // is really unset.
        bed.setSession(ScannerSession({.sessionUuid = HostBed::sessionUuid,
                                       .eventUuid = HostBed::eventUuid,
                                       .joinToken = "forever",
                                       .pairingProtocolVersion = 3}));
        bed.start();
        // Moves the clock one year, 31,536,000 seconds, after the start, so the token is judged at
        // the time of the request.
        bed.clock().setWallTime(bed.clock().now().addSeconds(86400 * 365));
        const auto reply = await(rawExchange(bed.identity().fingerprint(), bed.port(), upgradeRequest("Bearer forever")));
        QVERIFY(reply.startsWith("HTTP/1.1 101"));
    }

    void rotatingTheJoinTokenRetiresTheOldOne()
    {
        HostBed bed;
        bed.start();
        const auto rotated = await(bed.host().rotateJoinToken());
        QVERIFY(rotated.joinToken());
        QCOMPARE(rotated.joinToken()->size(), size_t(12));
        // The allowed set has 64 characters, all of which can stand in a URL unescaped. npos means
        // that no character outside it was found.
        QVERIFY(rotated.joinToken()->find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos);
        // The match is exact, so the bed's clock must not move between the rotation and this line.
        QCOMPARE(rotated.joinTokenExpiresAt(), std::optional<Timestamp>(bed.clock().now().addSeconds(600)));
        QCOMPARE(bed.announcedSessions().back(), rotated);
        QCOMPARE(await(bed.store().loadScannerSession(HostBed::sessionUuid))->joinToken(), rotated.joinToken());

        // The old token is tried on both ways in, the manifest request and the upgrade, since each
        // has to forget it.
        const auto old = get(bed, "/manifest", HostBed::joinToken);
        QCOMPARE(old.status, 401);
        const auto oldUpgrade = await(rawExchange(bed.identity().fingerprint(), bed.port(),
                                                  upgradeRequest("Bearer " + QByteArray::fromStdString(HostBed::joinToken))));
        QVERIFY(oldUpgrade.startsWith("HTTP/1.1 401"));
        const auto fresh = await(rawExchange(bed.identity().fingerprint(), bed.port(),
                                             upgradeRequest("Bearer " + QByteArray::fromStdString(*rotated.joinToken()))));
        QVERIFY(fresh.startsWith("HTTP/1.1 101"));
        // A second rotation must give yet another token, which rules out a fixed replacement
        // value.
        QVERIFY(await(bed.host().rotateJoinToken()).joinToken() != rotated.joinToken());
    }

    void connectionWithoutHandshakeIsClosedAfterFifteenSeconds()
    {
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        bed.advance(14s);
        // Real waiting time, during which the event loop could deliver a close sent too early.
        // Without it the check below might pass before such a close arrived.
        QTest::qWait(50);
        QVERIFY(!peer->isClosed());
        bed.advance(1s);
        QVERIFY(peer->waitForClose());
        // 1008 is the WebSocket close code for a policy violation.
        QCOMPARE(peer->closeCode(), std::optional<int>(1008));
    }

    void listenerFollowsTheLanAddress()
    {
        HostBed bed;
        // A station that had peers and finds no LAN address serves nobody.
        await(bed.store().saveTrustedDevices(
            HostBed::sessionUuid,
            Json::array({{{"device_id", "peer-a"}, {"certificate_fingerprint", std::string(64, 'b')}}})));
        auto session = bed.start();
        QCOMPARE(bed.host().listenerPort(), std::optional<quint16>());
        QCOMPARE(session.localIp(), std::optional<std::string>("127.0.0.1"));

        bed.setLanAddress("127.0.0.1");
        bed.advance(1s);
        QVERIFY(spinFor([&] { return bed.host().listenerPort().has_value(); }));
        // Waited for separately, because the listener can be up before the session is announced.
        QVERIFY(spinFor([&] { return !bed.announcedSessions().empty(); }));
        // The address did not change, but it came back: a listener again, announced.
        QCOMPARE(bed.announcedSessions().back().localPort(), std::optional<int64_t>(*bed.host().listenerPort()));
        QCOMPARE(get(bed, "/health").status, 200);
        const auto firstPort = *bed.host().listenerPort();

        bed.setLanAddress(std::nullopt);
        // Counted before the clock moves, so that the announcement caused by the lost address is
        // sure to raise the number.
        const auto announced = bed.announcedSessions().size();
        bed.advance(1s);
        QVERIFY(spinFor([&] { return bed.announcedSessions().size() > announced; }));
        QCOMPARE(bed.host().listenerPort(), std::optional<quint16>());
        QCOMPARE(bed.announcedSessions().back().localIp(), std::optional<std::string>("127.0.0.1"));

        bed.setLanAddress("127.0.0.1");
        bed.advance(1s);
        QVERIFY(spinFor([&] { return bed.host().listenerPort().has_value(); }));
        // A listener that comes back is a new one on another port, so a client has to learn the
        // port again from the announced or stored session.
        QVERIFY(*bed.host().listenerPort() != firstPort);
        QCOMPARE(await(bed.store().loadScannerSession(HostBed::sessionUuid))->localPort(),
                 std::optional<int64_t>(*bed.host().listenerPort()));
    }

    void aFailingProbeDropsTheListener()
    {
        HostBed bed;
        bed.setLanAddress("127.0.0.1");
        bed.start();
        QVERIFY(bed.host().listenerPort());
        bed.setProbeFails(true);
        bed.advance(1s);
        QVERIFY(spinFor([&] { return !bed.host().listenerPort().has_value(); }));
        QVERIFY(spinFor([&] { return !bed.announcedSessions().empty(); }));
        QCOMPARE(bed.announcedSessions().back().localIp(), std::optional<std::string>("127.0.0.1"));
        bed.setProbeFails(false);
        bed.advance(1s);
        QVERIFY(spinFor([&] { return bed.host().listenerPort().has_value(); }));
    }

    void refreshSessionKeepsAHealthyListener()
    {
        HostBed bed;
        bed.setLanAddress("127.0.0.1");
        const auto started = bed.start();
        const auto refreshed = await(bed.host().refreshSession());
        QCOMPARE(refreshed.localPort(), started.localPort());
        // Neither the start nor a refresh that changes nothing announces a session.
        QVERIFY(bed.announcedSessions().empty());
    }

    void aListenerThatStoppedAnsweringIsReplaced()
    {
        HostBed bed;
        bed.setLanAddress("127.0.0.1");
        const auto started = bed.start();
        // Closes the server behind the host's back. The host is not told, so refreshSession has to
        // find out for itself that the listener no longer answers.
        bed.lastServer()->close();
        const auto refreshed = await(bed.host().refreshSession());
        QVERIFY(refreshed.localPort() != started.localPort());
        QCOMPARE(refreshed.localPort(), std::optional<int64_t>(bed.port()));
        QCOMPARE(bed.announcedSessions().back(), refreshed);
        QCOMPARE(get(bed, "/health").status, 200);
    }

    // With the process out of descriptors the listener cannot accept: that is
    // reported, and the port the pairing code names keeps serving once
    // descriptors are free again.
    void runningOutOfDescriptorsIsReportedAndKeepsThePort()
    {
        // Skips where the hog cannot run, since the test proves nothing without real exhaustion.
        if (const QString why = DescriptorHog::whyNot(); !why.isEmpty())
            QSKIP(qPrintable(why));
        HostBed bed;
        bed.setLanAddress("127.0.0.1");
        const auto started = bed.start();
        const size_t announced = bed.announcedSessions().size();
        // Opened before the hog takes the remaining descriptors, as socket() would fail
        // afterwards. A bare TCP socket is enough, because the failure comes at accept, before any
        // TLS.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(client >= 0);
        // The check macros return from the function on failure, so the guard closes the descriptor
        // on those paths too.
        const auto closeClient = qScopeGuard([&] { ::close(client); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(bed.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto reported = [&] {
            return std::count_if(bed.reports().begin(), bed.reports().end(),
                                 [](const auto &report) { return report.first == "session-host-listener"; });
        };
        {
            // The inner block limits the hog's life: its descriptors are free again at the closing
            // brace, and the requests below depend on that.
            DescriptorHog hog;
            QVERIFY(hog.exhausted());
            // Connecting succeeds although the host cannot accept, because the kernel completes
            // the TCP handshake and queues the connection in the listen backlog.
            QCOMPARE(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            QVERIFY(spinFor([&] { return reported() > 0; }));
        }
        // Ticks and refreshes go on as ever; none moves the listener.
        bed.advance(3s);
        QCOMPARE(bed.host().listenerPort(), std::optional<quint16>(quint16(started.localPort().value_or(0))));
        QCOMPARE(bed.port(), quint16(started.localPort().value_or(0)));
        QCOMPARE(get(bed, "/health").status, 200);
        QCOMPARE(bed.announcedSessions().size(), announced);
        // Exactly one report, even after three more seconds of ticks: a lasting shortage must not
        // flood the reports.
        QCOMPARE(reported(), 1);
    }

    void stopClosesPeersAndTheListener()
    {
        HostBed bed;
        bed.start();
        auto peer = bed.connectPeer();
        // Kept before stop, so that the last request aims at the port that was really served.
        const auto port = bed.port();
        bed.stop();
        QVERIFY(!bed.host().isRunning());
        QVERIFY(peer->waitForClose());
        // 1001 is the WebSocket close code for an endpoint that is going away, which tells the
        // peer of an orderly end.
        QCOMPARE(peer->closeCode(), std::optional<int>(1001));
        // With nothing listening the connect itself fails, and the error travels out of the
        // coroutine through await.
        QVERIFY_THROWS_EXCEPTION(Error, await(rawExchange(bed.identity().fingerprint(), port, "GET /health HTTP/1.1\r\n\r\n")));
    }
};

// Runs the slots under a QCoreApplication, which gives the sockets an event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestSessionHostEndpoints)
#include "tst_session_host_endpoints.moc"

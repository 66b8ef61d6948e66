/*
 * Runs the client from pinnedHttpClient against servers on the loopback interface and checks which
 * certificates it accepts, how failures are typed and which bytes reach the server.
 * makeCertificates builds four identities once per test object; servedTable pairs each with its
 * expected outcome, and the HTTP and WebSocket tests both run through that table, so the two paths
 * are held to one rule. Tests bring coroutines to their end with await or failureOf, and use
 * spinFor where the event loop must keep turning until something happens on the other side.
 */
#include "core/errors.h"
#include "lan/lan_identity.h"
#include "lan/session_transport.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/test_identity.h"
#include "support/tls_test_server.h"

#include <QTcpServer>
#include <QTest>
#include <QWebSocketServer>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t day = 86400;

// Picks both sides of a test: served() turns it into the certificate the server presents, pinFor()
// into the fingerprint the client holds.
enum class Served { pinned, other, expired, notYetValid };

// makeCertificates fills this by position, so the order of the fields must match the order of its
// initialisers.
struct Certificates {
    LanIdentity pinned;
    LanIdentity other;
    LanIdentity expired;
    LanIdentity notYetValid;

    const LanIdentity &served(Served which) const
    {
        switch (which) {
        case Served::pinned: return pinned;
        case Served::other: return other;
        case Served::expired: return expired;
        case Served::notYetValid: return notYetValid;
        }
        // Reached only by a value outside the enumerators. The switch has no default, so compilers
        // can warn when a new enumerator is left out.
        return pinned;
    }
    // The pin names the served certificate except for "other", which is a
    // different, valid certificate.
    std::string pinFor(Served which) const
    {
        // For expired and notYetValid the pin matches the served certificate, which leaves the
        // dates as the one reason to refuse. For other the pin differs while the dates are good.
        return which == Served::other ? pinned.fingerprint() : served(which).fingerprint();
    }
};

Certificates makeCertificates()
{
    // Read once, so all four validity periods are measured from the same instant.
    const Timestamp now = Clock::system().nowUtc();
    // The first two start 300 s in the past and are valid at once; they differ by key. The third
    // ended 60 s ago. The fourth starts 600 s from now, so its rows must run within ten minutes of
    // the test object being built.
    return {makeLanIdentity(now.addSeconds(-300), now.addSeconds(365 * day)),
            makeLanIdentity(now.addSeconds(-300), now.addSeconds(365 * day), testRsaKey(1)),
            makeLanIdentity(now.addSeconds(-30 * day), now.addSeconds(-60)),
            makeLanIdentity(now.addSeconds(600), now.addSeconds(365 * day))};
}

// Runs the task to its end, drops its result and hands back what it threw, so a test can check the
// type of an error without a catch block of its own.
template<typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    // An empty exception_ptr converts to false, so callers can write !failure for success.
    return {};
}

} // namespace

// Makes Served known to Qt's meta-type system, through which QTest stores table cells and QFETCH
// reads them. The macro specialises a template at global scope, hence its place after the
// namespace.
Q_DECLARE_METATYPE(Served)

class TestSessionTransport : public QObject {
    Q_OBJECT

    Certificates _certificates = makeCertificates();

    // Shared by two _data slots. It sits outside the slots section because QTest would otherwise
    // run it as a test.
    void servedTable()
    {
        QTest::addColumn<Served>("served");
        QTest::addColumn<bool>("accepted");
        // How a refusal fails: the very certificate pinned, outside its
        // dates by this station's clock, names the clock.
        QTest::addColumn<QString>("refusal");
        // The refusal stays empty here because an accepted row returns before that column is
        // fetched.
        QTest::newRow("pinned certificate") << Served::pinned << true << QString();
        QTest::newRow("another certificate") << Served::other << false << "TlsHandshakeError";
        QTest::newRow("expired pinned certificate") << Served::expired << false << "ClockSkewError";
        QTest::newRow("pinned certificate not yet valid") << Served::notYetValid << false << "ClockSkewError";
    }

private Q_SLOTS:
    // Each row breaks the form of 64 lower-case hex digits in one way: too short, wrong case,
    // empty, or one digit too long.
    void clientsAreOnlyMadeForFingerprints_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::newRow("three letters") << "abc";
        QTest::newRow("upper-case hex") << QString(64, 'A');
        QTest::newRow("empty") << "";
        QTest::newRow("65 digits") << QString(65, 'a');
    }
    void clientsAreOnlyMadeForFingerprints()
    {
        QFETCH(QString, pin);
        try {
            // The throw has to come from making the client, with no connection attempted. An
            // exception of another type passes the catch below and fails the test.
            pinnedHttpClient(pin.toStdString());
            QFAIL("a client was made for a malformed pin");
        } catch (const LanIdentityUnavailable &error) {
            QCOMPARE(error.message(), std::string(lanIdentityUnavailableText));
        }
    }

    void clientTrustsNoAuthority()
    {
        const auto client = pinnedHttpClient(_certificates.pinned.fingerprint());
        const auto configuration = client->tlsConfiguration();
        QCOMPARE(configuration.protocol(), QSsl::TlsV1_2OrLater);
        // With no authorities configured, a certificate cannot be accepted because of who issued
        // it; the fingerprint has to decide.
        QVERIFY(configuration.caCertificates().isEmpty());
        // The default that the "default" row of theConnectionTimeOutCoversTheHandshake measures
        // against.
        QCOMPARE(client->connectionTimeout(), 5000ms);
    }

    void requestsGoOnlyToThePinnedCertificate_data() { servedTable(); }
    void requestsGoOnlyToThePinnedCertificate()
    {
        QFETCH(Served, served);
        QFETCH(bool, accepted);
        TlsTestServer server(_certificates.served(served));
        const auto client = pinnedHttpClient(_certificates.pinFor(served));

        auto failure = failureOf(client->get("127.0.0.1", server.port(), "/health"));
        // Proves that the client reached the server, so a refusal below is a verdict on the
        // certificate and not a failure to connect. The spin lets the server process its side
        // first.
        QVERIFY(spinFor([&] { return server.connectionCount() > 0; }));
        if (accepted) {
            QVERIFY(!failure);
            // Host name and port play no part.
            const auto response = await(client->get("localhost", server.port(), "/health"));
            QCOMPARE(response.status, 200);
            QCOMPARE(response.body, QByteArray("{\"ok\":true}"));
            // value(0) gives an empty array when nothing was received, so a missing request fails
            // the check instead of reading out of range.
            QVERIFY(server.received().value(0).startsWith("GET /health HTTP/1.1\r\n"));
            return;
        }
        QFETCH(QString, refusal);
        QVERIFY(failure);
        QCOMPARE(QString::fromStdString(errorTypeName(failure)), refusal);
        // Nothing of the request left the client.
        spinFor([] { return false; }, 100ms);
        // The condition of the spin above never holds, so it lasts its full 100 ms and gives late
        // bytes time to arrive. Checking at once could pass before they were seen.
        QCOMPARE(server.allReceived(), QByteArray());
    }

    void webSocketsGoOnlyToThePinnedCertificate_data() { servedTable(); }
    void webSocketsGoOnlyToThePinnedCertificate()
    {
        QFETCH(Served, served);
        QFETCH(bool, accepted);
        const auto &identity = _certificates.served(served);
        const auto client = pinnedHttpClient(_certificates.pinFor(served));

        // Refused rows use TlsTestServer because it records the raw bytes received; accepted rows
        // need QWebSocketServer, which completes the upgrade.
        if (!accepted) {
            TlsTestServer server(identity);
            QNetworkRequest request(QUrl(QString("wss://127.0.0.1:%1/ws").arg(server.port())));
            request.setRawHeader("authorization", "Bearer secret-token");
            const auto failure = failureOf(client->openWebSocket(request));
            QFETCH(QString, refusal);
            QVERIFY(failure);
            QCOMPARE(QString::fromStdString(errorTypeName(failure)), refusal);
            QVERIFY(server.connectionCount() > 0);
            spinFor([] { return false; }, 100ms);
            // No upgrade request, no bearer token.
            QCOMPARE(server.allReceived(), QByteArray());
            return;
        }

        QWebSocketServer server("test host", QWebSocketServer::SecureMode);
        // The certificate is set before listening, so that it is in place for the first handshake.
        server.setSslConfiguration(identity.serverContext());
        // Port 0 lets the system choose a free port, which serverPort() reports afterwards.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QByteArray authorization;
        QString echoed;
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            QWebSocket *peer = server.nextPendingConnection();
            // Taken from the upgrade request as the server saw it, which shows that the client
            // passes the caller's header on.
            authorization = peer->request().rawHeader("authorization");
            connect(peer, &QWebSocket::textMessageReceived, peer, [peer](const QString &text) {
                peer->sendTextMessage("echo " + text);
            });
        });
        QNetworkRequest request(QUrl(QString("wss://127.0.0.1:%1/ws").arg(server.serverPort())));
        request.setRawHeader("authorization", "Bearer secret-token");
        auto socket = await(client->openWebSocket(request));
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        // Connected before "hello" is sent, so the reply cannot arrive unheard.
        connect(socket.get(), &QWebSocket::textMessageReceived, this, [&](const QString &text) { echoed = text; });
        socket->sendTextMessage("hello");
        QVERIFY(spinFor([&] { return !echoed.isEmpty(); }));
        QCOMPARE(echoed, QString("echo hello"));
        QCOMPARE(authorization, QByteArray("Bearer secret-token"));
    }

    // Status 0 in a row stands for no status at all.
    void refusedUpgradesCarryTheirStatus_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<int>("status");
        QTest::newRow("401") << QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n") << 401;
        QTest::newRow("503") << QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n") << 503;
        QTest::newRow("not http") << QByteArray("garbage\r\n\r\n") << 0;
    }
    void refusedUpgradesCarryTheirStatus()
    {
        QFETCH(QByteArray, response);
        QFETCH(int, status);
        TlsTestServer server(_certificates.pinned);
        // Set before the client connects, so the canned answer is ready when the upgrade request
        // arrives.
        server.setResponse(response);
        const auto client = pinnedHttpClient(_certificates.pinned.fingerprint());
        QNetworkRequest request(QUrl(QString("wss://127.0.0.1:%1/ws").arg(server.port())));
        try {
            await(client->openWebSocket(request));
            QFAIL("the upgrade was refused");
        } catch (const WebSocketUpgradeError &error) {
            // A row with 401 expects an optional holding 401; the "not http" row has 0 and expects
            // nullopt, because its answer has no status line to read.
            QCOMPARE(error.status(), status ? std::optional<int>(status) : std::nullopt);
        }
    }

    void webSocketsNeedTls()
    {
        const auto client = pinnedHttpClient(_certificates.pinned.fingerprint());
        // ArgumentError, not SocketError: the ws scheme itself is refused, whatever may or may not
        // listen on port 1.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, await(client->openWebSocket(QNetworkRequest(QUrl("ws://127.0.0.1:1/ws")))));
    }

    void theConnectionTimeOutCoversTheHandshake_data()
    {
        QTest::addColumn<int>("timeoutMs");
        // 0 leaves the client's own timeout untouched; see the test on timeoutMs below.
        QTest::newRow("default") << 0;
        QTest::newRow("shortened") << 2000;
    }
    void theConnectionTimeOutCoversTheHandshake()
    {
        QFETCH(int, timeoutMs);
        // Accepts the connection and never answers the handshake.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        // Handed to the client, so the test moves its timeout forward by hand instead of waiting
        // seconds of real time.
        FakeClock clock;
        const auto client = pinnedHttpClient(_certificates.pinned.fingerprint(), clock);
        if (timeoutMs > 0)
            client->setConnectionTimeout(std::chrono::milliseconds(timeoutMs));
        const auto limit = client->connectionTimeout();

        bool done = false;
        std::exception_ptr failure;
        // Named: a temporary closure would be gone when the body resumes.
        const auto connecting = [&]() -> QCoro::Task<void> {
            try {
                co_await client->connectTo("127.0.0.1", silent.serverPort());
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        };
        // A QCoro task starts at once and runs to its first suspension, so the connection attempt
        // is underway when this returns.
        auto task = connecting();
        // Once the TCP connection is there, what remains is the TLS handshake, so the time
        // advanced below is spent on it.
        QVERIFY(spinFor([&] { return silent.hasPendingConnections(); }));
        // Stops one millisecond short: 4999 ms of the default 5000, or 1999 of 2000. The task must
        // still be pending then, and the last millisecond below must end it.
        clock.advance(limit - 1ms);
        spinFor([&] { return done; }, 100ms);
        QVERIFY(!done);
        clock.advance(1ms);
        QVERIFY(spinFor([&] { return done; }));
        QCOMPARE(errorTypeName(failure), std::string("TimeoutError"));
    }

    void closeAbortsWhatIsUnderway()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const auto client = pinnedHttpClient(_certificates.pinned.fingerprint());
        bool done = false;
        std::exception_ptr failure;
        // Named for the same reason as in the timeout test: the coroutine reaches its captures
        // through the closure, which has to outlive it.
        const auto getting = [&]() -> QCoro::Task<void> {
            try {
                co_await client->get("127.0.0.1", silent.serverPort(), "/health");
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        };
        auto task = getting();
        // Waits until the connection exists, so that close() meets a request in progress.
        QVERIFY(spinFor([&] { return silent.hasPendingConnections(); }));
        client->close();
        // 2 s is well below the 5000 ms connection timeout, so an end within it comes from
        // close(). The type checked below also rules out a TimeoutError.
        QVERIFY(spinFor([&] { return done; }, 2s));
        QVERIFY(failure);
        QCOMPARE(errorTypeName(failure), std::string("SocketError"));
    }

    void refusedConnectionsAreSocketErrors()
    {
        // Borrows a port number from the system and gives it back, so that nothing listens there
        // when the client connects.
        QTcpServer placeholder;
        QVERIFY(placeholder.listen(QHostAddress::LocalHost, 0));
        const quint16 port = placeholder.serverPort();
        placeholder.close();
        const auto client = pinnedHttpClient(_certificates.pinned.fingerprint());
        const auto failure = failureOf(client->connectTo("127.0.0.1", port));
        QCOMPARE(errorTypeName(failure), std::string("SocketError"));
    }

    void responsesAreReadAsHttp_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");
        QTest::newRow("length") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope") << 404
                                << QByteArray("nope") << "";
        // Chunks of 3 and 2 bytes join to "abcde"; the chunk of size 0 ends the body.
        QTest::newRow("chunked")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n") << 200
            << QByteArray("abcde") << "";
        // With neither a length nor chunks, the end of the connection marks the end of the body.
        QTest::newRow("until close") << QByteArray("HTTP/1.1 200 OK\r\n\r\nuntil the end") << 200
                                     << QByteArray("until the end") << "";
        // 9000 bytes exceed the limit of 8192 that the test passes to get().
        QTest::newRow("too large") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n") +
                                          QByteArray(9000, 'x')
                                   << 0 << QByteArray() << "FormatError";
        QTest::newRow("not http") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << 0 << QByteArray() << "FormatError";
        // Announces 10 bytes but delivers 3. The early end must surface as an error and not as a
        // short body.
        QTest::newRow("cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") << 0
                                   << QByteArray() << "SocketError";
    }
    void responsesAreReadAsHttp()
    {
        QFETCH(QByteArray, response);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        TlsTestServer server(_certificates.pinned);
        server.setResponse(response);
        const auto client = pinnedHttpClient(_certificates.pinned.fingerprint());
        // An empty failure marks a row that should succeed; its status and body are then compared.
        if (!failure.isEmpty()) {
            QCOMPARE(QString::fromStdString(errorTypeName(failureOf(client->get("127.0.0.1", server.port(), "/health", 8192)))),
                     failure);
            return;
        }
        const auto answer = await(client->get("127.0.0.1", server.port(), "/health", 8192));
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.body, body);
    }

    void requestPathsCannotCarryHeaders()
    {
        TlsTestServer server(_certificates.pinned);
        const auto client = pinnedHttpClient(_certificates.pinned.fingerprint());
        // The first path would end the request line and add a header, the second lacks the leading
        // slash, and the space in the third would split the request line.
        for (const QString path : {"/health HTTP/1.1\r\nX-Evil: 1\r\n", "health", "/a b"})
            QVERIFY_THROWS_EXCEPTION(ArgumentError, await(client->get("127.0.0.1", server.port(), path)));
        // The paths are refused before connecting, so the server sees no connection at all.
        QCOMPARE(server.connectionCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSessionTransport)
#include "tst_session_transport.moc"

// The host's TLS port on its own: head parsing, answers, the upgrade hand-over
// and what happens to connections that never send a proper head.

#include "core/errors.h"
#include "lan/host/master_host_server.h"
#include "lan/host/master_host_socket.h"
#include "lan/session_transport.h"
#include "support/await.h"
#include "support/descriptor_hog.h"
#include "support/fake_clock.h"
#include "support/test_identity.h"

#include <QCoroAbstractSocket>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <array>
#include <functional>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Both ends use this one identity: the server presents its certificate and the clients pin its
// fingerprint. It is therefore built once and kept, since a second one would no longer match what
// a client had pinned.
LanIdentity hostIdentity()
{
    // Evaluated on each call, but only the first call's value goes into the static below. The span
    // runs from 300 seconds before that moment to 30 days (2,592,000 seconds) after it, so a
    // certificate used at once is already inside it.
    const Timestamp now = Clock::system().nowUtc();
    static const LanIdentity identity = makeLanIdentity(now.addSeconds(-300), now.addSeconds(86400 * 30));
    return identity;
}

// Writes raw bytes on a pinned TLS connection and collects everything until the server closes.
QCoro::Task<QByteArray> exchange(std::string fingerprint, quint16 port, QByteArray request)
{
    // The parameters are taken by value, so the coroutine frame owns them and they stay valid
    // across each co_await, whatever temporaries the caller passed.
    auto client = pinnedHttpClient(fingerprint);
    auto socket = co_await client->connectTo(QStringLiteral("127.0.0.1"), port);
    socket->write(request);
    QByteArray received;
    while (socket->state() == QAbstractSocket::ConnectedState) {
        // False means five seconds without new data, or a connection that ended during the wait. A
        // server that keeps the connection open thus ends the exchange after a silence, with
        // whatever had arrived by then.
        const bool ready = co_await qCoro(socket.get()).waitForReadyRead(5000);
        received += socket->readAll();
        if (!ready)
            break;
    }
    // Picks up bytes that were still buffered when the loop ended because the state had already
    // changed.
    received += socket->readAll();
    co_return received;
}

// What the handlers installed by serve() saw. They hold a reference to it, so a test declares it
// before the server and it is destroyed after it.
struct Served {
    // Every call of the request handler, including upgrades it refuses and requests it throws on.
    QList<HostRequest> requests;
    // Owns the upgraded sockets. Entry i belongs to entry i of upgrades until a test clears this
    // list.
    std::vector<std::unique_ptr<HostWebSocket>> sockets;
    QList<HostRequest> upgrades;
};

// Plain TCP connections from `source` that have connected and wait; each
// has sent `bytes` (the start of a TLS ClientHello, say).
std::vector<std::unique_ptr<QTcpSocket>> heldConnections(int count, quint16 port, const QString &source,
                                                         QByteArray bytes)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        // Binding to another loopback address makes the server see a different peer address, which
        // is what its limits per address go by.
        socket->bind(QHostAddress(source));
        socket->connectToHost(QHostAddress::LocalHost, port);
        sockets.push_back(std::move(socket));
    }
    spinFor([&] {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto &socket) { return socket->state() == QAbstractSocket::ConnectedState; });
    });
    // On a buffered socket this only queues the bytes; they leave when the event loop next runs,
    // so a caller has to spin it before relying on them.
    for (auto &socket : sockets)
        socket->write(bytes);
    // The connections last only as long as the returned vector: destroying a socket closes it.
    return sockets;
}

// Finished requests: `count` TLS GETs of `path`, `parallel` at a time, each
// from the next of `sources`; every one read to its end. Gives how many were
// answered with 200.
int finishedRequests(quint16 port, const QStringList &sources, int count, int parallel, const QByteArray &path)
{
    int started = 0;
    int running = 0;
    int answered = 0;
    // Declared apart from its assignment because the disconnected handler inside it refers to it
    // again.
    std::function<void()> next;
    // Declared after what its sockets' handlers use, so they go first; a
    // next step still queued goes with it.
    QObject owner;
    // Tops the running requests up to `parallel`. With count 1000 and parallel 12 the first call
    // opens 12 sockets, and each later call, queued by a finished one, opens the next until 1000
    // have started.
    next = [&] {
        while (running < parallel && started < count) {
            auto *socket = new QSslSocket(&owner);
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            // Goes round the list: with 12 sources the 13th socket (started is 12) takes
            // sources[0] again. The list must not be empty, as its size is the divisor.
            socket->bind(QHostAddress(sources[started % sources.size()]));
            ++started;
            ++running;
            // Shared by the two handlers below, which run after this loop body has ended; it is
            // freed together with their connections.
            auto reply = std::make_shared<QByteArray>();
            QObject::connect(socket, &QSslSocket::encrypted, socket,
                             [socket, path] { socket->write("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"); });
            QObject::connect(socket, &QSslSocket::readyRead, socket, [socket, reply] { *reply += socket->readAll(); });
            QObject::connect(socket, &QSslSocket::disconnected, socket, [socket, reply, &running, &answered, &next, &owner] {
                *reply += socket->readAll();
                // The trailing blank in the prefix makes the status exactly 200. An empty reply,
                // from a dropped connection, counts as finished but not as answered.
                answered += reply->startsWith("HTTP/1.1 200 ") ? 1 : 0;
                --running;
                socket->deleteLater();
                // Starts the next request from the event loop rather than from inside this
                // socket's signal. With owner as context, a step still waiting is cancelled when
                // owner is destroyed.
                QTimer::singleShot(0, &owner, next);
            });
            socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        }
    };
    next();
    // Finished means that every socket was started and has disconnected, whatever it received. The
    // time limit ends the wait otherwise, and the count so far is returned.
    spinFor([&] { return started == count && running == 0; }, std::chrono::seconds(60));
    // Sockets still open after a timeout would emit disconnected while owner destroys them, and
    // their handler would then queue work on an object that is going away.
    for (QSslSocket *socket : owner.findChildren<QSslSocket *>())
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
    return answered;
}

QStringList loopbackSources(int count, int first = 2)
{
    QStringList sources;
    for (int i = 0; i < count; ++i)
        sources << QString("127.0.%1.%2").arg((first + i) / 250).arg((first + i) % 250 + 1);
    return sources;
}

// Connections that never finish their TLS handshake: `perAddress` from each
// of `sources`, each sending the start of a ClientHello and no more. One the
// server closes is opened again shortly after, as a flood would.
class SlowHandshakes {
public:
    SlowHandshakes(quint16 port, const QStringList &sources, int perAddress) : _port(port)
    {
        for (const QString &source : sources)
            for (int i = 0; i < perAddress; ++i)
                open(source);
    }
    // The stateChanged handlers must go before _owner deletes the sockets: closing them would
    // otherwise run the handlers and ask for replacements on an object being destroyed. Reopenings
    // already queued have _owner as context and end with it.
    ~SlowHandshakes()
    {
        for (auto *socket : _owner.findChildren<QTcpSocket *>())
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
    }

private:
    // Opens one connection and arranges its own replacement, so the number of attempts per address
    // stays constant for as long as this object lives.
    void open(const QString &source)
    {
        auto *socket = new QTcpSocket(&_owner);
        socket->bind(QHostAddress(source));
        // The length is given because the bytes contain zeros; without it the array would end at
        // the first one, after four bytes.
        QObject::connect(socket, &QTcpSocket::connected, socket,
                         [socket] { socket->write(QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)); });
        // Closed by the server, or refused before it connected.
        QObject::connect(socket, &QTcpSocket::stateChanged, socket, [this, socket, source](auto state) {
            // The signal also reports the steps towards a connection; only the way back to
            // unconnected calls for a replacement.
            if (state != QAbstractSocket::UnconnectedState)
                return;
            // Disconnected first, so that one lost connection cannot be replaced twice.
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->deleteLater();
            // The short delay leaves the socket's signal handler and keeps a refused address from
            // reconnecting in a tight loop. The address is copied into the lambda, as the socket
            // and its captures are gone by then.
            QTimer::singleShot(10, &_owner, [this, source] { open(source); });
        });
        socket->connectToHost(QHostAddress::LocalHost, _port);
    }

    quint16 _port;
    // Parent of the sockets and context of the reopening timers, so destroying it ends both.
    QObject _owner;
};

// How far a client gets before it drops its connection.
enum class DropAt { tcp, clientHello, tls, partialHead, head, upgraded, partialFrame };

// A client that gets to `stage` and then aborts; `done` is set once it has.
QTcpSocket *dropAt(DropAt stage, quint16 port, bool &done, QObject *parent)
{
    // A complete upgrade that the handler in serve() accepts: version, key and the token "good"
    // are all there, so the later stages can get as far as a 101 answer.
    const QByteArray upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Authorization: Bearer good\r\n\r\n";
    // `done` is captured by reference and must outlive the socket. The handlers are cut before
    // abort(), because abort() emits disconnected, whose handler would call this lambda a second
    // time.
    const auto drop = [&done](QTcpSocket *socket) {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        socket->deleteLater();
        done = true;
    };
    // These two stages end before TLS begins, so a plain socket is enough and no handshake starts
    // by itself.
    if (stage == DropAt::tcp || stage == DropAt::clientHello) {
        auto *socket = new QTcpSocket(parent);
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket, stage, drop] {
            if (stage == DropAt::clientHello)
                socket->write(QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
            drop(socket);
        });
        socket->connectToHost(QHostAddress::LocalHost, port);
        return socket;
    }
    auto *socket = new QSslSocket(parent);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    QObject::connect(socket, &QSslSocket::encrypted, socket, [socket, stage, upgrade, drop] {
        if (stage == DropAt::tls)
            return drop(socket);
        // The first 30 bytes are the request line (18 with its line end), the Host line (9) and
        // "Con", so the blank line that completes a head is missing.
        socket->write(stage == DropAt::partialHead ? upgrade.left(30) : upgrade);
        // The stages upgraded and partialFrame leave the socket open here and go on in the
        // readyRead handler.
        if (stage == DropAt::partialHead || stage == DropAt::head)
            drop(socket);
    });
    QObject::connect(socket, &QSslSocket::readyRead, socket, [socket, stage, drop] {
        // Peeking leaves the bytes in place, so if the status line has come only in part, the next
        // readyRead looks at it again from its start. Without a 101 nothing is dropped here and
        // the disconnected handler finishes the client.
        if (!socket->peek(64).contains(" 101 "))
            return;
        // A masked text frame that announces 300 bytes and brings three.
        if (stage == DropAt::partialFrame)
            socket->write(QByteArray("\x81\xfe\x01\x2c\x01\x02\x03\x04" "abc", 11));
        drop(socket);
    });
    // A server that closes first also sets `done`, so the caller's wait does not hang on a stage
    // that was never reached.
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, [socket, drop] { drop(socket); });
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return socket;
}

// Whether the peer of a connected socket has closed it in order (end of stream).
bool endedInOrder(int descriptor)
{
    char byte = 0;
    // Zero is the end of the stream. An open connection with nothing to read and a reset one both
    // give -1, so neither counts. MSG_DONTWAIT keeps the call from blocking, which lets spinFor
    // poll it; a byte that is there would be consumed.
    return ::recv(descriptor, &byte, 1, MSG_DONTWAIT) == 0;
}

} // namespace

// Lets DropAt travel through the test data table to QFETCH. It has to stand at global scope,
// before the first use as a column type.
Q_DECLARE_METATYPE(DropAt)

class TestSessionHostServer : public QObject {
    Q_OBJECT

    std::unique_ptr<HostServer> serve(Served &served, Clock &clock = Clock::system())
    {
        // No port is given here; tests ask the returned server for port().
        auto server = HostServer::bind(hostIdentity().serverContext(), clock, QHostAddress::LocalHost);
        server->setHandlers(
            [&served](const HostRequest &request) {
                // Recorded before any branch, so a refused upgrade and a throwing request show up
                // too.
                served.requests.append(request);
                // Both conditions are needed: a plain GET of /ws falls through to the JSON answer.
                // A missing token compares unequal to "good" just like a wrong one and gives 401.
                if (request.path == "/ws" && request.webSocketUpgrade)
                    return request.bearerToken() == std::optional<std::string>("good") ? HostResponse::upgrade()
                                                                                        : HostResponse::bare(401);
                if (request.path == "/boom")
                    throw StateError("handler failed");
                // answersWithJsonAndCloses compares the body byte for byte, so the order of these
                // two keys matters.
                return HostResponse::json(200, Json{{"path", request.path}, {"method", request.method}});
            },
            [&served](HostWebSocket *socket, const HostRequest &request) {
                // Takes ownership of the raw pointer; clearing or destroying Served deletes the
                // socket.
                served.sockets.emplace_back(socket);
                served.upgrades.append(request);
                // The socket is its own context, so the echo lasts as long as the socket does and
                // needs neither the server nor Served.
                QObject::connect(socket, &HostWebSocket::textMessageReceived, socket, [socket](const std::string &text) {
                    socket->sendTextMessage(QByteArray::fromStdString("echo:" + text));
                });
            });
        return server;
    }

private Q_SLOTS:
    void parsesRequestHeads_data()
    {
        // A row with complete = false fills the remaining columns only as placeholders: the test
        // returns before it reads them.
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<QString>("token");

        QTest::newRow("plain get") << QByteArray("GET /health HTTP/1.1\r\nHost: a\r\n\r\n") << true << "GET"
                                   << "/health" << false << "";
        QTest::newRow("query dropped") << QByteArray("POST /manifest?x=1 HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n")
                                       << true << "POST" << "/manifest" << false << "abc";
        // A malformed credential does not spoil the head: it still parses, only without a token.
        QTest::newRow("no blank after Bearer") << QByteArray("GET /manifest HTTP/1.1\r\nAuthorization: Bearerabc\r\n\r\n")
                                               << true << "GET" << "/manifest" << false << "";
        QTest::newRow("lower-case scheme refused")
            << QByteArray("GET /manifest HTTP/1.1\r\nAuthorization: bearer abc\r\n\r\n") << true << "GET" << "/manifest"
            << false << "";
        // The Connection header may list several tokens, and the case of the Upgrade value does
        // not matter. The key "x" shows that parsing does not judge the key.
        QTest::newRow("websocket upgrade")
            << QByteArray("GET /ws HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                          "Authorization: Bearer t0k\r\nSec-WebSocket-Key: x\r\nSec-WebSocket-Version: 13\r\n\r\n")
            << true << "GET" << "/ws" << true << "t0k";
        QTest::newRow("upgrade to something else")
            << QByteArray("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n") << true << "GET" << "/ws"
            << false << "";
        QTest::newRow("upgrade header without connection token")
            << QByteArray("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n") << true << "GET" << "/ws" << false << "";
        // One line end after the last header but no blank line: this gives no value rather than an
        // exception, so the caller can wait for more bytes.
        QTest::newRow("head not yet complete") << QByteArray("GET /health HTTP/1.1\r\nHost: a\r\n") << false << ""
                                               << "" << false << "";
    }
    void parsesRequestHeads()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, complete);
        const auto request = parseRequestHead(head);
        QCOMPARE(request.has_value(), complete);
        if (!complete)
            return;
        QTEST(QString::fromStdString(request->method), "method");
        QTEST(QString::fromStdString(request->path), "path");
        QTEST(request->webSocketUpgrade, "upgrade");
        // A missing token becomes an empty string here, which is how the rows without one write
        // it.
        QTEST(QString::fromStdString(request->bearerToken().value_or("")), "token");
        // What follows the head is not part of it.
        const auto followed = parseRequestHead(head + "\x81\x85");
        // The two extra bytes must not count: headBytes is what tells a caller where the data
        // after the head begins.
        QCOMPARE(followed->headBytes, head.size());
    }

    void repeatedHeadersAreJoined()
    {
        // The names differ in case and still form one header; the values keep the order in which
        // they came.
        const auto request = parseRequestHead("GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
        QVERIFY(request);
        QCOMPARE(*request->header("x-a"), std::string("1, 2"));
    }

    void malformedHeadsThrow()
    {
        // Both inputs end in a blank line, so they are complete heads with bad content, unlike the
        // incomplete head above, which yields no value and no exception.
        QVERIFY_THROWS_EXCEPTION(FormatError, parseRequestHead("\x16\x03\x01garbage\r\n\r\n"));
        QVERIFY_THROWS_EXCEPTION(FormatError, parseRequestHead("GET /a b c\r\n\r\n"));
    }

    void answersWithJsonAndCloses()
    {
        Served served;
        auto server = serve(served);
        const auto reply =
            await(exchange(hostIdentity().fingerprint(), server->port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
        QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.constData());
        QVERIFY(reply.contains("Content-Type: application/json\r\n"));
        QVERIFY(reply.contains("Connection: close\r\n"));
        // Checking the end of the reply also shows that nothing follows the body before the server
        // closes.
        QVERIFY(reply.endsWith("\r\n\r\n{\"path\":\"/health\",\"method\":\"GET\"}"));
        QCOMPARE(served.requests.size(), 1);
        QCOMPARE(served.requests[0].remoteAddress, std::optional<std::string>("127.0.0.1"));
    }

    void servesThroughThePinnedClient()
    {
        Served served;
        auto server = serve(served);
        auto client = pinnedHttpClient(hostIdentity().fingerprint());
        const auto response = await(client->get("127.0.0.1", server->port(), "/anything"));
        QCOMPARE(response.status, 200);
        QCOMPARE(json::parse(response.body.toStdString())["path"].get<std::string>(), std::string("/anything"));
    }

    void refusedUpgradeIsAPlainStatus()
    {
        Served served;
        auto server = serve(served);
        // Everything a WebSocket handshake needs is present and only the token is wrong, so the
        // 401 can only come from the request handler.
        const QByteArray upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                   "Authorization: Bearer bad\r\n\r\n";
        const auto reply = await(exchange(hostIdentity().fingerprint(), server->port(), upgrade));
        QVERIFY2(reply.startsWith("HTTP/1.1 401 Unauthorized\r\n"), reply.constData());
        QVERIFY(reply.contains("Content-Length: 0\r\n"));
        QVERIFY(!reply.contains("Content-Type"));
        // Lower-cased first because header names may come in any case.
        QVERIFY(!reply.toLower().contains("sec-websocket-accept"));
        QVERIFY(served.sockets.empty());
    }

    void acceptedUpgradeIsHandedOverIntact()
    {
        Served served;
        auto server = serve(served);
        auto client = pinnedHttpClient(hostIdentity().fingerprint());
        QNetworkRequest request(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(server->port())));
        request.setRawHeader("Authorization", "Bearer good");
        auto socket = await(client->openWebSocket(request));
        // The client's side can be open before the server's handler has run, so the hand-over is
        // waited for.
        QVERIFY(spinFor([&] { return served.sockets.size() == 1; }));
        QCOMPARE(served.upgrades[0].bearerToken(), std::optional<std::string>("good"));
        QCOMPARE(served.upgrades[0].remoteAddress, std::optional<std::string>("127.0.0.1"));
        // Without a parent the unique_ptr in Served is the sole owner, and deleting the server
        // does not take the socket along.
        QVERIFY(served.sockets[0]->parent() == nullptr);
        // Both ends send each frame at once, without waiting for an acknowledgement.
        for (QObject *end : {static_cast<QObject *>(socket.get()), static_cast<QObject *>(served.sockets[0].get())}) {
            auto *transport = end->findChild<QAbstractSocket *>();
            QVERIFY(transport);
            QCOMPARE(transport->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
        }

        QString echoed;
        connect(socket.get(), &QWebSocket::textMessageReceived, this, [&](const QString &text) { echoed = text; });
        socket->sendTextMessage("one");
        QVERIFY(spinFor([&] { return !echoed.isEmpty(); }));
        QCOMPARE(echoed, QString("echo:one"));

        // The upgraded connection belongs to its handler, not to the listener.
        server.reset();
        // Emptied first, or the wait below would be satisfied by the first echo.
        echoed.clear();
        socket->sendTextMessage("two");
        QVERIFY(spinFor([&] { return !echoed.isEmpty(); }));
        QCOMPARE(echoed, QString("echo:two"));
        // Deleting the server's end closes the connection, which the client then notices.
        served.sockets.clear();
        QVERIFY(spinFor([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
    }

    void upgradeWithoutHandshakeHeadersGoesNowhere()
    {
        // The handler allowed it, but the WebSocket server refuses a head without a key.
        Served served;
        auto server = serve(served);
        const auto reply = await(exchange(hostIdentity().fingerprint(), server->port(),
                                          "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                          "Authorization: Bearer good\r\n\r\n"));
        QVERIFY(!reply.contains("101"));
        QVERIFY(served.sockets.empty());
    }

    void brokenRequestsAreDropped_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not http") << QByteArray("hello there\r\n\r\n");
        QTest::newRow("handler throws") << QByteArray("GET /boom HTTP/1.1\r\n\r\n");
        // There is no blank line, so this head would stay incomplete for ever; it is its size that
        // ends the connection.
        QTest::newRow("head too large") << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(20000, 'a'));
    }
    void brokenRequestsAreDropped()
    {
        QFETCH(QByteArray, bytes);
        Served served;
        auto server = serve(served);
        const auto reply = await(exchange(hostIdentity().fingerprint(), server->port(), bytes));
        // Nothing at all comes back, not even an error status.
        QCOMPARE(reply, QByteArray());
    }

    void silentConnectionsEndAtTheHeadDeadline()
    {
        // Declared before the server, which uses it for as long as it lives. The deadline follows
        // this clock, so the test need not wait in real time.
        FakeClock clock;
        Served served;
        auto server = serve(served, clock);
        auto client = pinnedHttpClient(hostIdentity().fingerprint());
        auto socket = await(client->connectTo("127.0.0.1", server->port()));
        socket->write("GET /health HTTP/1.1\r\n");
        // Real time passes but the fake clock stands still: the server gets to read the partial
        // head and must not end the connection yet.
        QTest::qWait(100);
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        // Exactly the limit is enough; the connection need not be older than it.
        clock.advance(HostServer::headTimeout);
        QVERIFY(spinFor([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
        QVERIFY(served.requests.isEmpty());
    }

    // A finished request leaves nothing in the table of connections being set
    // up, whichever way it ended: a thousand answered requests from a dozen
    // addresses shut out neither those addresses nor a new one.
    void finishedRequestsLeaveNoTrace()
    {
        Served served;
        auto server = serve(served);
        const QStringList sources = loopbackSources(12);
        // 1000 requests over 12 addresses are 83 or 84 from each, so entries left behind would add
        // up for every address.
        QCOMPARE(finishedRequests(server->port(), sources, 1000, 12, "/health"), 1000);
        // So does a request whose handler failed, dropped without an answer.
        QCOMPARE(finishedRequests(server->port(), sources, 100, 12, "/boom"), 0);
        // The client can see the connection close before the server has cleared its entry, so the
        // count is polled.
        QVERIFY(spinFor([&] { return server->unhandedConnectionCount() == 0; }));
        // One address that has just been used heavily and one that has not been seen before.
        for (const QString &source : {sources.first(), QStringLiteral("127.0.9.9")})
            QCOMPARE(finishedRequests(server->port(), {source}, 1, 1, "/health"), 1);
    }

    // Connections that stall in TLS or in their head hold no slot another
    // address needs: a joiner gets in beside them.
    void stalledHandshakesLeaveRoomForOthers()
    {
        Served served;
        auto server = serve(served);
        auto stalled = heldConnections(80, server->port(), "127.0.0.2", QByteArray("\x16\x03\x01", 3));
        // Lets the queued bytes go out and the server take in the stalled connections before the
        // joiner arrives.
        QTest::qWait(100);
        auto client = pinnedHttpClient(hostIdentity().fingerprint());
        // Short, so that the test fails if the joiner has to wait for the stalled connections to
        // go away.
        client->setConnectionTimeout(2s);
        const auto response = await(client->get("127.0.0.1", server->port(), "/health"));
        QCOMPARE(response.status, 200);
    }

    // Handshakes that never finish, from many addresses and started again as
    // soon as they are shed, share the slots by address: a new address gets
    // a slot none of them takes back before its handshake is done, and a
    // known station's is served before them all.
    void slowHandshakesShareTheSlotsByAddress_data()
    {
        QTest::addColumn<int>("addresses");
        QTest::addColumn<int>("perAddress");
        // Each row has to bring at least HostServer::maxUnhandedConnections connections, since the
        // test first waits for the table to be full: 32 times 8 are 256, and 40 times 8 are 320.
        QTest::newRow("32 addresses") << 32 << 8;
        QTest::newRow("8 addresses, each at its bound") << 8 << HostServer::maxUnhandedConnectionsPerAddress;
        QTest::newRow("40 addresses") << 40 << 8;
    }
    void slowHandshakesShareTheSlotsByAddress()
    {
        QFETCH(int, addresses);
        QFETCH(int, perAddress);
        Served served;
        auto server = serve(served);
        const QString known = QStringLiteral("127.0.8.8");
        server->setPreferredAddresses({known.toStdString()});
        SlowHandshakes flood(server->port(), loopbackSources(addresses), perAddress);
        QVERIFY(spinFor([&] { return server->unhandedConnectionCount() == HostServer::maxUnhandedConnections; }));
        // Gives shed connections time to come back, so the limit is checked under steady pressure
        // and not just when it is first reached.
        QTest::qWait(200);
        QVERIFY(server->unhandedConnectionCount() <= HostServer::maxUnhandedConnections);
        // Three requests one after another from each address: a slot has to be won again each
        // time, not just once by luck.
        for (const QString &source : {QStringLiteral("127.0.9.9"), QStringLiteral("127.0.9.10"), known})
            QCOMPARE(finishedRequests(server->port(), {source}, 3, 1, "/health"), 3);
    }

    // Out of descriptors, connections that reach the port are closed at once
    // rather than left waiting, and the listener keeps the port: once
    // descriptors are free a new connection gets in there.
    void runningOutOfDescriptorsKeepsThePort()
    {
        if (const QString why = DescriptorHog::whyNot(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // No time passes: the recovery waits for no timer.
        FakeClock clock;
        Served served;
        auto server = serve(served, clock);
        const quint16 port = server->port();
        bool failed = false;
        int acceptFailures = 0;
        connect(server.get(), &HostServer::failed, this, [&failed] { failed = true; });
        connect(server.get(), &HostServer::acceptFailed, this, [&acceptFailures] { ++acceptFailures; });

        // Made while descriptors remain; they connect when none is left.
        std::vector<int> clients;
        // Closes the descriptors on each way out, including the early return of a failed QVERIFY.
        const auto closeClients = qScopeGuard([&clients] {
            for (int descriptor : clients)
                ::close(descriptor);
        });
        // A socket needs a descriptor, so these are created before the hog takes the rest;
        // connecting them later needs none.
        for (int i = 0; i < 3; ++i)
            clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        {
            DescriptorHog hog;
            QVERIFY(hog.exhausted());
            for (int descriptor : clients) {
                QVERIFY(descriptor >= 0);
                // The kernel completes a loopback connection from the listen queue, so this
                // blocking call succeeds although the server, in the same thread, has not accepted
                // anything yet.
                QCOMPARE(::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
                // The server can act only while spinFor runs its event loop. Only an orderly end
                // counts, not a reset.
                QVERIFY(spinFor([&] { return endedInOrder(descriptor); }, 5s));
            }
            QVERIFY(!failed);
            QVERIFY(server->isListening());
            QCOMPARE(server->port(), port);
            // Three connections met the shortage but it is reported once.
            QCOMPARE(acceptFailures, 1);
        }
        // Created after the inner block has released the hog, as the client and the accepted
        // connection need descriptors themselves.
        auto client = pinnedHttpClient(hostIdentity().fingerprint());
        QCOMPARE(await(client->get("127.0.0.1", port, "/health")).status, 200);
        // The three connections closed during the shortage never became requests.
        QCOMPARE(served.requests.size(), 1);
        QVERIFY(!failed);
    }

    // Clients that drop their connection at any point, several at a time,
    // leave nothing behind and the port serving.
    void connectionsDroppedAtAnyStageLeaveItServing_data()
    {
        QTest::addColumn<DropAt>("stage");
        QTest::newRow("after the TCP connect") << DropAt::tcp;
        QTest::newRow("inside the client hello") << DropAt::clientHello;
        QTest::newRow("after the TLS handshake") << DropAt::tls;
        QTest::newRow("inside the request head") << DropAt::partialHead;
        QTest::newRow("right after the upgrade request") << DropAt::head;
        QTest::newRow("right after the upgrade") << DropAt::upgraded;
        QTest::newRow("inside the first frame") << DropAt::partialFrame;
    }
    void connectionsDroppedAtAnyStageLeaveItServing()
    {
        QFETCH(DropAt, stage);
        Served served;
        auto server = serve(served);
        constexpr int rounds = 20;
        constexpr int atOnce = 6;
        for (int round = 0; round < rounds; ++round) {
            // Declared before `clients`, so the flags outlive the sockets whose handlers write to
            // them.
            std::array<bool, atOnce> done{};
            QObject clients;
            for (bool &one : done)
                dropAt(stage, server->port(), one, &clients);
            QVERIFY(spinFor([&] { return std::all_of(done.begin(), done.end(), [](bool d) { return d; }); }));
        }
        // The clients are gone at once, but the server learns of it through its own events, so
        // both its table and the upgraded sockets are polled. For stages that never reach an
        // upgrade the second wait passes at once.
        QVERIFY(spinFor([&] { return server->unhandedConnectionCount() == 0; }));
        QVERIFY(spinFor([&] {
            return std::all_of(served.sockets.begin(), served.sockets.end(),
                               [](const auto &socket) { return !socket->isConnected(); });
        }));
        served.sockets.clear();
        auto client = pinnedHttpClient(hostIdentity().fingerprint());
        QCOMPARE(await(client->get("127.0.0.1", server->port(), "/health")).status, 200);
    }

    void closeEndsPendingConnectionsAndListening()
    {
        Served served;
        auto server = serve(served);
        auto client = pinnedHttpClient(hostIdentity().fingerprint());
        auto socket = await(client->connectTo("127.0.0.1", server->port()));
        QVERIFY(spinFor([&] { return socket->isEncrypted(); }));
        // Lets the server finish its side of the handshake, so that close() meets a connection
        // that is set up but has sent no head.
        QTest::qWait(50);
        const auto port = server->port();
        server->close();
        QVERIFY(!server->isListening());
        QVERIFY(spinFor([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
        // The remembered port must refuse a new connection, not merely report that it is not
        // listening.
        QVERIFY_THROWS_EXCEPTION(Error, await(client->connectTo("127.0.0.1", port)));
    }
};

// The tests need an event loop for sockets and timers but no display, so a core application is
// enough. The moc output is included below because the class with Q_OBJECT is defined in a source
// file.
QTEST_GUILESS_MAIN(TestSessionHostServer)
#include "tst_session_host_server.moc"

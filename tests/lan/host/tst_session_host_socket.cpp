// The host's end of a session WebSocket against Qt's client over real TLS:
// messages of every length both ways, the frames no client may send, a
// message judged by its first bytes, and reading paused until resumed.

#include "lan/host/master_host_server.h"
#include "lan/host/master_host_socket.h"
#include "lan/session_transport.h"
#include "support/await.h"
#include "support/test_identity.h"

#include <QSslSocket>
#include <QTest>
#include <QWebSocket>

#include <memory>
#include <vector>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

const LanIdentity &hostIdentity()
{
    const Timestamp now = Clock::system().nowUtc();
    static const LanIdentity identity = makeLanIdentity(now.addSeconds(-300), now.addSeconds(86400 * 30));
    return identity;
}

// A host port whose upgrades end in `accepted`, each message kept in `received`.
struct Host {
    std::unique_ptr<HostServer> server;
    std::vector<std::unique_ptr<HostWebSocket>> accepted;
    std::vector<std::string> received;
    std::function<void(HostWebSocket &)> prepare;

    Host()
    {
        server = HostServer::bind(hostIdentity().serverContext(), Clock::system(), QHostAddress::LocalHost);
        server->setHandlers([](const HostRequest &) { return HostResponse::upgrade(); },
                            [this](HostWebSocket *socket, const HostRequest &) {
                                accepted.emplace_back(socket);
                                QObject::connect(socket, &HostWebSocket::textMessageReceived, socket,
                                                 [this](const std::string &text) { received.push_back(text); });
                                if (prepare)
                                    prepare(*socket);
                            });
    }
    ~Host()
    {
        // The sockets go before what their handlers write to.
        accepted.clear();
    }

    std::unique_ptr<QWebSocket> connect()
    {
        auto client = pinnedHttpClient(hostIdentity().fingerprint());
        QNetworkRequest request(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(server->port())));
        auto socket = await(client->openWebSocket(request));
        limitIncomingMessages(*socket, maxSessionMessageBytes);
        spinFor([&] { return !accepted.empty(); });
        return socket;
    }
    HostWebSocket &socket() { return *accepted.back(); }
};

// Writes raw bytes below the client's WebSocket, on its TLS connection.
void writeRaw(QWebSocket &client, const QByteArray &bytes)
{
    auto *transport = client.findChild<QSslSocket *>();
    QVERIFY(transport);
    transport->write(bytes);
}

// A client frame: `first` holds FIN, the reserved bits and the opcode; masked
// with a mask of its own unless `masked` is false.
QByteArray clientFrame(int first, const QByteArray &payload, bool masked = true)
{
    QByteArray frame;
    frame.append(char(first));
    const auto length = quint64(payload.size());
    const char maskBit = masked ? char(0x80) : char(0);
    if (length < 126) {
        frame.append(char(maskBit | char(length)));
    } else if (length <= 0xffff) {
        frame.append(char(maskBit | 126)).append(char(length >> 8)).append(char(length & 0xff));
    } else {
        frame.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((length >> shift) & 0xff));
    }
    if (!masked)
        return frame + payload;
    const char mask[4] = {0x1f, 0x2e, 0x3d, 0x4c};
    frame.append(mask, 4);
    QByteArray body = payload;
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char(body[i] ^ mask[i % 4]);
    return frame + body;
}

QString text(qsizetype length)
{
    QString out;
    out.reserve(length);
    // Not one byte a character: "é" is two.
    for (qsizetype i = 0; out.size() < length; ++i)
        out.append(i % 7 == 0 ? QChar(char16_t(0xe9)) : QChar(char16_t(u'a' + i % 26)));
    return out;
}

} // namespace

class TestSessionHostSocket : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void messagesOfEveryLengthBothWays_data()
    {
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<quint64>("clientFrames");
        QTest::newRow("empty") << qsizetype(0) << quint64(512 * 1024);
        QTest::newRow("125") << qsizetype(125) << quint64(512 * 1024);
        QTest::newRow("126") << qsizetype(126) << quint64(512 * 1024);
        QTest::newRow("65535") << qsizetype(65535) << quint64(512 * 1024);
        QTest::newRow("65536") << qsizetype(65536) << quint64(512 * 1024);
        QTest::newRow("3 MiB in one frame") << qsizetype(3 << 20) << quint64(4 << 20);
        QTest::newRow("3 MiB in frames of 16 KiB") << qsizetype(3 << 20) << quint64(16 * 1024);
    }
    void messagesOfEveryLengthBothWays()
    {
        QFETCH(qsizetype, length);
        QFETCH(quint64, clientFrames);
        Host host;
        auto client = host.connect();
        host.socket().setMaxMessageBytes(maxSessionMessageBytes);
        client->setOutgoingFrameSize(clientFrames);
        const QString message = text(length);
        client->sendTextMessage(message);
        client->sendTextMessage("next");
        QVERIFY(spinFor([&] { return host.received.size() == 2; }));
        QCOMPARE(QString::fromStdString(host.received[0]), message);
        QCOMPARE(host.received[1], std::string("next"));

        QString echoed;
        connect(client.get(), &QWebSocket::textMessageReceived, this, [&](const QString &t) { echoed = t; });
        host.socket().sendTextMessage(message.toUtf8());
        host.socket().sendTextMessage("done");
        QVERIFY(spinFor([&] { return echoed == "done"; }));
        QVERIFY(host.socket().isOpen());
    }

    // A text message may be cut by pings; the ping is answered at once.
    void controlFramesBetweenTheFramesOfAMessage()
    {
        Host host;
        auto client = host.connect();
        host.socket().setMaxMessageBytes(1024);
        QByteArray pong;
        connect(client.get(), &QWebSocket::pong, this, [&](quint64, const QByteArray &payload) { pong = payload; });
        writeRaw(*client, clientFrame(0x01, "hel") + clientFrame(0x89, "are you there") + clientFrame(0x80, "lo"));
        QVERIFY(spinFor([&] { return host.received.size() == 1; }));
        QCOMPARE(host.received[0], std::string("hello"));
        QVERIFY(spinFor([&] { return !pong.isEmpty(); }));
        QCOMPARE(pong, QByteArray("are you there"));
    }

    // Frames a client must never send close the connection with the code
    // that names the fault, and nothing of them is taken.
    void framesNoClientMaySend_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("code");
        QTest::newRow("unmasked") << clientFrame(0x81, "{}", false) << 1002;
        QTest::newRow("reserved bit") << clientFrame(0xc1, "{}") << 1002;
        QTest::newRow("unknown opcode") << clientFrame(0x83, "{}") << 1002;
        QTest::newRow("continuation of nothing") << clientFrame(0x80, "{}") << 1002;
        QTest::newRow("new message inside one") << clientFrame(0x01, "{") + clientFrame(0x81, "{}") << 1002;
        QTest::newRow("fragmented ping") << clientFrame(0x09, "x") << 1002;
        QTest::newRow("ping beyond 125 bytes") << clientFrame(0x89, QByteArray(126, 'p')) << 1002;
        QTest::newRow("binary") << clientFrame(0x82, "{}") << 1003;
        QTest::newRow("text that is no UTF-8") << clientFrame(0x81, "{\"a\":\"\xc3\x28\"}") << 1007;
        QTest::newRow("UTF-8 cut between frames and never finished")
            << clientFrame(0x01, "\xc3") + clientFrame(0x80, "") << 1007;
        QTest::newRow("beyond the largest message") << clientFrame(0x81, QByteArray(2048, 'x')) << 1009;
    }
    void framesNoClientMaySend()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, code);
        Host host;
        auto client = host.connect();
        host.socket().setMaxMessageBytes(1024);
        writeRaw(*client, bytes);
        QVERIFY(spinFor([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
        QCOMPARE(int(client->closeCode()), code);
        QVERIFY(host.received.empty());
        QVERIFY(spinFor([&] { return !host.socket().isConnected(); }));
        QCOMPARE(host.socket().closeCode(), code);
    }

    // A message is judged by its first bytes before the rest is taken in: one
    // larger than its first bytes allow is closed at once, though the rest
    // never comes; a UTF-8 character cut at the judged bytes is no fault.
    void messagesJudgedByTheirFirstBytes_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<quint64>("length");
        QTest::addColumn<bool>("closes");
        // Seven bytes, then two-byte characters: the judged bytes end inside one.
        QTest::newRow("small kind, large frame") << QByteArray("small:x") << quint64(64 * 1024) << true;
        QTest::newRow("large kind, large frame") << QByteArray("large:x") << quint64(64 * 1024) << false;
        QTest::newRow("small kind, small frame") << QByteArray("small:x") << quint64(1001) << false;
    }
    void messagesJudgedByTheirFirstBytes()
    {
        QFETCH(QByteArray, first);
        QFETCH(quint64, length);
        QFETCH(bool, closes);
        Host host;
        std::vector<QByteArray> judged;
        host.prepare = [&judged](HostWebSocket &socket) {
            socket.setMaxMessageBytes(1 << 20);
            socket.setMessageJudge([&judged](QByteArrayView firstBytes) -> quint64 {
                judged.emplace_back(firstBytes.toByteArray());
                return firstBytes.startsWith("large:") ? 1 << 20 : 4096;
            });
        };
        auto client = host.connect();
        // The head and first bytes of one frame; the rest comes only when asked.
        QByteArray payload = first;
        while (payload.size() + 2 <= qsizetype(length))
            payload += "\xc3\xa9";
        payload += QByteArray(qsizetype(length) - payload.size(), 'a');
        const QByteArray frame = clientFrame(0x81, payload);
        const qsizetype headBytes = frame.size() - payload.size();
        writeRaw(*client, frame.left(headBytes + HostWebSocket::judgedBytes));
        QVERIFY(spinFor([&] { return !judged.empty(); }));
        QCOMPARE(judged.size(), size_t(1));
        QCOMPARE(judged[0].size(), std::min<qsizetype>(HostWebSocket::judgedBytes, payload.size()));
        QCOMPARE(judged[0].left(first.size()), first);
        if (closes) {
            QVERIFY(spinFor([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
            QCOMPARE(int(client->closeCode()), 1009);
            return;
        }
        writeRaw(*client, frame.mid(headBytes + HostWebSocket::judgedBytes));
        QVERIFY(spinFor([&] { return host.received.size() == 1; }));
        QCOMPARE(QByteArray::fromStdString(host.received[0]), payload);
    }

    // Paused, the host takes nothing and the client's sends wait in TCP and
    // then at the client; resumed, every message arrives in order.
    void pausedReadingHoldsTheClientBack()
    {
        Host host;
        host.prepare = [](HostWebSocket &socket) {
            socket.setMaxMessageBytes(1 << 20);
            socket.pauseReading();
        };
        auto client = host.connect();
        const QString chunk = text(100 * 1024);
        constexpr int count = 200;
        for (int i = 0; i < count; ++i)
            client->sendTextMessage(QString::number(i) + ":" + chunk);
        spinFor([] { return false; }, 500ms);
        QVERIFY(host.received.empty());
        // Twenty megabytes went; the kernels hold a few of them, the rest waits here.
        auto *clientTransport = client->findChild<QSslSocket *>();
        QVERIFY(clientTransport);
        const auto waiting = [clientTransport] {
            return clientTransport->bytesToWrite() + clientTransport->encryptedBytesToWrite();
        };
        QVERIFY2(waiting() > 8 << 20, qPrintable(QString::number(waiting())));
        auto *transport = host.socket().findChild<QSslSocket *>();
        QVERIFY(transport);
        QVERIFY(transport->bytesAvailable() <= HostWebSocket::pausedBufferBytes + 64 * 1024);

        host.socket().resumeReading();
        QVERIFY(spinFor([&] { return host.received.size() == size_t(count); }, 20s));
        for (int i = 0; i < count; ++i)
            QVERIFY(host.received[size_t(i)].starts_with(std::to_string(i) + ":"));
        QVERIFY(spinFor([&] { return waiting() == 0; }));
    }

    void closesBothWays()
    {
        Host host;
        auto client = host.connect();
        host.socket().close(1008);
        QVERIFY(spinFor([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
        QCOMPARE(int(client->closeCode()), 1008);
        QVERIFY(spinFor([&] { return !host.socket().isConnected(); }));

        auto second = host.connect();
        bool ended = false;
        connect(&host.socket(), &HostWebSocket::disconnected, this, [&] { ended = true; });
        second->close(QWebSocketProtocol::CloseCodeGoingAway);
        QVERIFY(spinFor([&] { return ended; }));
        QCOMPARE(host.socket().closeCode(), 1001);
        QCOMPARE(int(second->closeCode()), 1001);
    }
};

QTEST_GUILESS_MAIN(TestSessionHostSocket)
#include "tst_session_host_socket.moc"

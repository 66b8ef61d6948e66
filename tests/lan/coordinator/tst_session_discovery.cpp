/*
 * Tests LAN session discovery: which beacons are believed, which address a station offers, and how
 * listening and announcing behave over time. Parsing and address choice run from data tables. The
 * socket tests send real datagrams inside a private network whose loopback carries private,
 * link-local and public addresses, while a FakeClock drives retries, pruning and ticks. A test
 * therefore advances the clock to make a timer due, and spins the event loop in real time to let
 * datagrams arrive. The binary also serves as its own child: the last test starts it twice with
 * --station in separate namespaces and judges discovery by what each process prints.
 */
#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "lan/lan_identity.h"
#include "lan/coordinator/session_discovery.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/child_main.h"
#include "support/fake_clock.h"
#include "support/private_network.h"
#include "support/station_bed.h"
#include "support/temp_app_dir.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Addresses the test's own network carries on loopback: its station, a
// second station, beacon senders in each private range and a public one.
const QString stationAddress = "10.77.1.1";
// Given to addKnownAddresses in the announcing tests. It is one of this network's own loopback
// addresses, so a unicast beacon sent there comes back to BeaconReceiver, which tells it from the
// group copy by its destination.
const QString knownStation = "10.77.1.2";
const QStringList loopbackAddresses = {stationAddress, knownStation, "10.77.1.5", "192.168.1.20", "169.254.3.4",
                                       "203.0.113.9"};

Json beaconJson(const std::string &session, int64_t leaderTerm = 2, const std::string &host = "10.0.0.9")
{
    DiscoveryBeacon beacon;
    beacon.sessionUuid = session;
    beacon.eventUuid = "event-1";
    beacon.eventName = "Gala";
    beacon.manifestHash = "abc";
    beacon.host = host;
    beacon.port = 8443;
    beacon.leaderTerm = leaderTerm;
    beacon.masterDeviceId = "master-1";
    beacon.deviceCount = 2;
    return beacon.toJson();
}

QByteArray beaconBytes(const std::string &session, int64_t leaderTerm = 2)
{
    return QByteArray::fromStdString(json::dump(beaconJson(session, leaderTerm)));
}

// The source address is what the discovery judges, so each call binds a fresh socket to it and
// leaves the port to the system. The checks in here return from this helper only: a failed bind
// marks the test as failed, but the calling test runs on.
void sendFrom(const QString &source, const QByteArray &payload, const QString &to = stationAddress,
              quint16 port = SessionDiscovery::Settings{}.port)
{
    QUdpSocket socket;
    QVERIFY2(socket.bind(QHostAddress(source), 0), qPrintable(socket.errorString()));
    QCOMPARE(socket.writeDatagram(payload, QHostAddress(to), port), qint64(payload.size()));
}

// Because currentKinds is a coroutine, the StateError is carried by the task and surfaces where
// the task is awaited, not at the call. That is how a probe meets a failing platform query.
class FakeReachability final : public NetworkReachability {
public:
    std::vector<ConnectivityKind> kinds;
    bool fails = false;
    QCoro::Task<std::vector<ConnectivityKind>> currentKinds() override
    {
        if (fails)
            throw StateError("no reachability");
        co_return kinds;
    }
};

// What the discovery reported, with the virtual time of each report.
struct Reports {
    // For an error, name is the operation and data its context; for a breadcrumb, name is the
    // message and errorType stays empty.
    struct Entry {
        std::string name;
        Json data;
        std::string errorType;
        std::chrono::milliseconds at;
    };
    std::vector<Entry> errors;
    std::vector<Entry> breadcrumbs;

    // The hooks keep a pointer to this object and a reference to the clock, so both have to
    // outlive the discovery that gets them. The tests declare them before it for that reason.
    ReportingHooks hooks(const FakeClock &clock)
    {
        ReportingHooks h;
        h.reportHandledError = [this, &clock](std::exception_ptr error, const std::string &operation, const Json &context) {
            errors.push_back({operation, context, errorTypeName(error),
                              std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic())});
        };
        h.addActionBreadcrumb = [this, &clock](const std::string &message, const Json &data) {
            breadcrumbs.push_back(
                {message, data, {}, std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic())});
        };
        return h;
    }
    std::vector<std::chrono::milliseconds> timesOf(const std::string &operation) const
    {
        std::vector<std::chrono::milliseconds> out;
        for (const auto &e : errors)
            if (e.name == operation)
                out.push_back(e.at);
        return out;
    }
};

// Console lines written while it lives.
class WarningCapture {
public:
    // Qt takes a plain function as message handler, so the lambda can't capture anything and finds
    // its object through the static _current. Only one capture may live at a time. Warnings are
    // collected and kept off the console; other messages go on to the previous handler.
    WarningCapture()
    {
        // Set before the handler is installed, because the handler dereferences it at the first
        // message. The destructor goes the other way round: it restores the old handler first and
        // clears the pointer afterwards.
        _current = this;
        _previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (type == QtWarningMsg)
                _current->lines << text;
            else
                _current->_previous(type, context, text);
        });
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(_previous);
        _current = nullptr;
    }
    // Compares prefixes only, because the text after them comes from the error and may differ
    // between systems.
    int countStartingWith(const QString &prefix) const
    {
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(prefix); }));
    }
    QStringList lines;

private:
    static inline WarningCapture *_current = nullptr;
    QtMessageHandler _previous = nullptr;
};

// Every list the discovery published.
struct Published {
    // One entry per emission, in order. Tests use the size both ways: they wait for it to grow
    // when news is due, and check that it stayed the same when nothing should have been published.
    std::vector<std::vector<DiscoveredSession>> lists;
    void watch(SessionDiscovery &discovery)
    {
        QObject::connect(&discovery, &SessionDiscovery::sessions, &discovery,
                         [this](const std::vector<DiscoveredSession> &list) { lists.push_back(list); });
    }
    // Needs at least one published list, since back() on an empty vector is undefined. Wait for
    // lists.size() before calling this or lastIds().
    const std::vector<DiscoveredSession> &last() const { return lists.back(); }
    std::vector<std::string> lastIds() const
    {
        std::vector<std::string> ids;
        for (const auto &s : last())
            ids.push_back(s.sessionUuid);
        return ids;
    }
};

// Hands out plain sockets and remembers them, so a test can end one from
// outside; a role can be refused.
struct SocketSource {
    // Empty means that no role is refused: an empty optional compares unequal to every role. It
    // can be changed while the discovery runs and takes effect at the next request.
    std::optional<SessionDiscovery::SocketRole> refused;
    // The discovery owns the sockets. A QPointer turns null when its socket is deleted, so a test
    // can check that the socket still exists before it aborts it.
    std::map<SessionDiscovery::SocketRole, QPointer<QUdpSocket>> latest;
    // Virtual time of every request by role, refused ones included, so the gaps between entries
    // show the retry schedule.
    std::map<SessionDiscovery::SocketRole, std::vector<std::chrono::milliseconds>> requests;
    // Has to be set before the factory is first called, because each request is stamped with it.
    const FakeClock *clock = nullptr;

    SessionDiscovery::SocketFactory factory()
    {
        // The returned function points back to this struct, so the struct must stay in place and
        // outlive the discovery using it.
        return [this](SessionDiscovery::SocketRole role) -> std::unique_ptr<QUdpSocket> {
            requests[role].push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonic()));
            if (refused == role)
                return nullptr;
            auto socket = std::make_unique<QUdpSocket>();
            latest[role] = socket.get();
            return socket;
        };
    }
};

// A test receiver on the discovery port: unicast to any local address and the
// group on loopback.
struct BeaconReceiver {
    QUdpSocket socket;
    std::vector<QNetworkDatagram> datagrams;

    bool open()
    {
        // Binding to any address is what lets one socket hear unicast to each of the loopback
        // addresses. Sharing the port keeps the bind from failing where another sharing socket
        // already holds it.
        if (!socket.bind(QHostAddress::AnyIPv4, SessionDiscovery::Settings{}.port,
                         QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
            return false;
        // The group has to be joined on the interface the discovery sends through, which
        // onLoopback() sets to lo. Joined elsewhere, this socket would miss the group copies.
        if (!socket.joinMulticastGroup(QHostAddress("239.7.7.7"), QNetworkInterface::interfaceFromName("lo")))
            return false;
        // Drains the socket on each signal, because QUdpSocket doesn't emit readyRead again for
        // new datagrams while an earlier one is still unread.
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            while (socket.hasPendingDatagrams())
                datagrams.push_back(socket.receiveDatagram());
        });
        return true;
    }
    // Tells the copies of one beacon apart: with a known station each tick yields one datagram to
    // the group and one to that station, both with the same payload.
    int countTo(const QString &destination) const
    {
        return int(std::count_if(datagrams.begin(), datagrams.end(), [&](const auto &d) {
            return d.destinationAddress() == QHostAddress(destination);
        }));
    }
};

std::chrono::milliseconds ms(const FakeClock &clock)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic());
}

// The condition is never true, so this spins the event loop for the whole time. It is for proving
// absence: a datagram that should have no effect gets real time to arrive and be read before the
// test checks that nothing changed. The virtual clock doesn't move meanwhile.
void settle(std::chrono::milliseconds time = 150ms)
{
    spinFor([] { return false; }, time);
}

} // namespace

// Lets QTest carry this type in a data column; addressChoice_data fills one with it.
Q_DECLARE_METATYPE(std::vector<ConnectivityKind>)

// A skip has to return from the test function itself.
#define REQUIRE_PRIVATE_NETWORK()                                                                   \
    do {                                                                                            \
        if (!_noPrivateNetwork.isEmpty())                                                           \
            QSKIP(qPrintable("needs a network of its own: " + _noPrivateNetwork));                 \
    } while (false)

// ---- Station mode: one process of the multi-station bed ---------------------------
//
// --station INDEX PEER DURATION_MS WITNESS_PORT: listens and announces its own
// session for DURATION_MS and prints what it hears. PEER ("-" for none) is a
// known address. Station 1 also sends beacons from loopback and from a public
// address; the witness port shows that those datagrams did arrive.

namespace {

// The body of a child process. Needs six arguments counting the program name and --station, and
// returns 2 when there are fewer, which the parent's exit code check turns into a failure.
// Otherwise it runs an event loop until the duration is over and reports through lines on stdout,
// which the parent searches after the process has ended.
int runStation(int argc, char **argv)
{
    if (argc < 6)
        return 2;
    QCoreApplication app(argc, argv);
    const int index = std::atoi(argv[2]);
    const QString peer = QString::fromLocal8Bit(argv[3]);
    const int duration = std::atoi(argv[4]);
    const quint16 witnessPort = quint16(std::atoi(argv[5]));
    // Stdout is a pipe here and would be buffered in blocks. Flushing each line keeps what was
    // heard so far even if the process is ended early.
    const auto print = [](const QString &line) {
        std::fputs(qPrintable(line + "\n"), stdout);
        std::fflush(stdout);
    };

    // A station of its own: data directory, secure storage and LAN identity.
    TempAppDir dataDirectory;
    // Lives in this process only, so two stations can't come to share an identity through it. The
    // parent checks that the two printed fingerprints differ.
    InMemorySecureStorage storage;
    LanIdentityStore identities(storage);
    const auto identity = await(identities.load("station-" + std::to_string(index)));
    print(QString("identity %1").arg(QString::fromStdString(identity.fingerprint())));

    SessionDiscovery discovery;
    // Prints the whole list at each change, so a session can appear many times. The parent only
    // asks whether a line occurs, never how often.
    QObject::connect(&discovery, &SessionDiscovery::sessions, &app, [&](const std::vector<DiscoveredSession> &list) {
        for (const auto &s : list)
            print(QString("heard %1 %2 %3")
                      .arg(QString::fromStdString(s.sessionUuid), QString::fromStdString(s.host))
                      .arg(s.port));
    });
    QUdpSocket witness;
    witness.bind(QHostAddress::AnyIPv4, witnessPort);
    QObject::connect(&witness, &QUdpSocket::readyRead, &app, [&] {
        while (witness.hasPendingDatagrams()) {
            const auto datagram = witness.receiveDatagram();
            // Only the noise beacons sent further down are addressed to this port, so the payload
            // is parsed without any checks of its own.
            const auto beacon = json::parse(datagram.data().toStdString());
            print(QString("witness %1 %2")
                      .arg(QString::fromStdString(beacon["session_uuid"].get<std::string>()),
                           datagram.senderAddress().toString()));
        }
    });
    if (peer != "-")
        discovery.addKnownAddresses({peer.toStdString()});
    const std::string session = "session-" + std::to_string(index);
    startDetached(discovery.startListening(), "station listen");
    // The provider is called again for every beacon, so it holds its own copy of the session name.
    startDetached(discovery.startAnnouncing([session] { return beaconJson(session); }), "station announce");

    // Foreign senders, from station 1 only.
    QUdpSocket fromLoopback;
    QUdpSocket fromPublic;
    QTimer noise;
    // The condition on the peer matters as well as the index, since the public beacons are
    // addressed to it.
    if (index == 1 && peer != "-") {
        fromLoopback.bind(QHostAddress::LocalHost, 0);
        // This address exists only because the parent added it to station 1's eth0 before starting
        // the process.
        fromPublic.bind(QHostAddress("198.51.100.1"), 0);
        QObject::connect(&noise, &QTimer::timeout, &app, [&] {
            // Each foreign beacon goes to both ports: the discovery port, where it must be
            // ignored, and the witness port, where it must show up. The loopback one stays in
            // station 1 and the public one goes to the peer, so each station witnesses one of the
            // two.
            for (const quint16 port : {discovery.port(), witnessPort}) {
                fromLoopback.writeDatagram(beaconBytes("loopback-1"), QHostAddress::LocalHost, port);
                fromPublic.writeDatagram(beaconBytes("public-1"), QHostAddress(peer), port);
            }
        });
        // With a run of 3500 ms this gives about eleven rounds, so beacons sent before the other
        // process has bound its sockets do no harm.
        noise.start(300);
    }
    QTimer::singleShot(duration, &app, &QCoreApplication::quit);
    return app.exec();
}

} // namespace

// _noPrivateNetwork holds the reason why no private network could be set up, and is empty when
// there is one. Tests that start with REQUIRE_PRIVATE_NETWORK skip on a reason, while the parsing
// and address tests run on any machine.
class TestSessionDiscovery : public QObject {
    Q_OBJECT

    QString _noPrivateNetwork;


    // Naming lo is needed for the group to work at all, as this network has no multicast route
    // that would pick an interface. Without a SocketSource the discovery makes its sockets itself.
    static SessionDiscovery::Settings onLoopback(SocketSource *sockets = nullptr)
    {
        SessionDiscovery::Settings settings;
        settings.multicastInterface = QNetworkInterface::interfaceFromName("lo");
        if (sockets)
            settings.socketFactory = sockets->factory();
        return settings;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Before any socket exists: everything below lives in this network.
        _noPrivateNetwork = enterPrivateNetwork(loopbackAddresses);
    }

    // ---- Beacons ----------------------------------------------------------------

    void beaconsKeepTheirKeyOrder()
    {
        DiscoveryBeacon beacon;
        beacon.sessionUuid = "s";
        beacon.eventUuid = "e";
        beacon.eventName = "Gala";
        beacon.manifestHash = "h";
        beacon.host = "192.168.1.5";
        beacon.port = 8443;
        beacon.leaderTerm = 3;
        beacon.masterDeviceId = "m";
        beacon.deviceCount = 4;
        // Compares the whole text, so a reordered key fails as much as a wrong value. The type,
        // the protocol version 3 and the limit of 15 devices aren't set above: they come from
        // DiscoveryBeacon itself.
        QCOMPARE(json::dump(beacon.toJson()),
                 std::string(R"({"type":"korimbet_raruda_beacon","session_uuid":"s","event_uuid":"e","event_name":"Gala",)"
                             R"("manifest_hash":"h","host":"192.168.1.5","port":8443,"leader_term":3,)"
                             R"("master_device_id":"m","protocol_version":3,"device_count":4,"max_devices":15})"));
        // A beacon without a host still carries the key, with null as its value.
        beacon.host.reset();
        QVERIFY(beacon.toJson()["host"].is_null());
    }

    void beaconParsing_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("source");
        // Compact JSON of {host, port, leader_term, master, protocol}, or empty for nothing.
        QTest::addColumn<QString>("expected");

        // Starts from a good beacon each time and makes one change, so a row is rejected for that
        // change and nothing else.
        const auto with = [](std::function<void(Json &)> change) {
            Json beacon = beaconJson("s-1");
            change(beacon);
            return QByteArray::fromStdString(json::dump(beacon));
        };
        const QByteArray good = with([](Json &) {});
        const QString listed = R"({"host":"192.168.1.20","port":8443,"term":2,"master":"master-1","protocol":3})";

        QTest::newRow("listed with its source, not its host") << good << "192.168.1.20" << listed;
        for (const char *source : {"10.0.0.1", "172.16.0.1", "172.31.255.254", "169.254.3.4"})
            QTest::addRow("from %s", source) << good << source << "*";
        for (const char *source : {"8.8.8.8", "127.0.0.1", "224.0.0.5", "239.7.7.7", "0.0.0.0", "255.255.255.255",
                                   "172.32.0.1", "11.0.0.1", "::1", "fe80::1", "not an address", "010.0.0.1"})
            QTest::addRow("from %s", source) << good << source << "";

        QTest::newRow("port 0") << with([](Json &b) { b["port"] = 0; }) << "10.0.0.1" << "";
        QTest::newRow("port 65536") << with([](Json &b) { b["port"] = 65536; }) << "10.0.0.1" << "";
        QTest::newRow("port -1") << with([](Json &b) { b["port"] = -1; }) << "10.0.0.1" << "";
        QTest::newRow("port as text") << with([](Json &b) { b["port"] = "8443"; }) << "10.0.0.1" << "";
        QTest::newRow("port missing") << with([](Json &b) { b.erase("port"); }) << "10.0.0.1" << "";
        // A fractional port is cut down, not rounded or refused: 8443.9 becomes 8443, where
        // rounding would give 8444.
        QTest::newRow("port 8443.9") << with([](Json &b) { b["port"] = 8443.9; }) << "10.0.0.1"
                                     << R"({"host":"10.0.0.1","port":8443,"term":2,"master":"master-1","protocol":3})";
        // The highest valid port. Together with the rows for 0 and 65536 it pins the accepted
        // range to 1 through 65535.
        QTest::newRow("port 65535") << with([](Json &b) { b["port"] = 65535; }) << "10.0.0.1" << "*";
        // Fields that may be missing: the term and the protocol then count as 1 and the master as
        // unknown. The session, event, type and port have no such default, and a beacon without
        // one of them is dropped.
        QTest::newRow("no term, no protocol")
            << with([](Json &b) {
                   b.erase("leader_term");
                   b.erase("protocol_version");
                   b.erase("master_device_id");
               })
            << "10.0.0.1" << R"({"host":"10.0.0.1","port":8443,"term":1,"master":null,"protocol":1})";
        QTest::newRow("null master") << with([](Json &b) { b["master_device_id"] = nullptr; }) << "10.0.0.1"
                                     << R"({"host":"10.0.0.1","port":8443,"term":2,"master":null,"protocol":3})";
        QTest::newRow("empty session") << with([](Json &b) { b["session_uuid"] = ""; }) << "10.0.0.1" << "";
        QTest::newRow("numeric session") << with([](Json &b) { b["session_uuid"] = 5; }) << "10.0.0.1" << "";
        QTest::newRow("no event") << with([](Json &b) { b.erase("event_uuid"); }) << "10.0.0.1" << "";
        QTest::newRow("other type") << with([](Json &b) { b["type"] = "beacon"; }) << "10.0.0.1" << "";
        QTest::newRow("no type") << with([](Json &b) { b.erase("type"); }) << "10.0.0.1" << "";
        // Missing and wrong are different cases. Without leader_term the beacon is accepted with
        // term 1, but with the text "2" in its place the whole beacon is refused, as the rows
        // below show for other optional-looking fields too.
        QTest::newRow("term as text") << with([](Json &b) { b["leader_term"] = "2"; }) << "10.0.0.1" << "";
        QTest::newRow("device count as text") << with([](Json &b) { b["device_count"] = "x"; }) << "10.0.0.1" << "";
        QTest::newRow("max devices as list") << with([](Json &b) { b["max_devices"] = Json::array(); }) << "10.0.0.1"
                                             << "";
        QTest::newRow("event name as number") << with([](Json &b) { b["event_name"] = 5; }) << "10.0.0.1" << "";
        QTest::newRow("manifest hash as bool") << with([](Json &b) { b["manifest_hash"] = true; }) << "10.0.0.1"
                                               << "";
        QTest::newRow("master as number") << with([](Json &b) { b["master_device_id"] = 5; }) << "10.0.0.1" << "";
        QTest::newRow("not JSON") << QByteArray("{\"type\":") << "10.0.0.1" << "";
        QTest::newRow("a list") << QByteArray("[1,2]") << "10.0.0.1" << "";
        // The bytes ff and fe never occur in UTF-8. The JSON around them stays intact, so only the
        // encoding can be the reason for the refusal.
        QByteArray broken = good;
        broken.replace("Gala", "G\xff\xfe");
        QTest::newRow("malformed UTF-8") << broken << "10.0.0.1" << "";
    }
    void beaconParsing()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, source);
        QFETCH(QString, expected);
        // parseBeacon takes the time as an argument, so lastSeen can be compared exactly with what
        // was passed in.
        const Timestamp now = Timestamp::local(2026, 3, 14, 18, 0, 1);
        const auto session = parseBeacon(datagram, source.toStdString(), now);
        if (expected.isEmpty()) {
            QVERIFY(!session);
            return;
        }
        QVERIFY(session);
        QCOMPARE(session->sessionUuid, std::string("s-1"));
        QCOMPARE(session->eventUuid, std::string("event-1"));
        QCOMPARE(session->lastSeen, now);
        if (expected == "*")
            return;
        const Json want = json::parse(expected.toStdString());
        QCOMPARE(session->host, want["host"].get<std::string>());
        QCOMPARE(session->port, want["port"].get<int>());
        QCOMPARE(session->leaderTerm, want["term"].get<int64_t>());
        // Compares presence first. The value is then read only when the session has a master, and
        // by that point the expected one can't be null.
        QCOMPARE(session->masterDeviceId.has_value(), !want["master"].is_null());
        if (session->masterDeviceId)
            QCOMPARE(*session->masterDeviceId, want["master"].get<std::string>());
        QCOMPARE(session->protocolVersion, want["protocol"].get<int64_t>());
    }

    void knownAddressesKeepPrivateIpv4Only()
    {
        SessionDiscovery discovery;
        // Shows the three rules at once: only private and link-local IPv4 addresses are kept, a
        // repeated one is kept once, and the order of arrival stays. A second call adds to the
        // list and doesn't replace it.
        discovery.addKnownAddresses({"10.1.2.3", "8.8.8.8", "fe80::1", "10.1.2.3", "127.0.0.1", "169.254.9.9", ""});
        discovery.addKnownAddresses({"192.168.0.4"});
        QCOMPARE(discovery.knownAddresses(), (std::vector<std::string>{"10.1.2.3", "169.254.9.9", "192.168.0.4"}));
        discovery.clearKnownAddresses();
        QVERIFY(discovery.knownAddresses().empty());
    }

    // ---- Address choice -----------------------------------------------------------

    void interfaceScores_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("score");
        // Case doesn't matter, and en0 alone among the en names ranks with Wi-Fi: en1 and enp3s0
        // in the next group score 250.
        for (const char *n : {"wlan0", "WLAN0", "wifi0", "en0", "wlp2s0", "wl0"})
            QTest::addRow("%s", n) << n << 300;
        // envpn0 contains "vpn" but starts with "en" and still scores 250, so the check for the
        // Ethernet prefix has to come before the one for VPN names.
        for (const char *n : {"eth0", "en1", "enp3s0", "envpn0"})
            QTest::addRow("%s", n) << n << 250;
        for (const char *n : {"rmnet0", "pdp_ip0", "wwan0", "mycell1"})
            QTest::addRow("%s", n) << n << 0;
        for (const char *n : {"tun0", "utun3", "myvpn", "ipsec0"})
            QTest::addRow("%s", n) << n << -100;
        // Any name that fits no other group gets 100, even lo and the empty one. Loopback is kept
        // out later by its address, not by its score.
        for (const char *n : {"bridge100", "ap0", "lo", ""})
            QTest::addRow("'%s'", n) << n << 100;
    }
    void interfaceScores()
    {
        QFETCH(QString, name);
        QFETCH(int, score);
        QCOMPARE(lanInterfaceScore(name.toStdString()), score);
    }

    void hotspotInterfaces()
    {
        // wlan2 counts only as the whole name, as wlan21 in the list below shows, and ap0 doesn't
        // stand for ap1. Case is ignored.
        for (const char *name : {"ap_br_wlan2", "ap0", "AP0", "softap0", "wlan2"})
            QVERIFY2(isHotspotInterface(name), name);
        for (const char *name : {"wlan0", "wlan21", "bridge100", "ap1", "en0"})
            QVERIFY2(!isHotspotInterface(name), name);
    }

    void addressChoice_data()
    {
        using K = ConnectivityKind;
        QTest::addColumn<std::vector<ConnectivityKind>>("kinds");
        QTest::addColumn<QStringList>("candidates"); // "interface address"
        QTest::addColumn<QString>("chosen");
        QTest::newRow("wifi prefers en0 over en1")
            << std::vector{K::wifi} << QStringList{"en1 10.0.0.7", "en0 192.168.1.5"} << "192.168.1.5";
        QTest::newRow("vpn interface only") << std::vector{K::wifi} << QStringList{"utun0 10.8.0.2"} << "";
        // On mobile data only hotspot interfaces are considered. bridge100 would score 100 and win
        // on Wi-Fi or Ethernet, but it isn't a hotspot name, so nothing is chosen.
        QTest::newRow("mobile, no hotspot") << std::vector{K::mobile} << QStringList{"bridge100 192.168.2.1"} << "";
        QTest::newRow("mobile, hotspot") << std::vector{K::mobile} << QStringList{"ap0 192.168.43.1"}
                                         << "192.168.43.1";
        QTest::newRow("none, hotspot") << std::vector{K::none} << QStringList{"en0 10.0.0.2", "softap0 192.168.43.1"}
                                       << "192.168.43.1";
        QTest::newRow("equal scores, lexical order")
            << std::vector{K::wifi} << QStringList{"wlan0 10.0.0.9", "wlan1 10.0.0.12"} << "10.0.0.12";
        QTest::newRow("ethernet over other names")
            << std::vector{K::ethernet} << QStringList{"bridge100 192.168.2.1", "eth0 172.16.4.4"} << "172.16.4.4";
        QTest::newRow("other names still count")
            << std::vector{K::ethernet} << QStringList{"bridge100 192.168.2.1"} << "192.168.2.1";
        // Link-local addresses are accepted as beacon sources and as known addresses, but a
        // station never offers one as its own.
        QTest::newRow("link-local is not usable") << std::vector{K::ethernet} << QStringList{"eth0 169.254.1.1"} << "";
        QTest::newRow("loopback is not usable") << std::vector{K::ethernet} << QStringList{"lo 127.0.0.1"} << "";
        QTest::newRow("public is not usable") << std::vector{K::ethernet} << QStringList{"eth0 8.8.8.8"} << "";
        QTest::newRow("outside 172.16/12") << std::vector{K::ethernet} << QStringList{"eth0 172.32.0.1"} << "";
        QTest::newRow("IPv6 is not usable") << std::vector{K::ethernet} << QStringList{"eth0 fe80::1"} << "";
        // A score has to be above 0 to be chosen. rmnet0 scores exactly 0, so its private address
        // is passed over even though it is the only candidate.
        QTest::newRow("cellular score 0") << std::vector{K::wifi} << QStringList{"rmnet0 10.1.1.1"} << "";
        QTest::newRow("vpn connectivity only") << std::vector{K::vpn} << QStringList{"en0 192.168.1.5"} << "";
        QTest::newRow("bluetooth and other") << std::vector{K::bluetooth, K::other} << QStringList{"en0 192.168.1.5"}
                                             << "";
        QTest::newRow("no kinds") << std::vector<ConnectivityKind>{} << QStringList{"en0 192.168.1.5"} << "";
        // One usable kind is enough: the VPN next to it doesn't block the choice, and the tunnel's
        // own address drops out through its score of -100.
        QTest::newRow("wifi with vpn") << std::vector{K::vpn, K::wifi}
                                       << QStringList{"utun1 10.8.0.2", "en0 192.168.1.5"} << "192.168.1.5";
        QTest::newRow("no candidates") << std::vector{K::wifi} << QStringList{} << "";
    }
    void addressChoice()
    {
        QFETCH(std::vector<ConnectivityKind>, kinds);
        QFETCH(QStringList, candidates);
        QFETCH(QString, chosen);
        std::vector<LanAddressCandidate> list;
        // Splits at the first space and swaps the halves: the table says "interface address",
        // while the candidate takes the address first.
        for (const auto &c : candidates)
            list.push_back({c.section(' ', 1).toStdString(), c.section(' ', 0, 0).toStdString()});
        const auto result = chooseLanAddress(kinds, list);
        QCOMPARE(QString::fromStdString(result.value_or("")), chosen);
    }

    void probingTheAddressNeverFails()
    {
        FakeReachability reachability;
        reachability.kinds = {ConnectivityKind::wifi};
        const LanInterfaceLister interfaces = [] {
            return std::vector<LanInterface>{{"lo", {"127.0.0.1"}}, {"en1", {"10.0.0.3"}}, {"en0", {"192.168.1.5"}}};
        };
        QCOMPARE(await(probeUsableLanAddress(&reachability, interfaces)), std::optional<std::string>("192.168.1.5"));
        // Each failure is tried alone with the other parts working: reachability that throws, an
        // interface list that throws, and no reachability at all. All of them must end in "no
        // address" and not in an exception.
        reachability.fails = true;
        QCOMPARE(await(probeUsableLanAddress(&reachability, interfaces)), std::nullopt);
        reachability.fails = false;
        const LanInterfaceLister failing = []() -> std::vector<LanInterface> { throw SocketError("no list"); };
        QCOMPARE(await(probeUsableLanAddress(&reachability, failing)), std::nullopt);
        QCOMPARE(await(probeUsableLanAddress(nullptr, interfaces)), std::nullopt);
    }

    void systemInterfacesAreListed()
    {
        REQUIRE_PRIVATE_NETWORK();
        const auto interfaces = systemLanInterfaces();
        const auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto &i) { return i.name == "lo"; });
        QVERIFY(lo != interfaces.end());
        QVERIFY(std::find(lo->ipv4Addresses.begin(), lo->ipv4Addresses.end(), "10.77.1.1") != lo->ipv4Addresses.end());

        // An interface that is down keeps its address, but nothing reaches
        // it there: it is not listed until it is up and connected.
        const auto hasAddress = [](const std::string &address) {
            for (const auto &interface : systemLanInterfaces()) {
                if (std::find(interface.ipv4Addresses.begin(), interface.ipv4Addresses.end(), address) !=
                    interface.ipv4Addresses.end())
                    return true;
            }
            return false;
        };
        // A veth pair acts as a cable with two ends. The address goes onto kr-lan while both ends
        // are still down, so the link can then be brought up in steps. runTool returns an empty
        // string on success and the reason otherwise.
        for (const QStringList &command : {QStringList{"link", "add", "kr-lan", "type", "veth", "peer", "name", "kr-peer"},
                                           QStringList{"addr", "add", "10.77.9.1/24", "dev", "kr-lan"}}) {
            const QString why = runTool("ip", command);
            QVERIFY2(why.isEmpty(), qPrintable(why));
        }
        QVERIFY(!hasAddress("10.77.9.1"));
        QVERIFY(runTool("ip", {"link", "set", "kr-lan", "up"}).isEmpty());
        QVERIFY2(!hasAddress("10.77.9.1"), "up, but with nothing at the other end");
        QVERIFY(runTool("ip", {"link", "set", "kr-peer", "up"}).isEmpty());
        // Polled, because the kernel may take a moment to report the link as connected once the
        // second end is up.
        QVERIFY(spinFor([&] { return hasAddress("10.77.9.1"); }));
        // Deleting one end of a veth pair removes the other with it.
        QVERIFY(runTool("ip", {"link", "del", "kr-lan"}).isEmpty());
    }

    // ---- Listening -------------------------------------------------------------------

    void heardSessionsAreListedNewestFirst()
    {
        REQUIRE_PRIVATE_NETWORK();
        FakeClock clock;
        Reports reports;
        SessionDiscovery discovery(clock, reports.hooks(clock), onLoopback());
        Published published;
        published.watch(discovery);
        await(discovery.startListening());
        QVERIFY(discovery.isListening());

        sendFrom("192.168.1.20", beaconBytes("s-a"));
        QVERIFY(spinFor([&] { return published.lists.size() == 1; }));
        QCOMPARE(published.last().front().host, std::string("192.168.1.20"));
        QCOMPARE(published.last().front().lastSeen, clock.now());

        // Without this step both sessions would carry the same lastSeen and "newest first" would
        // have no defined answer.
        clock.advance(1s);
        sendFrom("10.77.1.5", beaconBytes("s-b"));
        QVERIFY(spinFor([&] { return published.lists.size() == 2; }));
        QCOMPARE(published.lastIds(), (std::vector<std::string>{"s-b", "s-a"}));

        // A newer beacon of a session replaces its entry.
        clock.advance(1s);
        sendFrom("192.168.1.20", beaconBytes("s-a", 5));
        QVERIFY(spinFor([&] { return published.lists.size() == 3; }));
        QCOMPARE(published.lastIds(), (std::vector<std::string>{"s-a", "s-b"}));
        QCOMPARE(published.last().front().leaderTerm, int64_t(5));

        // Foreign sources and malformed datagrams change nothing; the next
        // good beacon shows that they have been read.
        sendFrom("127.0.0.1", beaconBytes("s-loopback"));
        sendFrom("203.0.113.9", beaconBytes("s-public"));
        sendFrom("10.77.1.5", "not a beacon");
        clock.advance(1s);
        sendFrom("169.254.3.4", beaconBytes("s-c"));
        QVERIFY(spinFor([&] { return published.lists.size() == 4; }));
        // Gives a list wrongly published for one of the foreign datagrams time to arrive before
        // the count is checked.
        settle();
        QCOMPARE(published.lists.size(), size_t(4));
        QCOMPARE(published.lastIds(), (std::vector<std::string>{"s-c", "s-a", "s-b"}));
        QVERIFY(reports.errors.empty());
    }

    void silentSessionsArePrunedAfterEightSeconds()
    {
        REQUIRE_PRIVATE_NETWORK();
        FakeClock clock;
        SessionDiscovery discovery(clock, {}, onLoopback());
        Published published;
        published.watch(discovery);
        await(discovery.startListening());
        sendFrom("10.77.1.5", beaconBytes("s-old"));
        QVERIFY(spinFor([&] { return published.lists.size() == 1; }));
        clock.advance(4s);
        sendFrom("10.77.1.5", beaconBytes("s-new"));
        QVERIFY(spinFor([&] { return published.lists.size() == 2; }));

        // Heard exactly 8 s ago is still listed.
        clock.advance(4s);
        QCOMPARE(published.lists.size(), size_t(2));
        QCOMPARE(discovery.discoveredSessions().size(), size_t(2));
        // The next prune drops it and publishes the shorter list.
        clock.advance(2s);
        QCOMPARE(published.lists.size(), size_t(3));
        QCOMPARE(published.lastIds(), std::vector<std::string>{"s-new"});
        // Now at 14 s. s-new was heard at 4 s, so it is 10 s old and goes too. The table becoming
        // empty is published like any other change, and the 10 s after it publish nothing more.
        clock.advance(4s);
        QCOMPARE(published.lists.size(), size_t(4));
        QVERIFY(published.last().empty());
        clock.advance(10s);
        QCOMPARE(published.lists.size(), size_t(4));
    }

    // A flood of beacons, each naming a session never heard before, costs one
    // small table whose oldest entries give way and is told at most once a
    // second, while the station's own session is kept and told at once; once
    // the flood is over a new session is told at once again.
    void aFloodOfNewSessionsNeitherGrowsNorHidesTheWatchedOne()
    {
        REQUIRE_PRIVATE_NETWORK();
        FakeClock clock;
        SessionDiscovery discovery(clock, {}, onLoopback());
        // Watched sessions are held apart from the others: they don't count towards
        // maxOtherSessions and aren't subject to the telling interval.
        discovery.setWatchedSessions({"s-own"});
        Published published;
        published.watch(discovery);
        await(discovery.startListening());
        sendFrom("192.168.1.20", beaconBytes("s-own"));
        QVERIFY(spinFor([&] { return published.lists.size() == 1; }));

        QUdpSocket flood;
        QVERIFY(flood.bind(QHostAddress("10.77.1.5"), 0));
        // A thousand different sessions in bursts of a hundred. The pause after each burst lets
        // the discovery empty its socket before the next one.
        for (int round = 0; round < 10; ++round) {
            for (int i = 0; i < 100; ++i)
                flood.writeDatagram(beaconBytes("flood-" + std::to_string(round * 100 + i)), QHostAddress(stationAddress),
                                    discovery.port());
            settle(50ms);
        }
        // The newest of the flood is one of those kept (a slow reader may
        // have lost some of the burst to the socket's buffer, not this one).
        flood.writeDatagram(beaconBytes("flood-last"), QHostAddress(stationAddress), discovery.port());
        QVERIFY(spinFor([&] {
            const auto kept = discovery.discoveredSessions();
            return std::any_of(kept.begin(), kept.end(), [](const auto &s) { return s.sessionUuid == "flood-last"; });
        }));
        // The virtual clock has stood still since s-own was told, so the interval for other
        // sessions hasn't run out and the whole flood is still untold. The table is full all the
        // same: the cap plus the watched session.
        QCOMPARE(published.lists.size(), size_t(1));
        QCOMPARE(discovery.discoveredSessions().size(), SessionDiscovery::maxOtherSessions + 1);

        sendFrom("192.168.1.20", beaconBytes("s-own", 3));
        QVERIFY(spinFor([&] { return published.lists.size() == 2; }));
        const auto own = std::find_if(published.last().begin(), published.last().end(),
                                      [](const auto &s) { return s.sessionUuid == "s-own"; });
        QVERIFY(own != published.last().end());
        QCOMPARE(own->leaderTerm, int64_t(3));
        // The news about s-own brings the complete table with it, flood entries included. This
        // also starts the interval anew for what follows.
        QCOMPARE(published.last().size(), SessionDiscovery::maxOtherSessions + 1);

        // More of the flood after that list is told a second later, once.
        for (int i = 0; i < 50; ++i)
            flood.writeDatagram(beaconBytes("late-flood-" + std::to_string(i)), QHostAddress(stationAddress),
                                discovery.port());
        settle(100ms);
        QCOMPARE(published.lists.size(), size_t(2));
        clock.advance(SessionDiscovery::otherSessionsTellInterval);
        QCOMPARE(published.lists.size(), size_t(3));
        // Nothing changed since the last list, so a second interval passes in silence. It also
        // leaves the discovery free to tell the next new session at once.
        clock.advance(SessionDiscovery::otherSessionsTellInterval);
        QCOMPARE(published.lists.size(), size_t(3));
        sendFrom("10.77.1.5", beaconBytes("s-quiet-again"));
        QVERIFY(spinFor([&] { return published.lists.size() == 4; }));
        QCOMPARE(published.last().front().sessionUuid, std::string("s-quiet-again"));
    }

    // Beacons waiting in the socket are read a bounded number at a time with
    // the loop running in between, and every one of them without a further
    // datagram to wake the socket.
    void waitingBeaconsAreReadAFewAtATime()
    {
        REQUIRE_PRIVATE_NETWORK();
        FakeClock clock;
        SessionDiscovery discovery(clock, {}, onLoopback());
        discovery.setWatchedSessions({"s-own"});
        await(discovery.startListening());
        // The nth beacon names port n: the port heard tells how many were read.
        const auto portHeard = [&discovery] {
            const auto sessions = discovery.discoveredSessions();
            // 0 stands for "nothing heard yet" and can't be mistaken for a count, as the beacons
            // sent below start at port 1.
            return sessions.empty() ? 0 : sessions.front().port;
        };
        int portWhenTheLoopRan = -1;
        // The first list queues a zero timer, which can only fire once the discovery returns to
        // the event loop. The port known at that moment tells how far the reading had come. The -1
        // makes sure that only the first list does this.
        QObject::connect(&discovery, &SessionDiscovery::sessions, &discovery, [&] {
            if (portWhenTheLoopRan < 0)
                QTimer::singleShot(0, &discovery, [&] { portWhenTheLoopRan = portHeard(); });
        });
        // Two full reads and a remainder of ten, so at least three rounds are needed. The total
        // also has to stay a valid port, because it is sent as one.
        const int total = 2 * SessionDiscovery::maxDatagramsPerRead + 10;
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress("10.77.1.5"), 0));
        // No event loop runs while these are sent, so all of them are waiting in the socket before
        // the first is read.
        for (int n = 1; n <= total; ++n) {
            Json beacon = beaconJson("s-own");
            beacon["port"] = n;
            sender.writeDatagram(QByteArray::fromStdString(json::dump(beacon)), QHostAddress(stationAddress),
                                 discovery.port());
        }
        QVERIFY(spinFor([&] { return portHeard() == total; }));
        // A value equal to the total would mean that one read took everything and held up the
        // loop. 0 or less would mean that the timer saw no beacon or never ran.
        QVERIFY2(portWhenTheLoopRan > 0 && portWhenTheLoopRan < total, qPrintable(QString::number(portWhenTheLoopRan)));
    }

    void failedBindsAreRetriedOnTheSchedule()
    {
        REQUIRE_PRIVATE_NETWORK();
        FakeClock clock;
        Reports reports;
        WarningCapture warnings;
        SocketSource sockets;
        sockets.clock = &clock;
        SessionDiscovery discovery(clock, reports.hooks(clock), onLoopback(&sockets));

        // Holds the port without sharing it, so the discovery's own bind must fail. startListening
        // still completes: the failure shows only in isListening() and the reports.
        auto blocker = std::make_unique<QUdpSocket>();
        QVERIFY(blocker->bind(QHostAddress::AnyIPv4, discovery.port(), QAbstractSocket::DontShareAddress));
        await(discovery.startListening());
        QVERIFY(!discovery.isListening());
        clock.advance(91s);
        using M = std::chrono::milliseconds;
        // The waits are 1, 2, 4, 8, 16, 30 and 30 s, doubling up to a limit of 30, which puts the
        // attempts at 1, 3, 7, 15, 31, 61 and 91 s. With the first attempt at 0 s that makes eight
        // failures.
        QCOMPARE(reports.timesOf("session-discovery-listen"),
                 (std::vector<M>{0s, 1s, 3s, 7s, 15s, 31s, 61s, 91s}));
        QCOMPARE(warnings.countStartingWith("SessionDiscovery listen failed: "), 8);
        QCOMPARE(reports.errors.front().errorType, std::string("SocketError"));

        // Free again: the next retry, 30 s later, binds.
        blocker.reset();
        clock.advance(30s);
        QVERIFY(discovery.isListening());
        QCOMPARE(reports.timesOf("session-discovery-listen").size(), size_t(8));

        // A datagram (even a foreign one) resets the schedule: once this
        // socket ends, the retry comes after 1 s, then 2 s.
        sendFrom("127.0.0.1", "junk", "127.0.0.1", discovery.port());
        settle();
        QVERIFY(sockets.latest[SessionDiscovery::SocketRole::listen]);
        sockets.latest[SessionDiscovery::SocketRole::listen]->abort();
        QVERIFY(!discovery.isListening());
        // Taken again before the clock moves, so the coming retries fail and leave a report each.
        // Had the schedule not been reset, the first of them would come after 30 s and nothing
        // would be reported within these 3 s.
        blocker = std::make_unique<QUdpSocket>();
        QVERIFY(blocker->bind(QHostAddress::AnyIPv4, discovery.port(), QAbstractSocket::DontShareAddress));
        const auto ended = ms(clock);
        clock.advance(3s);
        const auto times = reports.timesOf("session-discovery-listen");
        QCOMPARE(times.size(), size_t(10));
        QCOMPARE(times[8] - ended, M(1s));
        QCOMPARE(times[9] - ended, M(3s));
    }

    void stoppingListeningForgetsAndSilencesRetries()
    {
        REQUIRE_PRIVATE_NETWORK();
        FakeClock clock;
        Reports reports;
        WarningCapture warnings;
        SessionDiscovery discovery(clock, reports.hooks(clock), onLoopback());
        Published published;
        published.watch(discovery);
        await(discovery.startListening());
        sendFrom("10.77.1.5", beaconBytes("s-a"));
        QVERIFY(spinFor([&] { return published.lists.size() == 1; }));
        await(discovery.stopListening());
        QVERIFY(!discovery.isListening());
        QVERIFY(discovery.discoveredSessions().empty());
        // Stopping empties the table without publishing an empty list, so a user of the signal has
        // to clear its own view.
        QCOMPARE(published.lists.size(), size_t(1));
        sendFrom("10.77.1.5", beaconBytes("s-b"));
        settle();
        QCOMPARE(published.lists.size(), size_t(1));

        // A retry pending at the stop never runs.
        QUdpSocket blocker;
        QVERIFY(blocker.bind(QHostAddress::AnyIPv4, discovery.port(), QAbstractSocket::DontShareAddress));
        await(discovery.startListening());
        // The first attempt fails at once and leaves a retry pending. The stop must cancel that
        // retry: 120 s later there is still one error, and no timer is left on the clock.
        QCOMPARE(reports.errors.size(), size_t(1));
        await(discovery.stopListening());
        clock.advance(120s);
        QCOMPARE(reports.errors.size(), size_t(1));
        QCOMPARE(clock.activeTimerCount(), 0);
    }

    void aRefusedMulticastJoinKeepsListening()
    {
        REQUIRE_PRIVATE_NETWORK();
        FakeClock clock;
        Reports reports;
        WarningCapture warnings;
        // No interface given and no multicast route here: the join fails.
        SessionDiscovery discovery(clock, reports.hooks(clock));
        Published published;
        published.watch(discovery);
        await(discovery.startListening());
        QVERIFY(discovery.isListening());
        QCOMPARE(reports.errors.size(), size_t(1));
        QCOMPARE(reports.errors[0].name, std::string("session-discovery-join-multicast"));
        QCOMPARE(json::dump(reports.errors[0].data), std::string(R"({"error_type":"SocketError"})"));
        QCOMPARE(warnings.countStartingWith("SessionDiscovery multicast join failed: "), 1);

        // Unicast doesn't depend on the group, so stations that know this address are still heard.
        sendFrom("10.77.1.5", beaconBytes("s-a"));
        QVERIFY(spinFor([&] { return published.lists.size() == 1; }));
        // Neither the failed join nor its report is repeated in this minute, unlike a failed bind,
        // which is retried.
        clock.advance(60s);
        QVERIFY(discovery.isListening());
        QCOMPARE(reports.errors.size(), size_t(1));
    }

    // ---- Announcing ------------------------------------------------------------------

    void beaconsGoToTheGroupAndKnownStationsEveryTwoSeconds()
    {
        REQUIRE_PRIVATE_NETWORK();
        BeaconReceiver receiver;
        QVERIFY(receiver.open());
        FakeClock clock;
        SessionDiscovery discovery(clock, {}, onLoopback());
        // Only the first of the three is kept, so each tick sends two datagrams: one to the group
        // and one to the known station.
        discovery.addKnownAddresses({knownStation.toStdString(), "8.8.8.8", "fe80::1"});
        int provided = 0;
        await(discovery.startAnnouncing([&] {
            ++provided;
            return beaconJson("s-host");
        }));

        QVERIFY(spinFor([&] { return receiver.datagrams.size() == 2; }));
        // The provider is asked once per tick, not once per destination, so both copies carry the
        // same beacon.
        QCOMPARE(provided, 1);
        QCOMPARE(receiver.countTo("239.7.7.7"), 1);
        QCOMPARE(receiver.countTo(knownStation), 1);
        for (const auto &datagram : receiver.datagrams) {
            QCOMPARE(datagram.data(), QByteArray::fromStdString(json::dump(beaconJson("s-host"))));
            // A hop limit of 1 keeps a beacon on its own network segment, as a router would drop
            // it.
            QCOMPARE(datagram.hopLimit(), 1);
        }

        // Stops 100 ms short of the tick, so together with the next step this pins the interval to
        // 2 s from both sides.
        clock.advance(1900ms);
        settle();
        QCOMPARE(receiver.datagrams.size(), size_t(2));
        clock.advance(100ms);
        QVERIFY(spinFor([&] { return receiver.datagrams.size() == 4; }));
        clock.advance(2s);
        QVERIFY(spinFor([&] { return receiver.datagrams.size() == 6; }));
        QCOMPARE(provided, 3);

        await(discovery.stopAnnouncing());
        clock.advance(10s);
        settle();
        QCOMPARE(receiver.datagrams.size(), size_t(6));
        QCOMPARE(provided, 3);
    }

    void withoutTheGroupSocketKnownStationsStillHearTheBeacon()
    {
        REQUIRE_PRIVATE_NETWORK();
        BeaconReceiver receiver;
        QVERIFY(receiver.open());
        FakeClock clock;
        WarningCapture warnings;
        SocketSource sockets;
        sockets.clock = &clock;
        sockets.refused = SessionDiscovery::SocketRole::group;
        SessionDiscovery discovery(clock, {}, onLoopback(&sockets));
        discovery.addKnownAddresses({knownStation.toStdString()});
        await(discovery.startAnnouncing([] { return beaconJson("s-host"); }));
        QCOMPARE(warnings.countStartingWith("SessionDiscovery announce socket failed: SocketError"), 1);

        // Every 2 s tick reaches the known station; the group socket is
        // retried after 1, 2, 4 and 8 s, each retry also sending at once.
        std::vector<int> perTick;
        // Eight ticks cover 16 s. This is long enough for the group retries at 1, 3, 7 and 15 s,
        // and the next one would be due at 31 s.
        for (int tick = 0; tick < 8; ++tick) {
            const int before = receiver.countTo(knownStation);
            clock.advance(2s);
            settle(50ms);
            perTick.push_back(receiver.countTo(knownStation) - before);
        }
        // At least one and not exactly one, because a step that contains a group retry sends an
        // additional beacon to the known station.
        QVERIFY(std::all_of(perTick.begin(), perTick.end(), [](int n) { return n >= 1; }));
        QCOMPARE(receiver.countTo("239.7.7.7"), 0);
        using M = std::chrono::milliseconds;
        QCOMPARE(sockets.requests[SessionDiscovery::SocketRole::group], (std::vector<M>{0s, 1s, 3s, 7s, 15s}));

        // Once the group socket can be made, beacons reach the group too.
        sockets.refused.reset();
        // Moves from 16 s to 32 s, past the retry due at 31 s, which now gets its socket.
        clock.advance(16s);
        settle(50ms);
        QVERIFY(receiver.countTo("239.7.7.7") >= 1);
        await(discovery.stopAnnouncing());
    }

    void anEndedAnnounceSocketIsReopened()
    {
        REQUIRE_PRIVATE_NETWORK();
        BeaconReceiver receiver;
        QVERIFY(receiver.open());
        FakeClock clock;
        SocketSource sockets;
        sockets.clock = &clock;
        SessionDiscovery discovery(clock, {}, onLoopback(&sockets));
        discovery.addKnownAddresses({knownStation.toStdString()});
        await(discovery.startAnnouncing([] { return beaconJson("s-host"); }));
        QVERIFY(spinFor([&] { return receiver.countTo(knownStation) == 1; }));

        const auto ended = ms(clock);
        // Ends the socket from outside, as a system error would. The discovery has to notice this
        // by itself, since no call tells it.
        sockets.latest[SessionDiscovery::SocketRole::unicast]->abort();
        clock.advance(1s);
        QCOMPARE(sockets.requests[SessionDiscovery::SocketRole::unicast].size(), size_t(2));
        QCOMPARE(sockets.requests[SessionDiscovery::SocketRole::unicast].back() - ended, std::chrono::milliseconds(1s));
        // The second beacon comes at 1 s, before the regular tick at 2 s, so the reopened socket
        // is used at once.
        QVERIFY(spinFor([&] { return receiver.countTo(knownStation) == 2; }));
        await(discovery.stopAnnouncing());
    }

    void aFailingProviderLeavesABreadcrumb()
    {
        REQUIRE_PRIVATE_NETWORK();
        BeaconReceiver receiver;
        QVERIFY(receiver.open());
        FakeClock clock;
        Reports reports;
        SessionDiscovery discovery(clock, reports.hooks(clock), onLoopback());
        bool failing = true;
        await(discovery.startAnnouncing([&]() -> Json {
            if (failing)
                throw FormatError("no manifest");
            return beaconJson("s-host");
        }));
        // An exception from the provider doesn't leave startAnnouncing. It becomes a breadcrumb
        // naming the error type, and that tick sends nothing.
        QCOMPARE(reports.breadcrumbs.size(), size_t(1));
        QCOMPARE(reports.breadcrumbs[0].name, std::string("session.discovery_announce_failed"));
        QCOMPARE(json::dump(reports.breadcrumbs[0].data), std::string(R"({"error_type":"FormatError"})"));
        settle();
        QVERIFY(receiver.datagrams.empty());

        // Announcing goes on with the next tick.
        failing = false;
        clock.advance(2s);
        QVERIFY(spinFor([&] { return receiver.countTo("239.7.7.7") == 1; }));
        await(discovery.stopAnnouncing());
    }

    void announcingAgainSwitchesTheProviderAtOnce()
    {
        REQUIRE_PRIVATE_NETWORK();
        BeaconReceiver receiver;
        QVERIFY(receiver.open());
        FakeClock clock;
        SessionDiscovery discovery(clock, {}, onLoopback());
        await(discovery.startAnnouncing([] { return beaconJson("s-first"); }));
        QVERIFY(spinFor([&] { return receiver.datagrams.size() == 1; }));
        // Puts the switch in the middle of an interval. The second provider is sent at 1.5 s and
        // its next beacon is due at 3.5 s; a timer left running from the first start would fire at
        // 2 s.
        clock.advance(1500ms);
        await(discovery.startAnnouncing([] { return beaconJson("s-second"); }));
        QVERIFY(spinFor([&] { return receiver.datagrams.size() == 2; }));
        QVERIFY(receiver.datagrams.back().data().contains("s-second"));
        // The timer restarted: nothing at the old 2 s mark.
        clock.advance(1000ms);
        settle();
        QCOMPARE(receiver.datagrams.size(), size_t(2));
        clock.advance(1000ms);
        QVERIFY(spinFor([&] { return receiver.datagrams.size() == 3; }));
        await(discovery.stopAnnouncing());
    }

    // ---- Stations in namespaces of their own ---------------------------------------

    void stationsHearEachOtherAcrossTheBed()
    {
        StationBed bed(2);
        if (!bed.whyNot().isEmpty())
            QSKIP(qPrintable(bed.whyNot()));

        // Station 1 also owns a public address; station 2 routes it back so
        // that the kernel delivers what comes from it.
        QCOMPARE(bed.run(1, {"ip", "addr", "add", "198.51.100.1/32", "dev", "eth0"}), QString());
        QCOMPARE(bed.run(2, {"ip", "route", "add", "198.51.100.0/24", "dev", "eth0"}), QString());

        // The stations are this same test program. The main function at the end of the file sends
        // a start with --station to runStation instead of the tests.
        const QString self = QCoreApplication::applicationFilePath();
        const QString duration = "3500";
        const QString witness = "47778";
        // Station 1 knows station 2; station 2 knows nobody, so station 1
        // hears it by multicast only.
        QProcess *first = bed.start(1, self, {"--station", "1", StationBed::addressOf(2), duration, witness});
        QProcess *second = bed.start(2, self, {"--station", "2", "-", duration, witness});
        // The stations stop by themselves after 3.5 s, so 10 s leaves room for a slow start. The
        // output is read only after both have ended and is therefore complete.
        QVERIFY(first->waitForFinished(10000));
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(first->exitCode(), 0);
        QCOMPARE(second->exitCode(), 0);
        const QString heardByFirst = QString::fromLocal8Bit(first->readAllStandardOutput());
        const QString heardBySecond = QString::fromLocal8Bit(second->readAllStandardOutput());

        QVERIFY2(heardBySecond.contains("heard session-1 10.77.0.1 8443"), qPrintable(heardBySecond));
        QVERIFY2(heardByFirst.contains("heard session-2 10.77.0.2 8443"), qPrintable(heardByFirst));
        // The foreign beacons arrived and were dropped.
        QVERIFY2(heardBySecond.contains("witness public-1 198.51.100.1"), qPrintable(heardBySecond));
        QVERIFY2(heardByFirst.contains("witness loopback-1 127.0.0.1"), qPrintable(heardByFirst));
        for (const QString &output : {heardByFirst, heardBySecond}) {
            QVERIFY(!output.contains("heard public-1"));
            QVERIFY(!output.contains("heard loopback-1"));
        }
        // Each station has an identity of its own.
        const QRegularExpression identity("identity ([0-9a-f]{64})");
        const auto firstIdentity = identity.match(heardByFirst);
        const auto secondIdentity = identity.match(heardBySecond);
        QVERIFY(firstIdentity.hasMatch() && secondIdentity.hasMatch());
        QVERIFY(firstIdentity.captured(1) != secondIdentity.captured(1));
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestSessionDiscovery, {"--station", runStation})

#include "tst_session_discovery.moc"

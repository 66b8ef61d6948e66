// Peer links against a real session host on loopback: each station with its
// own SQLite store and secure storage, the host with its own store, virtual
// time for the host and for the stations. Joining by the pairing code, scans
// that travel from one station through the host to another, a host that dies
// and comes back on its port, a host that falls silent, and a host whose
// certificate is not the pinned one.

#include "core/crypto.h"
#include "core/errors.h"
#include "core/scan_hash.h"
#include "data/local_database.h"
#include "lan/peer/local_peer_link_store.h"
#include "lan/host/master_host_verdict.h"
#include "lan/peer/peer_link.h"
#include "lan/session_pairing.h"
#include "lan/session_transport.h"
#include "support/host_bed.h"
#include "support/json_compare.h"
#include "support/peer_station.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QChildEvent>
#include <QSslSocket>
#include <QTest>

#include <map>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

HostBedOptions withTickets()
{
    HostBedOptions options;
    options.manifest = bedTicketList(20);
    return options;
}

// device id -> certificate fingerprint of trust rows.
std::map<std::string, std::string> pinsOf(const std::vector<Json> &rows)
{
    std::map<std::string, std::string> pins;
    for (const auto &row : rows)
        pins[row.at("device_id").get<std::string>()] = row.at("certificate_fingerprint").get<std::string>();
    return pins;
}

// The session's scans as a store holds them, by client scan id: who made
// them and what the host committed.
Json scanRows(LocalDatabase &database)
{
    const auto scope = await(database._scopeDatabase());
    const auto rows = await(scope->query(
        "SELECT client_scan_id, device_id, raw_payload, status, message, authority, master_seq, commit_device_id, "
        "commit_leader_term, commit_sequence FROM scan_events WHERE session_uuid = ? ORDER BY client_scan_id",
        {HostBed::sessionUuid}));
    return Json(rows);
}

// A peer station: its own store in a temporary directory, its secure storage
// and LAN identity, and its link, on the stations' clock.
struct Station {
    FakeClock &clock;
    std::string deviceId;
    TempAppDir dir;
    InMemorySecureStorage storage;
    LanIdentityStore identities{storage, clock};
    std::unique_ptr<LocalDatabase> database;
    std::unique_ptr<LocalPeerLinkStore> store;
    std::unique_ptr<PeerLink> link;
    std::vector<ScanResultCardModel> applied;
    std::vector<PeerConnectionState> seen;
    std::vector<std::string> breadcrumbs;
    int heartbeats = 0;

    // Without a key the station has no LAN identity yet: its first join makes one.
    Station(FakeClock &stationClock, std::string device, std::optional<int> key)
        : clock(stationClock), deviceId(std::move(device))
    {
        database = std::make_unique<LocalDatabase>([path = dir.path().toStdString()] { return path; }, storage, false,
                                                   clock);
        await(database->activatePeerScope(HostBed::sessionUuid));
        store = std::make_unique<LocalPeerLinkStore>(*database);
        if (key) {
            const auto identity = identityFor(*key);
            await(storage.write(LanIdentityStore::storageKey(deviceId),
                                identityStorageJson(identity.privateKeyPem(), identity.certificatePem()),
                                LanIdentityStore::currentLocation()));
        }
    }
    ~Station()
    {
        if (link && !link->isClosed())
            await(link->close());
        link.reset();
        await(database->close());
    }

    PeerLink &make(ScannerSession session)
    {
        ReportingHooks hooks;
        hooks.addActionBreadcrumb = [this](const std::string &message, const Json &) {
            breadcrumbs.push_back(message);
        };
        link = std::make_unique<PeerLink>(*store, peerDeviceIdentity(deviceId), std::move(session), "op-" + deviceId,
                                          identities, PeerLink::Callbacks{}, clock, hooks);
        QObject::connect(link.get(), &PeerLink::scans, link.get(),
                         [this](const ScanResultCardModel &card) { applied.push_back(card); });
        QObject::connect(link.get(), &PeerLink::states, link.get(),
                         [this](PeerConnectionState state) { seen.push_back(state); });
        QObject::connect(link.get(), &PeerLink::rosterUpdates, link.get(), [this] { ++heartbeats; });
        return *link;
    }
    ScanResultCardModel scan(const std::string &scanId, const std::string &payload)
    {
        return await(link->submitScan(bedScan(scanId, payload, clock.now()), payload));
    }
    bool hasApplied(const std::string &scanId) const
    {
        return std::any_of(applied.begin(), applied.end(),
                           [&](const ScanResultCardModel &card) { return card.clientScanId() == scanId; });
    }
};

// A real host on loopback (with a LAN address, so admissions are committed at
// once) and the stations that join it by its pairing code.
struct Session {
    HostBed bed;
    FakeClock clock{Clock::system().now()}; // the stations' clock
    std::vector<std::unique_ptr<Station>> stations;

    explicit Session(HostBedOptions options = withTickets()) : bed(std::move(options))
    {
        bed.setLanAddress("127.0.0.1");
        bed.start();
    }
    // The stations leave first, and the host finishes with what they sent
    // (its store queues work in order) before the bed closes that store.
    ~Session()
    {
        for (const auto &station : stations)
            await(station->link->close());
        if (bed.port() != 0) {
            spinFor([&] { return bed.host().peerCount() == 0; });
            await(bed.store().loadMaxMasterSeq(HostBed::sessionUuid));
        }
        stations.clear();
    }

    // The peer session of the host's current pairing code, as a station reads it.
    ScannerSession pairingCode() { return parsePairingPayload(bed.host().session().pairingPayload(), clock); }
    Station &join(const std::string &deviceId, int key)
    {
        auto &station = *stations.emplace_back(std::make_unique<Station>(clock, deviceId, key));
        await(station.make(pairingCode()).connect());
        return station;
    }
    bool allConnected() const
    {
        return std::all_of(stations.begin(), stations.end(), [](const auto &station) {
            return station->link->state() == PeerConnectionState::connected;
        });
    }
    // The host's clock (stopped while it was frozen or gone) moves on to the stations' time.
    void catchUpHost()
    {
        bed.clock().advance(std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() -
                                                                                 bed.clock().monotonic()));
    }
    // Virtual time stands still while a station is on its way in: a TLS
    // handshake takes real time.
    void awaitAttempts()
    {
        spinFor([&] {
            return std::none_of(stations.begin(), stations.end(), [](const auto &station) {
                return station->link->state() == PeerConnectionState::connecting;
            });
        }, 5s);
    }
    // Moves time on in steps of a second, the host's too unless it is frozen
    // or gone. With the host running, every step waits for the heartbeat it
    // sends each connected station.
    void advance(std::chrono::milliseconds by, bool hostRuns = true)
    {
        while (by > 0ms) {
            awaitAttempts();
            const auto step = std::min<std::chrono::milliseconds>(by, 1000ms);
            by -= step;
            std::map<Station *, int> before;
            for (const auto &station : stations) {
                if (station->link->state() == PeerConnectionState::connected)
                    before[station.get()] = station->heartbeats;
            }
            if (hostRuns)
                bed.clock().advance(step);
            clock.advance(step);
            if (hostRuns && step == 1000ms)
                spinFor([&] {
                    return std::all_of(before.begin(), before.end(),
                                       [](const auto &entry) { return entry.first->heartbeats > entry.second; });
                }, 2s);
            spinFor([] { return false; }, 10ms);
        }
        awaitAttempts();
    }
};

// What reaches the host's listener once TLS is through: the connections it
// accepts (their sockets become its children) and the bytes they bring.
class ListenerTap : public QObject {
public:
    explicit ListenerTap(QObject *server) { server->installEventFilter(this); }
    int connections = 0;
    QByteArray received;

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::ChildAdded)
            return false;
        auto *socket = qobject_cast<QSslSocket *>(static_cast<QChildEvent *>(event)->child());
        if (!socket)
            return false;
        ++connections;
        // Connected before the listener's own reader, so nothing is read away first.
        QObject::connect(socket, &QIODevice::readyRead, this,
                         [this, socket] { received += socket->peek(socket->bytesAvailable()); });
        received += socket->peek(socket->bytesAvailable());
        return false;
    }
};

} // namespace

class TestPeerLinkWithHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aStationJoinsByThePairingCode()
    {
        Session s;
        const ScannerSession code = s.pairingCode();
        QVERIFY(!code.sessionSecret());
        Station station(s.clock, "door-1", std::nullopt);
        auto &link = station.make(code);
        await(link.connect());
        QCOMPARE(link.state(), PeerConnectionState::connected);
        QCOMPARE(link.masterDeviceId(), std::optional<std::string>(HostBed::hostDeviceId));
        QCOMPARE(link.hostCapabilities(),
                 (std::set<std::string>{"guest-capture-v1", "ticket-notes-v1", "admission-time-v1", "manifest-pages-v1"}));
        const std::string own = await(station.identities.load("door-1")).fingerprint();
        const std::string hostPin = s.bed.identity().fingerprint();

        // The welcome left the secret to come back with, and the host's trust, in the station's file.
        const auto saved = await(station.database->loadScannerSession(HostBed::sessionUuid));
        QVERIFY(saved);
        QCOMPARE(saved->sessionSecret(), std::optional<std::string>(HostBed::sessionSecret));
        QCOMPARE(saved->masterDeviceId(), std::optional<std::string>(HostBed::hostDeviceId));
        QCOMPARE(saved->hostCertificateFingerprint(), std::optional<std::string>(hostPin));
        QCOMPARE(saved->pairingProtocolVersion(), int64_t(3));
        const std::map<std::string, std::string> bothPinned{{HostBed::hostDeviceId, hostPin}, {"door-1", own}};
        QCOMPARE(pinsOf(await(station.database->loadTrustedDevices(HostBed::sessionUuid))), bothPinned);
        QCOMPARE(pinsOf(await(station.database->loadTrustedCommitCertificates(HostBed::sessionUuid))), bothPinned);

        // The host keeps the station under the certificate it just made, and
        // the code it came with is spent: a second station cannot use it.
        const auto roster = await(s.bed.store().loadRoster(HostBed::sessionUuid));
        QVERIFY(std::any_of(roster.begin(), roster.end(), [&](const RosterEntry &entry) {
            return entry.deviceId() == "door-1" && entry.certificateFingerprint() == own;
        }));
        QVERIFY(s.bed.host().session().joinToken() != code.joinToken());
        Station late(s.clock, "door-2", 2);
        const auto refused = failureOf(late.make(code).connect());
        QCOMPARE(errorTypeName(refused), std::string("WebSocketUpgradeError"));
        QVERIFY(late.link->fatalError());
        QCOMPARE(s.bed.host().peerCount(), 1);
    }

    // A list larger than the largest message a station takes whole reaches
    // it all the same, a page at a time after its welcome.
    void aListLargerThanOneMessageReachesTheStation()
    {
        std::vector<TicketSnapshot> tickets;
        for (int n = 1; n <= 14000; ++n) {
            auto fields = bedTicket(n).fields();
            fields.note = std::string(10000, 'n');
            if (n == 14000)
                fields.ticketHolderName = "Zoë O’Brien \U0001F39F";
            tickets.emplace_back(std::move(fields));
        }
        HostBedOptions options;
        options.manifest = OfflineManifest({.eventUuid = HostBed::eventUuid, .manifestHash = "manifest-long",
                                            .tickets = std::move(tickets)});
        QVERIFY(json::dump(manifestWire(*options.manifest)).size() > maxSessionMessageBytes);
        Session s(options);
        Station station(s.clock, "door-1", 1);
        auto &link = station.make(s.pairingCode());
        std::vector<std::pair<qint64, qint64>> progress;
        QObject::connect(&link, &PeerLink::listProgress, &link,
                         [&](qint64 received, qint64 total) { progress.emplace_back(received, total); });
        await(link.connect());
        QVERIFY(spinFor([&] { return link.manifest().has_value(); }, 60s));
        QCOMPARE(link.manifest()->tickets().size(), size_t(14000));
        QCOMPARE(link.manifest()->tickets().back().guestTicketUuid(), std::string("guest-14000"));
        QCOMPARE(link.manifest()->tickets().back().ticketHolderName(), std::string("Zoë O’Brien \U0001F39F"));
        QCOMPARE(link.state(), PeerConnectionState::connected);
        QVERIFY(progress.size() > 100);
        QCOMPARE(progress.back(), (std::pair<qint64, qint64>(14000, 14000)));
        const auto stored = await(station.database->loadManifest(HostBed::eventUuid));
        QVERIFY(stored);
        QCOMPARE(stored->tickets().size(), size_t(14000));
        QCOMPARE(stored->manifestHash(), std::string("manifest-long"));
    }

    void aScanAtOneStationReachesTheOther_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<bool>("admittedBeforeAtTheOther");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("a ticket of the list") << "TICKET-1" << false << int(ScanStatus::accepted) << hostConfirmedText;
        QTest::newRow("no ticket of the list") << "TICKET-99" << false << int(ScanStatus::unknownTicket)
                                               << "Ticket is not in the current host manifest.";
        QTest::newRow("admitted before at the other station")
            << "TICKET-1" << true << int(ScanStatus::duplicateOfflineScan)
            << "Another device already checked in this ticket. First scan wins.";
    }
    void aScanAtOneStationReachesTheOther()
    {
        QFETCH(QString, payload);
        QFETCH(bool, admittedBeforeAtTheOther);
        QFETCH(int, status);
        QFETCH(QString, message);
        Session s;
        auto &first = s.join("door-1", 1);
        auto &second = s.join("door-2", 2);
        if (admittedBeforeAtTheOther) {
            QCOMPARE(second.scan("earlier", payload.toStdString()).status(), ScanStatus::accepted);
            QVERIFY(spinFor([&] { return first.hasApplied("earlier"); }));
        }

        // The station shows the host's verdict, not its own guess.
        const auto card = first.scan("door-1-scan", payload.toStdString());
        QCOMPARE(int(card.status()), status);
        QCOMPARE(QString::fromStdString(card.message()), message);
        QCOMPARE(card.authority(), ScanAuthority::hostCommit);
        QCOMPARE(card.commitDeviceId(), std::optional<std::string>(HostBed::hostDeviceId));

        // The other station holds it as the host committed it: same rows, same signed log.
        QVERIFY(spinFor([&] { return second.hasApplied("door-1-scan"); }));
        const Json atHost = scanRows(s.bed.store());
        QCOMPARE(atHost.size(), size_t(admittedBeforeAtTheOther ? 2 : 1));
        KR_COMPARE_JSON(scanRows(*second.database), atHost);
        KR_COMPARE_JSON(scanRows(*first.database), atHost);
        const auto log = await(s.bed.store().loadCommitLog(HostBed::sessionUuid));
        KR_COMPARE_JSON(Json(await(second.database->loadCommitLog(HostBed::sessionUuid))), Json(log));
        KR_COMPARE_JSON(Json(await(first.database->loadCommitLog(HostBed::sessionUuid))), Json(log));
    }

    void aHostThatDiesAndComesBackLosesNothing()
    {
        Session s;
        auto &first = s.join("door-1", 1);
        auto &second = s.join("door-2", 2);
        QCOMPARE(first.scan("before-1", "TICKET-1").status(), ScanStatus::accepted);
        QCOMPARE(second.scan("before-2", "TICKET-2").status(), ScanStatus::accepted);
        QVERIFY(spinFor([&] { return first.hasApplied("before-2") && second.hasApplied("before-1"); }));

        // The host's process ends while it works on a scan of each station:
        // no stop, no goodbye, whatever it got done or not.
        const auto submit = [&](Station &station, const std::string &id, const std::string &payload) {
            return TaskProbe(station.link->submitScan(bedScan(id, payload, s.clock.now()), payload));
        };
        const auto inFlightAtFirst = submit(first, "in-flight-1", "TICKET-6");
        const auto inFlightAtSecond = submit(second, "in-flight-2", "TICKET-7");
        QVERIFY(spinFor([&] { return scanRows(s.bed.store()).size() == 4; }));
        const quint16 port = s.bed.port();
        s.bed.setSession(s.bed.host().session());
        s.bed.kill();
        QVERIFY(spinFor([&] {
            return first.link->state() == PeerConnectionState::disconnected &&
                   second.link->state() == PeerConnectionState::disconnected && inFlightAtFirst.done() &&
                   inFlightAtSecond.done();
        }));
        QVERIFY(!inFlightAtFirst.failed() && !inFlightAtSecond.failed());

        // Scans while it is gone stay provisional: one ticket at both
        // stations, and one the host admitted before it went, which the
        // station holding that admission sees at once as a conflict.
        const std::vector<std::tuple<Station *, std::string, std::string, ScanStatus>> away{
            {&first, "away-1", "TICKET-3", ScanStatus::provisional},
            {&first, "away-both-1", "TICKET-5", ScanStatus::provisional},
            {&second, "away-2", "TICKET-4", ScanStatus::provisional},
            {&second, "away-both-2", "TICKET-5", ScanStatus::provisional},
            {&second, "away-again", "TICKET-1", ScanStatus::syncConflict}};
        for (const auto &[station, id, payload, status] : away) {
            const auto card = station->scan(id, payload);
            QCOMPARE(card.status(), status);
            QCOMPARE(card.authority(), ScanAuthority::provisional);
        }
        // The stations keep trying, and failing, while nothing listens.
        s.advance(3s, false);
        QVERIFY(!first.link->fatalError() && !second.link->fatalError());
        QCOMPARE(first.link->state(), PeerConnectionState::disconnected);

        // A new host on the same store, identity and port; the stations come back by themselves.
        s.catchUpHost();
        s.bed.setListenPort(port);
        s.bed.start();
        QCOMPARE(s.bed.port(), port);
        for (int tries = 0; tries < 15 && !s.allConnected(); ++tries)
            s.advance(1s);
        QVERIFY(s.allConnected());

        // Every scan committed once, and every store holds what the host holds.
        const auto caughtUp = [&] {
            const Json atHost = scanRows(s.bed.store());
            return atHost.size() == 9 && scanRows(*first.database) == atHost && scanRows(*second.database) == atHost;
        };
        for (int tries = 0; tries < 10 && !caughtUp(); ++tries)
            s.advance(1s);
        const Json atHost = scanRows(s.bed.store());
        KR_COMPARE_JSON(scanRows(*first.database), atHost);
        KR_COMPARE_JSON(scanRows(*second.database), atHost);
        QCOMPARE(atHost.size(), size_t(9));
        std::set<int64_t> sequences;
        std::map<std::string, int> admissions;
        std::map<std::string, std::string> statuses;
        for (const auto &row : atHost) {
            KR_COMPARE_JSON(row["authority"], "hostCommit");
            sequences.insert(row["master_seq"].get<int64_t>());
            statuses[row["client_scan_id"].get<std::string>()] = row["status"].get<std::string>();
            if (row["status"] == "accepted")
                ++admissions[row["raw_payload"].get<std::string>()];
        }
        QCOMPARE(sequences, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        QCOMPARE(admissions, (std::map<std::string, int>{{"TICKET-1", 1}, {"TICKET-2", 1}, {"TICKET-3", 1},
                                                         {"TICKET-4", 1}, {"TICKET-5", 1}, {"TICKET-6", 1},
                                                         {"TICKET-7", 1}}));
        QCOMPARE(statuses["before-1"], std::string("accepted"));
        QCOMPARE(statuses["away-again"], std::string("duplicateOfflineScan"));
        const auto log = await(s.bed.store().loadCommitLog(HostBed::sessionUuid));
        QCOMPARE(log.size(), size_t(9));
        KR_COMPARE_JSON(Json(await(first.database->loadCommitLog(HostBed::sessionUuid))), Json(log));
        KR_COMPARE_JSON(Json(await(second.database->loadCommitLog(HostBed::sessionUuid))), Json(log));
    }

    void aHostThatFallsSilentIsReportedLost()
    {
        Session s;
        auto &station = s.join("door-1", 1);
        // Its heartbeats keep the link well past the 8 s watchdog, and the
        // link's answers keep the host's own 8 s silence limit away.
        s.advance(20s);
        QCOMPARE(station.link->state(), PeerConnectionState::connected);
        QVERIFY(station.heartbeats >= 20);
        QCOMPARE(s.bed.host().peerCount(), 1);
        QVERIFY(station.breadcrumbs.empty());

        // The host's process is frozen: its socket stays open, nothing comes over it.
        s.advance(7s, false);
        QCOMPARE(station.link->state(), PeerConnectionState::connected);
        QTest::ignoreMessage(QtWarningMsg, "PeerLink: master heartbeat timed out");
        s.advance(3s, false);
        QCOMPARE(station.link->state(), PeerConnectionState::masterLost);
        QCOMPARE(station.breadcrumbs, std::vector<std::string>{"peer.heartbeat_timed_out"});
        s.advance(30s, false);
        QCOMPARE(station.link->state(), PeerConnectionState::masterLost);
        QCOMPARE(int(std::count(station.seen.begin(), station.seen.end(), PeerConnectionState::connecting)), 1);
        QCOMPARE(s.bed.host().peerCount(), 1);

        // Thawed, the host catches up on its timers, drops the station that
        // went quiet, and the station joins again by itself.
        s.catchUpHost();
        QVERIFY(spinFor([&] { return station.link->state() == PeerConnectionState::disconnected; }));
        for (int tries = 0; tries < 5 && station.link->state() != PeerConnectionState::connected; ++tries)
            s.advance(1s);
        QCOMPARE(station.link->state(), PeerConnectionState::connected);
        QCOMPARE(s.bed.host().peerCount(), 1);
    }

    void theTokenGoesOnlyToThePinnedHost_data()
    {
        QTest::addColumn<bool>("pinned");
        QTest::newRow("the pinned certificate") << true;
        QTest::newRow("another certificate") << false;
    }
    void theTokenGoesOnlyToThePinnedHost()
    {
        QFETCH(bool, pinned);
        Session s;
        ListenerTap tap(s.bed.lastServer());
        ScannerSession code = s.pairingCode();
        const QByteArray bearer = "Bearer " + QByteArray::fromStdString(*code.joinToken());
        if (!pinned)
            code = code.copyWith({.hostCertificateFingerprint = crypto::sha256Hex(std::string("another host"))});
        Station station(s.clock, "door-1", 1);
        const auto failure = failureOf(station.make(code).connect());
        if (pinned) {
            // The tap sees what the host reads.
            QVERIFY(!failure);
            QCOMPARE(tap.connections, 1);
            QVERIFY(tap.received.contains(bearer));
            QCOMPARE(s.bed.host().peerCount(), 1);
            return;
        }
        QCOMPARE(errorTypeName(failure), std::string("TlsHandshakeError"));
        QCOMPARE(errorTypeName(station.link->fatalError()), std::string("TlsHandshakeError"));
        QCOMPARE(tap.connections, 0);
        QVERIFY(tap.received.isEmpty());
        QCOMPARE(s.bed.host().peerCount(), 0);
        QVERIFY(s.bed.announcedRosters().empty());
        // Refused for good: no second try.
        s.advance(30s);
        QCOMPARE(int(std::count(station.seen.begin(), station.seen.end(), PeerConnectionState::connecting)), 1);
        QCOMPARE(tap.connections, 0);
    }
};

QTEST_GUILESS_MAIN(TestPeerLinkWithHost)
#include "tst_peer_link_with_host.moc"

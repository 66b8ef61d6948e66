// The session coordinator: without a role, and in its roles with a real
// host and a real link on private loopback addresses of the test's own
// network.

#include "lan/coordinator/local_session_coordinator.h"

#include "core/errors.h"
#include "core/scan_hash.h"
#include "lan/session_transport.h"
#include "platform/fake_network_reachability.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/private_network.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <map>
#include <set>

using namespace kr;
using kr::test::await;

namespace {

const QStringList stationAddresses{"10.88.0.1", "10.88.0.2", "10.88.0.3"};
const std::string eventUuid = "e-coord";

OfflineManifest manifestOf(int64_t revision, std::string hash = "m-1")
{
    OfflineManifest::Fields f;
    f.eventUuid = eventUuid;
    f.eventName = "Gala";
    f.manifestHash = std::move(hash);
    f.generatedAt = Timestamp::local(2026, 3, 14, 17, 0, 0);
    f.revision = revision;
    f.cursor = "c-" + std::to_string(revision);
    for (int i = 1; i <= 5; ++i) {
        TicketSnapshot::Fields t;
        t.eventUuid = eventUuid;
        t.guestTicketUuid = "gt-" + std::to_string(i);
        t.qrPayloadHash = scanPayloadHash("T-" + std::to_string(i));
        t.ticketName = "General";
        t.ticketHolderName = "Guest";
        f.tickets.emplace_back(std::move(t));
    }
    return OfflineManifest(std::move(f));
}

struct Station {
    // On `clock` when given (the store keeps the real one), else on the real clock.
    Station(std::string deviceId, QString address, Clock *clock = nullptr)
        : database([path = dir.path().toStdString()] { return path; }, storage, false)
    {
        await(database.activateAccountScope("op-" + deviceId));
        DiscoverySettings discovery;
        discovery.port = quint16(40000 + QRandomGenerator::global()->bounded(20000));
        discovery.multicastInterface = QNetworkInterface::interfaceFromName("lo");
        coordinator = std::make_unique<LocalSessionCoordinator>(
            [this](Json operation) -> QCoro::Task<Json> {
                operations.push_back(operation);
                if (onlineFailure)
                    throw StateError("An authorized online scanner is unavailable.");
                co_return Json::object();
            },
            database,
            DeviceIdentity({.deviceId = deviceId,
                            .deviceName = "Station " + deviceId,
                            .platform = "linux",
                            .appVersion = "1.0.0",
                            .hostCapable = true,
                            .createdAt = Timestamp::local(2026, 1, 1)}),
            LocalSessionCoordinator::Services{
                .secureStorage = storage,
                .reachability = &reachability,
                .clock = clock ? *clock : Clock::system(),
                .hooks = {},
                .discovery = discovery,
                .interfaces = [address] { return std::vector<LanInterface>{{"eth0", {address.toStdString()}}}; }});
    }
    ~Station()
    {
        if (coordinator)
            await(coordinator->stop());
        coordinator.reset();
        await(database.close());
    }
    LocalSessionCoordinator &operator*() { return *coordinator; }
    LocalSessionCoordinator *operator->() { return coordinator.get(); }

    test::TempAppDir dir;
    InMemorySecureStorage storage;
    FakeNetworkReachability reachability{{ConnectivityKind::ethernet}};
    LocalDatabase database;
    std::vector<Json> operations;
    bool onlineFailure = true;
    std::unique_ptr<LocalSessionCoordinator> coordinator;
};

ScannerSession hostOn(Station &station, int64_t term = 1)
{
    return await(station->hostSession("op-host", term, manifestOf(1), std::string("Door"), std::nullopt));
}

ScannerSession joinTo(Station &peer, const ScannerSession &hosted)
{
    return await(peer->joinAsPeer(peer->parsePairingPayload(hosted.pairingPayload()), std::string("op-peer")));
}

// Station a hosts, a peer joins and goes, and a stops and resumes its saved
// session, which had a peer; gives that session, none when it was not saved.
std::optional<ScannerSession> resumedAfterAPeer(Station &a)
{
    const auto hosted = hostOn(a);
    {
        Station b("dev-b", stationAddresses[1]);
        joinTo(b, hosted);
        if (!test::spinFor([&] { return a->rosterCount() == 2; }))
            return std::nullopt;
    }
    auto saved = await(a.database.loadScannerSession(hosted.sessionUuid()));
    await(a->stop());
    if (saved)
        await(a->resumeHostSession(*saved, manifestOf(1)));
    return saved;
}

// An admission of ticket T-n at `station`, in its current session.
ScanResultCardModel admissionAt(Station &station, const std::string &scanId, int ticket, Timestamp at)
{
    ScanResultCardModel::Fields f;
    f.id = f.clientScanId = scanId;
    f.rawPayloadHash = scanPayloadHash("T-" + std::to_string(ticket));
    f.status = ScanStatus::accepted;
    f.localVerdict = ScanStatus::accepted;
    f.eventUuid = eventUuid;
    f.sessionUuid = station->session()->sessionUuid();
    f.guestTicketUuid = "gt-" + std::to_string(ticket);
    f.capturedAt = f.latestSeenAt = at;
    f.deviceId = station->device().deviceId();
    f.deviceName = station->device().deviceName();
    f.message = "Checked in";
    f.syncStatus = SyncStatus::pendingBackend;
    return ScanResultCardModel(f);
}

// The beacon `host`'s station sends, as another station hears it.
DiscoveredSession beaconOf(const ScannerSession &hosted, const QString &address)
{
    return DiscoveredSession{.sessionUuid = hosted.sessionUuid(),
                             .eventUuid = hosted.eventUuid(),
                             .host = address.toStdString(),
                             .port = int(*hosted.localPort()),
                             .leaderTerm = hosted.leaderTerm(),
                             .masterDeviceId = hosted.masterDeviceId(),
                             .protocolVersion = 3,
                             .lastSeen = Clock::system().now()};
}

// Moves virtual time on, letting real sockets and the store work between.
void step(test::FakeClock &clock, std::chrono::milliseconds by)
{
    clock.advance(by);
    test::spinFor([] { return false; }, std::chrono::milliseconds(20));
}

// Three stations on virtual time, and every term b and c host.
struct ThreeStations {
    test::FakeClock clock{Clock::system().now()};
    // Outlives the stations, whose ends still notify.
    std::map<std::string, std::set<int64_t>> hostedTerms;
    Station a{"dev-a", stationAddresses[0], &clock};
    Station b{"dev-b", stationAddresses[1], &clock};
    Station c{"dev-c", stationAddresses[2], &clock};

    // A hosts and b and c join it, until both hold its roster of three.
    bool hostAtA()
    {
        const auto hosted = hostOn(a);
        joinTo(b, hosted);
        // Join codes are single-use: the next one is the rotated code.
        if (!test::spinFor([&] { return a->session()->joinToken() != hosted.joinToken(); }))
            return false;
        joinTo(c, *a->session());
        for (int i = 0; i < 3; ++i)
            step(clock, std::chrono::seconds(1));
        if (!test::spinFor([&] { return b->roster().size() == 3 && c->roster().size() == 3; }))
            return false;
        for (Station *station : {&b, &c}) {
            const auto *coordinator = station->coordinator.get();
            QObject::connect(coordinator, &LocalSessionCoordinator::changed, coordinator, [this, station] {
                if ((*station)->isHosting())
                    hostedTerms[(*station)->device().deviceId()].insert((*station)->session()->leaderTerm());
            });
        }
        return true;
    }
};

std::string failureText(std::function<void()> run)
{
    try {
        run();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no failure";
}

DeviceIdentity stationIdentity(std::string id)
{
    return DeviceIdentity({.deviceId = std::move(id),
                           .deviceName = "Door scanner",
                           .platform = "linux",
                           .appVersion = "1.0.0",
                           .hostCapable = true,
                           .createdAt = Timestamp::local(2026, 1, 1)});
}

// A station on virtual time that never takes a role: a store in a temporary
// directory, secure storage in memory, beacons on a port of its own.
struct QuietStation {
    explicit QuietStation(std::string deviceId = "dev-a")
        : database([path = dir.path().toStdString()] { return path; }, storage, false, clock)
    {
        await(database.activateAccountScope("user-1"));
        DiscoverySettings discovery;
        discovery.port = quint16(40000 + QRandomGenerator::global()->bounded(20000));
        discovery.multicastInterface = QNetworkInterface::interfaceFromName("lo");
        coordinator = std::make_unique<LocalSessionCoordinator>(
            [this](Json operation) -> QCoro::Task<Json> {
                operations.push_back(operation);
                co_return Json::object();
            },
            database, stationIdentity(std::move(deviceId)),
            LocalSessionCoordinator::Services{.secureStorage = storage,
                                              .reachability = &reachability,
                                              .clock = clock,
                                              .hooks = {},
                                              .discovery = discovery});
    }
    ~QuietStation()
    {
        coordinator.reset();
        await(database.close());
    }

    test::TempAppDir dir;
    InMemorySecureStorage storage;
    test::FakeClock clock{Clock::system().now()};
    FakeNetworkReachability reachability{{ConnectivityKind::ethernet}};
    LocalDatabase database;
    std::vector<Json> operations;
    std::unique_ptr<LocalSessionCoordinator> coordinator;
};

} // namespace

class TestLocalSessionCoordinator : public QObject {
    Q_OBJECT
    QString _noNetwork;

private Q_SLOTS:
    void initTestCase() { _noNetwork = test::enterPrivateNetwork(stationAddresses); }
    void init()
    {
        if (!_noNetwork.isEmpty())
            QSKIP(qPrintable(_noNetwork));
    }

    void withoutARole()
    {
        QuietStation station;
        auto &c = *station.coordinator;
        QVERIFY(!c.session() && !c.manifest() && !c.status());
        QCOMPARE(c.transitionGeneration(), uint64_t(0));
        QVERIFY(c.roster().empty());
        QCOMPARE(c.rosterCount(), 0);
        QVERIFY(c.rosterLabels().empty());
        QVERIFY(!c.hasDuplicateRosterLabels());
        QVERIFY(!c.hostLabel());
        QCOMPARE(c.outdatedPeerCount(), 0);
        try {
            await(c.submitCaptureOperation(Json{{"type", "preview_capture"}}));
            QFAIL("ran an operation without a session");
        } catch (const FormatError &error) {
            QCOMPARE(std::string(error.what()), std::string("An active scanner session is required."));
        }
        QVERIFY(station.operations.empty());
    }

    void scansWithoutARoleAreOnlyStored()
    {
        QuietStation station;
        auto &c = *station.coordinator;
        int results = 0;
        connect(&c, &LocalSessionCoordinator::scanResults, this, [&] { ++results; });
        connect(&c, &LocalSessionCoordinator::inboundScans, this, [&] { ++results; });
        ScanResultCardModel::Fields f;
        f.id = f.clientScanId = "scan-1";
        f.rawPayloadHash = scanPayloadHash("T-1");
        f.status = ScanStatus::accepted;
        f.eventUuid = "e-1";
        f.capturedAt = f.latestSeenAt = station.clock.now();
        f.deviceId = "dev-a";
        f.deviceName = "Door scanner";
        f.message = "Checked in";
        const ScanResultCardModel card(f);
        QCOMPARE(await(c.submitScan(card, std::string("T-1"))), card);
        QTest::qWait(20);
        QCOMPARE(results, 0);
        auto scope = await(station.database._scopeDatabase());
        const auto rows = await(scope->query("SELECT client_scan_id, raw_payload, status FROM scan_events", {}));
        QCOMPARE(rows.size(), size_t(1));
        QVERIFY(rows[0]["client_scan_id"] == "scan-1");
        QVERIFY(rows[0]["raw_payload"] == "T-1");
    }

    void stopClearsAtOnceAndEndsBrowsing()
    {
        QuietStation station;
        auto &c = *station.coordinator;
        await(c.startDiscovery());
        QVERIFY(c.discovery().isListening());
        int notices = 0;
        connect(&c, &LocalSessionCoordinator::changed, this, [&] { ++notices; });

        // Two stops in a row: only the newest ends browsing, and each raises the generation.
        auto first = c.stop();
        QCOMPARE(notices, 1);
        QCOMPARE(c.transitionGeneration(), uint64_t(1));
        auto second = c.stop();
        QCOMPARE(c.transitionGeneration(), uint64_t(2));
        await(std::move(first));
        await(std::move(second));
        QVERIFY(!c.discovery().isListening());
        QCOMPARE(notices, 2);

        await(c.startDiscovery());
        await(c.stopDiscovery());
        QVERIFY(!c.discovery().isListening());
    }

    void readsPairingTextsOnItsClock()
    {
        QuietStation station;
        Json payload{{"type", "korimbet_raruda_join"}, {"protocol_version", 3}, {"session_uuid", "s"},
                     {"event_uuid", "e"}, {"master_device_id", "m"}, {"host_certificate_fingerprint", std::string(64, 'f')},
                     {"join_token", "t"}, {"expires_at", station.clock.now().addSeconds(10).toIso8601()}};
        QCOMPARE(station.coordinator->parsePairingPayload(json::dump(payload)).startedAt(), station.clock.now());
        station.clock.advance(std::chrono::seconds(10));
        QVERIFY_THROWS_EXCEPTION(FormatError, station.coordinator->parsePairingPayload(json::dump(payload)));
    }

    void hostsAndJoins()
    {
        Station a("dev-a", stationAddresses[0]);
        Station b("dev-b", stationAddresses[1]);
        const auto hosted = hostOn(a);
        QCOMPARE(a->status(), std::optional<std::string>(session_status::hosting));
        QCOMPARE(hosted.role(), SessionRole::master);
        QCOMPARE(hosted.localIp(), std::optional<std::string>("10.88.0.1"));
        QVERIFY(hosted.localPort());
        QCOMPARE(hosted.joinToken()->size(), size_t(12));
        QCOMPARE(hosted.sessionSecret()->size(), size_t(32));
        QCOMPARE(a->hostLabel(), std::optional<std::string>("Door"));
        QVERIFY(a->discovery().isListening());

        const auto joined = joinTo(b, hosted);
        QCOMPARE(joined.sessionUuid(), hosted.sessionUuid());
        QVERIFY(test::spinFor([&] { return b->status() == std::string(session_status::connected); }));
        QVERIFY(test::spinFor([&] { return a->rosterCount() == 2; }));
        QCOMPARE(a->roster().front().deviceId(), std::string("dev-a"));
        QVERIFY(test::spinFor([&] { return b->rosterCount() == 2; }));
        QCOMPARE(b->hostLabel(), std::optional<std::string>("Door"));
        // Both pin each other's certificates.
        QCOMPARE(b->trustedFingerprints().at("dev-a"), *hosted.hostCertificateFingerprint());
        QVERIFY(test::spinFor([&] { return a->trustedFingerprints().count("dev-b") == 1; }));
    }

    void newerHostSessionWins()
    {
        Station a("dev-a", stationAddresses[0]);
        auto first = a->hostSession("op", 1, manifestOf(1), std::nullopt, std::nullopt);
        auto second = a->hostSession("op", 1, manifestOf(1), std::nullopt, std::nullopt);
        QCOMPARE(QString::fromStdString(failureText([&] { await(std::move(first)); })),
                 QString("The scanner session changed while connecting."));
        const auto hosted = await(std::move(second));
        QVERIFY(a->isHosting());
        QCOMPARE(a->session()->sessionUuid(), hosted.sessionUuid());
        QCOMPARE(a->transitionGeneration(), uint64_t(2));
    }

    void refusedJoinsLeaveTheRole()
    {
        Station a("dev-a", stationAddresses[0]);
        const auto hosted = hostOn(a);
        const uint64_t generation = a->transitionGeneration();
        const auto outdated = hosted.copyWith({.role = SessionRole::peer, .pairingProtocolVersion = 2});
        QCOMPARE(failureText([&] { await(a->joinAsPeer(outdated, std::nullopt)); }),
                 std::string("Update and re-pair this session. Pending scans are retained."));
        QCOMPARE(a->transitionGeneration(), generation);
        QVERIFY(a->isHosting());
    }

    void unreachableHostKeepsOfflineState()
    {
        Station a("dev-a", stationAddresses[0]);
        Station b("dev-b", stationAddresses[1]);
        const auto hosted = hostOn(a);
        const auto pairing = b->parsePairingPayload(hosted.pairingPayload());
        await(a->stop());

        const auto kept = await(b->joinAsPeer(pairing, std::string("op-b"), true));
        QCOMPARE(kept.sessionUuid(), hosted.sessionUuid());
        QCOMPARE(b->status(), std::optional<std::string>(session_status::offlineRestored));
        QVERIFY(b->hasPeerLink());
        QVERIFY(b->roster().empty());

        Station c("dev-c", stationAddresses[2]);
        QVERIFY(!failureText([&] { await(c->joinAsPeer(pairing, std::nullopt)); }).empty());
        QCOMPARE(c->status(), std::optional<std::string>(session_status::unableToJoin));
        QVERIFY(!c->session() && !c->hasPeerLink());
        QVERIFY(!c->discovery().isListening());
    }

    void stopDuringJoin()
    {
        Station a("dev-a", stationAddresses[0]);
        Station b("dev-b", stationAddresses[1]);
        const auto hosted = hostOn(a);
        auto join = b->joinAsPeer(b->parsePairingPayload(hosted.pairingPayload()), std::nullopt);
        auto stop = b->stop();
        QCOMPARE(failureText([&] { await(std::move(join)); }),
                 std::string("The scanner session changed while connecting."));
        await(std::move(stop));
        QVERIFY(!b->session() && !b->hasPeerLink());
    }

    // Tasks still running hold the link after its coordinator is gone; what
    // they touch then must still be there (an address sanitizer shows it).
    void linkOutlivesItsCoordinator()
    {
        Station a("dev-a", stationAddresses[0]);
        Station b("dev-b", stationAddresses[1]);
        const auto hosted = hostOn(a);
        {
            auto join = b->joinAsPeer(b->parsePairingPayload(hosted.pairingPayload()), std::nullopt);
            // The join's connect starts with the status; it then waits on the store.
            QDeadlineTimer deadline(5000);
            while (b->status() != std::optional<std::string>(session_status::joining) && !deadline.hasExpired())
                QCoreApplication::processEvents();
            QCOMPARE(b->status(), std::optional<std::string>(session_status::joining));
            await(b->stop());
        }
        b.coordinator.reset();
        // The cancelled connect goes on to make the station's first identity
        // and store it; the station's storage and store outlive it, as the
        // platform's do.
        QTRY_VERIFY_WITH_TIMEOUT(
            b.storage.peek(LanIdentityStore::storageKey("dev-b"), LanIdentityStore::currentLocation()), 20000);
        QTest::qWait(300);
        QCOMPARE(a->roster().size(), size_t(1));
    }

    void repairedHostStartsAndPeersPairAgain()
    {
        Station a("dev-a", stationAddresses[0]);
        Station b("dev-b", stationAddresses[1]);
        const auto hosted = hostOn(a);
        joinTo(b, hosted);
        QVERIFY(test::spinFor([&] { return a->rosterCount() == 2; }));

        const auto saved = await(a.database.loadScannerSession(hosted.sessionUuid()));
        QVERIFY(saved);
        const auto repaired = await(a->repairHostSession(std::string("op-host"), manifestOf(1), *saved));
        QCOMPARE(repaired.sessionUuid(), hosted.sessionUuid());
        QCOMPARE(repaired.leaderTerm(), hosted.leaderTerm() + 1);
        QVERIFY(repaired.hostCertificateFingerprint() != hosted.hostCertificateFingerprint());
        QVERIFY(repaired.sessionSecret() != hosted.sessionSecret());
        QCOMPARE(a->status(), std::optional<std::string>(session_status::hosting));
        // This station is trusted under its new certificate only.
        const auto rows = await(a.database.loadTrustedDevices(hosted.sessionUuid()));
        const auto own = std::find_if(rows.begin(), rows.end(), [](const Json &r) { return r["device_id"] == "dev-a"; });
        QVERIFY(own != rows.end());
        QCOMPARE((*own)["certificate_fingerprint"].get<std::string>(), *repaired.hostCertificateFingerprint());

        // The old pin no longer reaches the host; a fresh pairing does.
        auto client = pinnedHttpClient(*hosted.hostCertificateFingerprint());
        QVERIFY_THROWS_EXCEPTION(TlsHandshakeError, await(client->get(stationAddresses[0], quint16(*repaired.localPort()),
                                                                       "/health")));
        Station c("dev-c", stationAddresses[2]);
        joinTo(c, repaired);
        QVERIFY(test::spinFor([&] { return c->status() == std::string(session_status::connected); }));
    }

    void manifestListenersHearOnlyOfChanges()
    {
        Station a("dev-a", stationAddresses[0]);
        hostOn(a);
        QSignalSpy updates(a.coordinator.get(), &LocalSessionCoordinator::manifestUpdates);
        await(a->applyManifest(manifestOf(1), {}));
        await(a->applyManifest(manifestOf(1), {}));
        QTest::qWait(50);
        QCOMPARE(updates.count(), 0);
        await(a->applyManifest(manifestOf(2, "m-2"), {}));
        QVERIFY(updates.wait(2000));
        QCOMPARE(a->manifest()->revision(), std::optional<int64_t>(2));
        QCOMPARE(a->session()->manifestHash(), std::string("m-2"));
        // An older one is ignored: the stored newer one stays held.
        await(a->applyManifest(manifestOf(1), {}));
        QTest::qWait(50);
        QCOMPARE(updates.count(), 1);
        QCOMPARE(a->manifest()->revision(), std::optional<int64_t>(2));
        // Another event's is ignored too.
        auto other = manifestOf(3);
        OfflineManifest::Fields f = other.fields();
        f.eventUuid = "e-other";
        await(a->applyManifest(OfflineManifest(f), {}));
        QCOMPARE(a->manifest()->revision(), std::optional<int64_t>(2));
    }

    void staleHostStepsDownBeforeNewerMaster_data()
    {
        QTest::addColumn<int>("otherTerm");
        QTest::addColumn<QString>("otherDevice");
        QTest::addColumn<bool>("stepsDown");
        // This host is "dev-m" at term 3.
        QTest::newRow("higher term") << 4 << "dev-z" << true;
        QTest::newRow("same term, smaller id") << 3 << "dev-a" << true;
        QTest::newRow("same term, larger id") << 3 << "dev-z" << false;
        QTest::newRow("lower term") << 2 << "dev-a" << false;
    }
    void staleHostStepsDownBeforeNewerMaster()
    {
        QFETCH(int, otherTerm);
        QFETCH(QString, otherDevice);
        QFETCH(bool, stepsDown);
        Station other(otherDevice.toStdString(), stationAddresses[1]);
        const auto newer = await(other->hostSession("op", otherTerm, manifestOf(1), std::nullopt, std::nullopt));

        Station stale("dev-m", stationAddresses[0]);
        // The stale host trusts the other one, as after a shared roster.
        await(stale.database.saveTrustedDevices(
            newer.sessionUuid(), Json::array({Json{{"device_id", otherDevice.toStdString()},
                                                    {"certificate_fingerprint", *newer.hostCertificateFingerprint()}}})));
        await(stale->hostSession("op", 3, manifestOf(1), std::nullopt, newer.sessionUuid(),
                                 {.sessionSecret = newer.sessionSecret()}));

        DiscoveredSession heard{.sessionUuid = newer.sessionUuid(),
                                .eventUuid = eventUuid,
                                .host = stationAddresses[1].toStdString(),
                                .port = int(*newer.localPort()),
                                .leaderTerm = otherTerm,
                                .masterDeviceId = otherDevice.toStdString(),
                                .protocolVersion = 3,
                                .lastSeen = Clock::system().now()};
        Q_EMIT stale->discovery().sessions({heard});
        if (stepsDown) {
            QVERIFY(test::spinFor([&] { return stale->hasPeerLink(); }));
            QCOMPARE(stale->session()->leaderTerm(), int64_t(otherTerm));
            QCOMPARE(stale->session()->masterDeviceId(), std::optional<std::string>(otherDevice.toStdString()));
        } else {
            QTest::qWait(1500);
            QVERIFY(stale->isHosting());
            QCOMPARE(stale->session()->leaderTerm(), int64_t(3));
        }
    }

    // The host is gone. Its peers notice 8 s after the loss (their failed
    // reconnects do not push that back) and judge the roster of its last
    // heartbeat as of then: both elect the same standby, which takes over,
    // and the other follows it rather than taking over too.
    void aLostHostIsReplacedByOneStandby()
    {
        using namespace std::chrono_literals;
        ThreeStations three;
        QVERIFY(three.hostAtA());
        auto &[clock, hostedTerms, a, b, c] = three;
        await(a->stop());
        QVERIFY(test::spinFor([&] {
            return b->status() == std::string(session_status::disconnected) &&
                   c->status() == std::string(session_status::disconnected);
        }));
        // Their reconnects fail at 2 s and 6 s; at 7.5 s nobody has taken over.
        for (int i = 0; i < 30; ++i)
            step(clock, 250ms);
        QVERIFY(hostedTerms.empty());
        for (int i = 0; i < 3; ++i)
            step(clock, 250ms);
        QVERIFY2(test::spinFor([&] { return b->isHosting(); }), "no takeover 8 s after the loss");
        QCOMPARE(b->session()->leaderTerm(), int64_t(2));
        // The status follows once the started host is checked to be still this one's.
        QVERIFY(test::spinFor([&] { return b->status() == std::string(session_status::promoted(2)); }));
        QVERIFY(!c->isHosting());

        // C hears the new master's beacon within its 3 s wait and follows it.
        Q_EMIT c->discovery().sessions({beaconOf(*b->session(), stationAddresses[1])});
        QVERIFY(test::spinFor([&] { return c->status() == std::string(session_status::connected); }));
        QCOMPARE(c->session()->masterDeviceId(), std::optional<std::string>("dev-b"));
        QCOMPARE(c->session()->leaderTerm(), int64_t(2));
        for (int i = 0; i < 16; ++i)
            step(clock, 250ms);
        QVERIFY(!c->isHosting());
        QCOMPARE(hostedTerms, (std::map<std::string, std::set<int64_t>>{{"dev-b", {2}}}));
    }

    // The standby elected first is only slow (here without its network
    // while the master goes): the next waits 3 s for it and takes over, and
    // then the first takes over too, having heard nothing of it. Each hosts
    // a term of its own: the one that passed another over takes the term
    // after the one the other takes. Neither confirms an admission while the
    // other may be a master too: once they hear each other, the older term
    // steps down and joins, and the newer confirms.
    void aPassedOverStandbyTakesATermOfItsOwn()
    {
        using namespace std::chrono_literals;
        ThreeStations three;
        QVERIFY(three.hostAtA());
        auto &[clock, hostedTerms, a, b, c] = three;

        b.reachability.setKinds({});
        await(a->stop());
        // C elects B at 8 s, waits 3 s for it, then takes over itself.
        for (int i = 0; i < 48 && hostedTerms.empty(); ++i)
            step(clock, 250ms);
        QVERIFY2(test::spinFor([&] { return c->isHosting(); }), "no takeover once the elected standby was passed over");
        QVERIFY(!b->isHosting());

        b.reachability.setKinds({ConnectivityKind::ethernet});
        for (int i = 0; i < 12 && !b->isHosting(); ++i)
            step(clock, 250ms);
        QVERIFY(test::spinFor([&] { return b->isHosting(); }));
        QCOMPARE(hostedTerms, (std::map<std::string, std::set<int64_t>>{{"dev-b", {2}}, {"dev-c", {3}}}));
        QCOMPARE(c->status(), std::optional<std::string>(session_status::promoted(3)));

        for (Station *station : {&b, &c}) {
            const auto card = await((*station)->submitScan(
                admissionAt(*station, "at-" + (*station)->device().deviceId(), 1, clock.now()), std::string("T-1")));
            QCOMPARE(card.authority(), ScanAuthority::provisional);
        }
        Q_EMIT b->discovery().sessions({beaconOf(*c->session(), stationAddresses[2])});
        QVERIFY(test::spinFor([&] {
            return !b->isHosting() && b->status() == std::string(session_status::connected) && c->rosterCount() == 2;
        }));
        QCOMPARE(b->session()->leaderTerm(), int64_t(3));
        const auto confirmed = await(c->submitScan(admissionAt(c, "c-2", 2, clock.now()), std::string("T-2")));
        QCOMPARE(confirmed.authority(), ScanAuthority::hostCommit);
    }

    // A master of the next term is heard just before the election (here the
    // lost host itself, back at term 2, though not at the port it names). A
    // beacon proves nothing, so the election goes on as ever; but the term it
    // claimed is never hosted a second time.
    void aTermOnlyHeardOfHoldsNoElectionButIsNotTakenOver()
    {
        using namespace std::chrono_literals;
        test::FakeClock clock{Clock::system().now()};
        std::set<int64_t> hostedTerms;
        Station a("dev-a", stationAddresses[0], &clock);
        Station b("dev-b", stationAddresses[1], &clock);
        const auto hosted = hostOn(a);
        joinTo(b, hosted);
        for (int i = 0; i < 2; ++i)
            step(clock, 1s);
        QVERIFY(test::spinFor([&] { return b->roster().size() == 2; }));
        connect(b.coordinator.get(), &LocalSessionCoordinator::changed, b.coordinator.get(), [&] {
            if (b->isHosting())
                hostedTerms.insert(b->session()->leaderTerm());
        });
        await(a->stop());
        QVERIFY(test::spinFor([&] { return b->status() == std::string(session_status::disconnected); }));
        for (int i = 0; i < 30; ++i)
            step(clock, 250ms);

        DiscoveredSession claim = beaconOf(hosted, stationAddresses[0]);
        claim.leaderTerm = 2;
        claim.port = 1;
        claim.lastSeen = clock.now();
        Q_EMIT b->discovery().sessions({claim});
        for (int i = 0; i < 4 && hostedTerms.empty(); ++i)
            step(clock, 250ms);
        QVERIFY2(test::spinFor([&] { return b->isHosting(); }), "a beacon held the election");
        QCOMPARE(hostedTerms, std::set<int64_t>{3});
    }

    // Whatever starts an election (here a change of the network the link
    // is not connected over), no standby takes over before the watchdog's
    // 8 s have passed since the link last heard its master: the master
    // confirms until then.
    void noTakeOverBeforeTheWatchdogsTime()
    {
        using namespace std::chrono_literals;
        test::FakeClock clock{Clock::system().now()};
        Station a("dev-a", stationAddresses[0], &clock);
        Station b("dev-b", stationAddresses[1], &clock);
        joinTo(b, hostOn(a));
        for (int i = 0; i < 2; ++i)
            step(clock, 1s);
        QVERIFY(test::spinFor([&] { return b->roster().size() == 2; }));
        await(a->stop());
        QVERIFY(test::spinFor([&] { return b->status() == std::string(session_status::disconnected); }));
        step(clock, 1s);
        b.reachability.setKinds({ConnectivityKind::wifi});
        for (int i = 0; i < 24; ++i)
            step(clock, 250ms);
        QVERIFY2(!b->isHosting(), "took over within the watchdog's time");
        for (int i = 0; i < 8 && !b->isHosting(); ++i)
            step(clock, 250ms);
        QVERIFY(test::spinFor([&] { return b->isHosting(); }));
        QCOMPARE(b->session()->leaderTerm(), int64_t(2));
    }

    // Beacons of a newer master that no probe can confirm, sent without end
    // (a forger needs no secret for them, and the roster names the devices):
    // the host goes on confirming, and so its peer's admissions; a beacon
    // costs at most a probe, one per claimed master every 1.5 s.
    void unprovenBeaconsHoldNoAdmission()
    {
        Station a("dev-a", stationAddresses[0]);
        Station b("dev-b", stationAddresses[1]);
        const auto hosted = hostOn(a);
        joinTo(b, hosted);
        QVERIFY(test::spinFor([&] { return a->rosterCount() == 2; }));
        QTcpServer refusing; // ends every connection at once
        QVERIFY(refusing.listen(QHostAddress(stationAddresses[2]), 0));
        int probes = 0;
        connect(&refusing, &QTcpServer::newConnection, &refusing, [&] {
            while (refusing.hasPendingConnections()) {
                refusing.nextPendingConnection()->abort();
                ++probes;
            }
        });
        // Each station hears the other claimed as master of term 7.
        const auto forged = [&](const char *master) {
            DiscoveredSession claim = beaconOf(hosted, stationAddresses[2]);
            claim.leaderTerm = 7;
            claim.masterDeviceId = master;
            claim.port = int(refusing.serverPort());
            claim.lastSeen = Clock::system().now();
            return claim;
        };
        QElapsedTimer clock;
        clock.start();
        int reads = 0;
        while (clock.elapsed() < 4000) {
            Q_EMIT a->discovery().sessions({forged("dev-b")});
            Q_EMIT b->discovery().sessions({forged("dev-a")});
            const int ticket = 1 + reads % 5;
            const auto own = await(a->submitScan(
                admissionAt(a, "a-" + std::to_string(++reads), ticket, Clock::system().now()),
                "T-" + std::to_string(ticket)));
            QVERIFY2(own.authority() == ScanAuthority::hostCommit, own.message().c_str());
            QTest::qWait(200);
        }
        const auto atPeer = await(b->submitScan(admissionAt(b, "b-1", 5, Clock::system().now()), std::string("T-5")));
        QCOMPARE(atPeer.authority(), ScanAuthority::hostCommit);
        QVERIFY(a->isHosting());
        QCOMPARE(b->status(), std::optional<std::string>(session_status::connected));
        // Two claimed masters, each probed at most every 1.5 s over 4 s.
        QVERIFY2(probes >= 2 && probes <= 6, qPrintable(QString::number(probes)));
    }

    // A host resumed on its saved session hears beacons of a newer master
    // whose probe hangs: the fence waits past the listening for the probe
    // then out, and for no other, though the beacons go on; it ends within
    // the listening and one probe's longest time.
    void aFenceWaitsForOneProbeAtMost()
    {
        using namespace std::chrono_literals;
        test::FakeClock clock{Clock::system().now()};
        Station a("dev-a", stationAddresses[0], &clock);
        const auto saved = resumedAfterAPeer(a);
        QVERIFY(saved);
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress(stationAddresses[2]), 0));
        DiscoveredSession forged = beaconOf(*saved, stationAddresses[2]);
        forged.leaderTerm = 2;
        forged.masterDeviceId = "dev-b";
        forged.port = int(silent.serverPort());
        const auto beaconEvery = [&](int steps) {
            for (int i = 0; i < steps; ++i) {
                forged.lastSeen = clock.now();
                Q_EMIT a->discovery().sessions({forged});
                step(clock, 250ms);
            }
        };
        // The first beacon comes 2 s into the listening; its probe hangs.
        for (int i = 0; i < 8; ++i)
            step(clock, 250ms);
        beaconEvery(12);
        const auto held = await(a->submitScan(admissionAt(a, "a-1", 1, clock.now()), std::string("T-1")));
        QCOMPARE(held.message(), std::string("Saved locally. Checking for a newer host."));
        beaconEvery(21);
        QVERIFY(test::spinFor([&] { return await(a.database.loadScan("a-1"))->authority() == ScanAuthority::hostCommit; }));
        const auto confirmed = await(a->submitScan(admissionAt(a, "a-2", 2, clock.now()), std::string("T-2")));
        QCOMPARE(confirmed.authority(), ScanAuthority::hostCommit);
    }

    // A scan handed over while the host is still starting waits for the
    // host's restored commit stream instead of taking numbers already used.
    void aScanDuringTheHostStartWaitsForIt()
    {
        Station a("dev-a", stationAddresses[0]);
        const auto hosted = hostOn(a);
        const auto first = await(a->submitScan(admissionAt(a, "a-1", 1, Clock::system().now()), std::string("T-1")));
        QCOMPARE(first.commitSequence(), std::optional<int64_t>(1));
        const auto saved = await(a.database.loadScannerSession(hosted.sessionUuid()));
        await(a->stop());

        test::TaskProbe<ScannerSession> resumed(a->resumeHostSession(*saved, manifestOf(1)));
        QVERIFY(test::spinFor([&] { return a->isHosting(); }));
        QVERIFY2(!resumed.done() && !a->status(), "the host start ended before the scan");
        const auto second = await(a->submitScan(admissionAt(a, "a-2", 2, Clock::system().now()), std::string("T-2")));
        QVERIFY(test::spinFor([&] { return resumed.done(); }));
        QCOMPARE(second.authority(), ScanAuthority::hostCommit);
        QCOMPARE(second.commitSequence(), std::optional<int64_t>(2));
    }

    // A host resumed on its saved session may have been replaced meanwhile:
    // its admissions wait while it listens for a newer master, and are
    // committed when none was heard.
    void aResumedHostCommitsOnlyAfterItListened()
    {
        using namespace std::chrono_literals;
        test::FakeClock clock{Clock::system().now()};
        Station a("dev-a", stationAddresses[0], &clock);
        const auto saved = resumedAfterAPeer(a);
        QVERIFY(saved);

        const auto held = await(a->submitScan(admissionAt(a, "a-1", 1, clock.now()), std::string("T-1")));
        QCOMPARE(held.authority(), ScanAuthority::provisional);
        QCOMPARE(held.message(), std::string("Saved locally. Checking for a newer host."));
        for (int i = 0; i < 15; ++i)
            step(clock, 250ms);
        QCOMPARE(await(a.database.loadScan("a-1"))->authority(), ScanAuthority::provisional);
        step(clock, 250ms);
        QVERIFY(test::spinFor([&] { return await(a.database.loadScan("a-1"))->authority() == ScanAuthority::hostCommit; }));
        QCOMPARE(await(a.database.loadScan("a-1"))->status(), ScanStatus::accepted);
    }

    // A host whose process was stopped while a standby took over and admitted
    // a ticket: back, it admits the same ticket at once. It commits nothing
    // before it has stepped down, and the newer master's admission stands.
    void aHostBackFromAwayCommitsNothingBeforeItStepsDown()
    {
        using namespace std::chrono_literals;
        test::FakeClock clock{Clock::system().now()};
        Station other("dev-b", stationAddresses[1]);
        const auto newer = await(other->hostSession("op", 2, manifestOf(1), std::nullopt, std::nullopt));
        Station stale("dev-a", stationAddresses[0], &clock);
        await(stale.database.saveTrustedDevices(
            newer.sessionUuid(), Json::array({Json{{"device_id", "dev-b"},
                                                    {"certificate_fingerprint", *newer.hostCertificateFingerprint()}}})));
        await(stale->hostSession("op", 1, manifestOf(1), std::nullopt, newer.sessionUuid(),
                                 {.sessionSecret = newer.sessionSecret()}));
        // It heard no newer master while it listened (as in a partition): it commits.
        for (int i = 0; i < 17; ++i)
            step(clock, 250ms);
        const auto before = await(stale->submitScan(admissionAt(stale, "a-1", 1, clock.now()), std::string("T-1")));
        QCOMPARE(before.authority(), ScanAuthority::hostCommit);

        const auto standing = await(other->submitScan(admissionAt(other, "b-2", 2, Clock::system().now()),
                                                      std::string("T-2")));
        QCOMPARE(standing.status(), ScanStatus::accepted);
        clock.skip(9s);
        const auto held = await(stale->submitScan(admissionAt(stale, "a-2", 2, clock.now()), std::string("T-2")));
        QCOMPARE(held.authority(), ScanAuthority::provisional);

        Q_EMIT stale->discovery().sessions({beaconOf(newer, stationAddresses[1])});
        QVERIFY(test::spinFor([&] { return stale->status() == std::string(session_status::connected); }));
        QVERIFY(test::spinFor([&] {
            const auto atNewer = await(other.database.loadScan("a-2"));
            return atNewer && atNewer->authority() == ScanAuthority::hostCommit;
        }));
        const auto refused = await(other.database.loadScan("a-2"));
        QCOMPARE(refused->status(), ScanStatus::duplicateOfflineScan);
        QCOMPARE(refused->commitDeviceId(), std::optional<std::string>("dev-b"));
        QCOMPARE(refused->commitLeaderTerm(), std::optional<int64_t>(2));
        QCOMPARE(await(other.database.loadScan("b-2"))->status(), ScanStatus::accepted);
        QVERIFY(test::spinFor([&] {
            const auto atStale = await(stale.database.loadScan("a-2"));
            return atStale->authority() == ScanAuthority::hostCommit &&
                   atStale->commitDeviceId() == std::optional<std::string>("dev-b");
        }));
    }

    void beaconsThatAreNeverProbed_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("protocol 2") << "protocol";
        QTest::newRow("other session") << "session";
        QTest::newRow("other event") << "event";
        QTest::newRow("public address") << "public";
        QTest::newRow("port 0") << "port";
        QTest::newRow("this station") << "self";
    }
    void beaconsThatAreNeverProbed()
    {
        QFETCH(QString, change);
        Station other("dev-a", stationAddresses[1]);
        const auto newer = await(other->hostSession("op", 9, manifestOf(1), std::nullopt, std::nullopt));
        Station stale("dev-m", stationAddresses[0]);
        await(stale.database.saveTrustedDevices(
            newer.sessionUuid(), Json::array({Json{{"device_id", "dev-a"},
                                                    {"certificate_fingerprint", *newer.hostCertificateFingerprint()}}})));
        await(stale->hostSession("op", 3, manifestOf(1), std::nullopt, newer.sessionUuid()));
        DiscoveredSession heard{.sessionUuid = newer.sessionUuid(),
                                .eventUuid = eventUuid,
                                .host = stationAddresses[1].toStdString(),
                                .port = int(*newer.localPort()),
                                .leaderTerm = 9,
                                .masterDeviceId = "dev-a",
                                .protocolVersion = 3,
                                .lastSeen = Clock::system().now()};
        if (change == "protocol")
            heard.protocolVersion = 2;
        else if (change == "session")
            heard.sessionUuid = "another";
        else if (change == "event")
            heard.eventUuid = "another";
        else if (change == "public")
            heard.host = "203.0.113.7"; // documentation range; nothing could leave this network anyway
        else if (change == "port")
            heard.port = 0;
        else if (change == "self")
            heard.masterDeviceId = "dev-m";
        Q_EMIT stale->discovery().sessions({heard});
        QTest::qWait(1500);
        QVERIFY(stale->isHosting());
    }

    void failedOnlineOperationsAndTheHostRelay()
    {
        Station a("dev-a", stationAddresses[0]);
        Station b("dev-b", stationAddresses[1]);
        const auto hosted = hostOn(a);
        joinTo(b, hosted);
        QVERIFY(test::spinFor([&] { return b->status() == std::string(session_status::connected); }));
        const auto operation = [&](const char *type, const char *id) {
            return Json{{"event_uuid", eventUuid},
                        {"session_uuid", hosted.sessionUuid()},
                        {"operation_uuid", id},
                        {"type", type},
                        {"original_client_scan_id", "scan-1"}};
        };
        // A confirmation that failed online is never handed to another station.
        QCOMPARE(failureText([&] { await(b->submitCaptureOperation(operation("confirm_existing_guest", "op-1"))); }),
                 std::string("Use your own authorized online account to resolve this guest."));
        QCOMPARE(b.operations.size(), size_t(1));
        QVERIFY(a.operations.empty());
        // A match refresh that failed online goes to the host, which tries it itself.
        failureText([&] { await(b->submitCaptureOperation(operation("refresh_capture_match", "op-2"))); });
        QCOMPARE(b.operations.size(), size_t(2));
        QVERIFY(test::spinFor([&] { return a.operations.size() == 1; }));
        QVERIFY(a.operations[0]["operation_uuid"] == "op-2");
    }
};

QTEST_GUILESS_MAIN(TestLocalSessionCoordinator)
#include "tst_local_session_coordinator.moc"

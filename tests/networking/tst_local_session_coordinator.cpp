/*
 * Exercises a LocalSessionCoordinator that holds no session role: its empty state, the storing of
 * scans, stopping and browsing, and the reading of pairing texts. Each test builds its own
 * Station, which wires the coordinator to a temporary database, in-memory secure storage, a fake
 * clock and fake reachability. Operations the coordinator passes on are recorded in
 * Station::operations, so a test can tell whether one got through. The coordinator borrows the
 * other members, which fixes the order in which a Station is built and taken down.
 */
#include "features/networking/local_session_coordinator.h"

#include "core/errors.h"
#include "core/scan_hash.h"
#include "platform/fake_network_reachability.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/temp_app_dir.h"

#include <QRandomGenerator>
#include <QTest>

using namespace kr;
using kr::test::await;

namespace {

DeviceIdentity stationIdentity(std::string id)
{
    return DeviceIdentity({.deviceId = std::move(id),
                           .deviceName = "Door scanner",
                           .platform = "linux",
                           .appVersion = "1.0.0",
                           .hostCapable = true,
                           .createdAt = Timestamp::local(2026, 1, 1)});
}

// One station: a store in a temporary directory, secure storage in memory
// and a coordinator whose beacons use a port of its own.
struct Station {
    // The database is built from dir, storage and clock, which works because they are declared
    // before it.
    explicit Station(std::string deviceId = "dev-a")
        : database([path = dir.path().toStdString()] { return path; }, storage, false, clock)
    {
        // The account scope is active before the coordinator exists, so the coordinator starts on
        // a database that is ready for user-1.
        await(database.activateAccountScope("user-1"));
        DiscoverySettings discovery;
        // bounded(20000) yields 0 to 19999, so the port lies between 40000 and 59999. Drawing it
        // per station makes a clash between stations unlikely.
        discovery.port = quint16(40000 + QRandomGenerator::global()->bounded(20000));
        // The runner captures this, so a Station has to stay where it was built. It answers with
        // an empty object after recording the operation.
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
    // The coordinator goes first because it works on the database; closing is awaited so that it
    // is complete before the members, and the directory last of all, are destroyed.
    ~Station()
    {
        coordinator.reset();
        await(database.close());
    }

    // Members are destroyed in reverse order, so the directory outlives the database whose files
    // it holds. Keep it first.
    test::TempAppDir dir;
    InMemorySecureStorage storage;
    // Starts at the real time and is moved on with advance(), which lets a test hit an expiry
    // exactly.
    test::FakeClock clock{Clock::system().now()};
    FakeNetworkReachability reachability{{ConnectivityKind::ethernet}};
    LocalDatabase database;
    std::vector<Json> operations;
    std::unique_ptr<LocalSessionCoordinator> coordinator;
};

} // namespace

class TestLocalSessionCoordinator : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void withoutARole()
    {
        Station station;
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
        // The refusal came before the runner was called, so nothing was recorded.
        QVERIFY(station.operations.empty());
    }

    void scansWithoutARoleAreOnlyStored()
    {
        Station station;
        auto &c = *station.coordinator;
        // One counter serves both signals because neither may fire without a role.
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
        // Gives signals that arrive through the event loop time to be delivered before the count
        // is checked.
        QTest::qWait(20);
        QCOMPARE(results, 0);
        // Reads the table directly, so the check does not depend on what the coordinator reports
        // about itself.
        auto scope = await(station.database._scopeDatabase());
        const auto rows = await(scope->query("SELECT client_scan_id, raw_payload, status FROM scan_events", {}));
        QCOMPARE(rows.size(), size_t(1));
        QVERIFY(rows[0]["client_scan_id"] == "scan-1");
        QVERIFY(rows[0]["raw_payload"] == "T-1");
    }

    void stopClearsAtOnceAndEndsBrowsing()
    {
        Station station;
        auto &c = *station.coordinator;
        await(c.startDiscovery());
        QVERIFY(c.discovery().isListening());
        int notices = 0;
        connect(&c, &LocalSessionCoordinator::changed, this, [&] { ++notices; });

        // Two stops in a row: only the newest ends browsing, and each raises the generation.
        auto first = c.stop();
        // Checked before anything is awaited: stop() must clear the state and announce it in the
        // call itself, not when its task completes.
        QCOMPARE(notices, 1);
        QCOMPARE(c.transitionGeneration(), uint64_t(1));
        // Issued while the first stop is still pending, so the first is superseded when its
        // remaining work runs.
        auto second = c.stop();
        QCOMPARE(c.transitionGeneration(), uint64_t(2));
        await(std::move(first));
        await(std::move(second));
        QVERIFY(!c.discovery().isListening());
        // One notice came with the first stop, so just one more may follow from everything after
        // it.
        QCOMPARE(notices, 2);

        // Browsing can start again after a stop, and stopDiscovery() ends it without going through
        // stop().
        await(c.startDiscovery());
        await(c.stopDiscovery());
        QVERIFY(!c.discovery().isListening());
    }

    void readsPairingTextsOnItsClock()
    {
        Station station;
        Json payload{{"type", "korimbet_raruda_join"}, {"protocol_version", 3}, {"session_uuid", "s"},
                     {"event_uuid", "e"}, {"master_device_id", "m"}, {"host_certificate_fingerprint", std::string(64, 'f')},
                     {"join_token", "t"}, {"expires_at", station.clock.now().addSeconds(10).toIso8601()}};
        // startedAt() equals the fake clock's time to the tick, which shows that the payload is
        // judged by the station's clock and not the system's.
        QCOMPARE(station.coordinator->parsePairingPayload(json::dump(payload)).startedAt(), station.clock.now());
        // Moves to exactly the expiry time, 10 s on. The payload is refused there already, so the
        // moment of expiry no longer counts as valid.
        station.clock.advance(std::chrono::seconds(10));
        QVERIFY_THROWS_EXCEPTION(FormatError, station.coordinator->parsePairingPayload(json::dump(payload)));
    }
};

QTEST_GUILESS_MAIN(TestLocalSessionCoordinator)
#include "tst_local_session_coordinator.moc"
